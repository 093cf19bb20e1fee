# keshimport: command line, opens, progress dots and the report. Fixtures in
# the two-file form are written by Perl (mk NAME COUNT below) and by
# classicprobe; tests/import/keshimport_test.cc reads the converted records.
program: keshimport

=== no arguments: usage
stdout: "usage: keshimport [-q] [-b block_size] dbmfile [keshfile]\n"
status: 2

=== -q alone: no operand
args: -q
stdout: "usage: keshimport [-q] [-b block_size] dbmfile [keshfile]\n"
status: 2

=== three operands: usage, nothing opened or created
setup: perl -MSDBM_File -MFcntl -e 'tie(%h, "SDBM_File", $ARGV[0], O_RDWR|O_CREAT, 0666) or die;
  $h{"key$_\0"} = "value $_\0" for 1 .. $ARGV[1]' old 250
args: old two three
stdout: "usage: keshimport [-q] [-b block_size] dbmfile [keshfile]\n"
status: 2
after: ! test -e two && ! test -e old && ! test -e three

=== an unknown letter: the parser's diagnostic, then usage
args: -x old
stdout: "usage: keshimport [-q] [-b block_size] dbmfile [keshfile]\n"
stderr: "keshimport: invalid option -- 'x'\n"
status: 2
after: ! test -e old

=== -b without its value
args: old -b
stdout: "usage: keshimport [-q] [-b block_size] dbmfile [keshfile]\n"
stderr: "keshimport: option requires an argument -- 'b'\n"
status: 2

=== a missing dbm database: nothing created
args: nothere native
stdout: "keshimport: dbm file not opened\n"
status: 2
after: ! test -e native && ! test -e nothere.pag && ! test -e nothere.dir

=== a failed open is reported under -q too
args: -q nothere
stdout: "keshimport: dbm file not opened\n"
status: 2

=== a native path that cannot be opened
setup: touch plain
args: old plain/native
stdout: "keshimport: kesh file not opened\n"
status: 2

=== the native path is a file of the dbm database itself: refused, untouched
setup: perl -MSDBM_File -MFcntl -e 'tie(%h, "SDBM_File", "empty", O_RDWR|O_CREAT, 0666) or die'
args: empty empty.pag
stdout: "keshimport: kesh file not opened\n"
status: 2
after: test -f empty.pag && ! test -s empty.pag && ! test -s empty.dir

=== an empty dbm database: no dots, the native database exists afterwards
args: empty
stdout: "keshimport: Converting empty.pag and empty.dir to empty.\n"
  "keshimport: 0 items inserted into empty.\n"
after: test -s empty && ! test -s empty.pag && ! test -s empty.dir

=== 250 records: two dots, the report on the same line
args: old
stdout: "keshimport: Converting old.pag and old.dir to old.\n"
  ".." "keshimport: 250 items inserted into old.\n"
after: test -s old

=== the same conversion again: nothing inserted, the not-inserted line first
args: old
stdout: "keshimport: Converting old.pag and old.dir to old.\n"
  "keshimport: 250 items not inserted into old.\n"
  "keshimport: 0 items inserted into old.\n"

=== old -q: the parser moves -q before the operand, the run is quiet
args: old -q
stdout: ""
after: ! test -e ./-q

=== old -q under POSIXLY_CORRECT: -q is the native name
env: POSIXLY_CORRECT=1
args: old -q
stdout: "keshimport: Converting old.pag and old.dir to -q.\n"
  ".." "keshimport: 250 items inserted into -q.\n"
after: test -s ./-q

=== -q: a successful run prints nothing
args: -q old quiet
stdout: ""
after: test -s quiet

=== -b512, the value in the same word
args: -b512 -q old b512
after: test -s b512

=== -b 512, the value as the next word
args: -q -b 512 old b512next
after: test -s b512next

=== -b abc reads as 0, the default block size
args: -q -b abc old babc
after: test -s babc

=== -b 100 reaches the library, which refuses it
args: -b 100 old b100
stdout: "keshimport: kesh file not opened\n"
status: 2

=== exactly 7000 records: a full line of 70 dots, the report on its own line
setup: perl -MSDBM_File -MFcntl -e 'tie(%h, "SDBM_File", $ARGV[0], O_RDWR|O_CREAT, 0666) or die;
  $h{"key$_\0"} = "value $_\0" for 1 .. $ARGV[1]' r7000 7000
args: r7000
stdout: "keshimport: Converting r7000.pag and r7000.dir to r7000.\n"
  + "." * 70 + "\n" "keshimport: 7000 items inserted into r7000.\n"

=== 7100 records: one dot on the second line, the report right after it
setup: perl -MSDBM_File -MFcntl -e 'tie(%h, "SDBM_File", $ARGV[0], O_RDWR|O_CREAT, 0666) or die;
  $h{"key$_\0"} = "value $_\0" for 1 .. $ARGV[1]' r7100 7100
args: r7100 n7100
stdout: "keshimport: Converting r7100.pag and r7100.dir to n7100.\n"
  + "." * 70 + "\n" ".keshimport: 7100 items inserted into n7100.\n"

=== a damaged page: the other pages are copied, and the copy is said to be incomplete
setup: perl -MSDBM_File -MFcntl -e 'tie(%h, "SDBM_File", $ARGV[0], O_RDWR|O_CREAT, 0666) or die;
  $h{"key$_"} = "x" x 100 for 1 .. 40' d40 && printf '\003' | dd of=d40.pag bs=1 seek=1024 conv=notrunc 2>/dev/null
args: d40 n40
stdout: "keshimport: Converting d40.pag and d40.dir to n40.\n"
  "keshimport: 36 items inserted into n40.\n"
  "keshimport: d40.pag and d40.dir could not be read whole: some records were not copied.\n"
status: 1

=== the same again: nothing inserted, and still said to be incomplete
args: d40 n40
stdout: "keshimport: Converting d40.pag and d40.dir to n40.\n"
  "keshimport: 36 items not inserted into n40.\n"
  "keshimport: 0 items inserted into n40.\n"
  "keshimport: d40.pag and d40.dir could not be read whole: some records were not copied.\n"
status: 1

=== -q: an incomplete copy is still said to be one
args: -q d40 q40
stdout: "keshimport: d40.pag and d40.dir could not be read whole: some records were not copied.\n"
status: 1
after: test -s q40

=== a database written by classicprobe ...
program: classicprobe
args: typed
stdin: "s\n" "k1\n" "v1\n" "s\n" "k2\n" "v2\n" "s\n" "k3\n" "v3\n"
stdout: "\nWelcome to the dbm test program.  Type ? for help.\n\n"
  "com -> key -> data -> \n" "com -> key -> data -> \n" "com -> key -> data -> \n"
  "com -> "

=== ... converted into a native file of another name
args: typed typed.kesh
stdout: "keshimport: Converting typed.pag and typed.dir to typed.kesh.\n"
  "keshimport: 3 items inserted into typed.kesh.\n"
after: test -s typed.kesh && ! test -e typed
