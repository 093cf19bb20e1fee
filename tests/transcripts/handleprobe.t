# handleprobe: start-up, texts, line rules and the walk kept by the handle.
program: handleprobe

=== help, then q; the default database is junkndbm
stdin: "?\n" "q\n"
stdout: "\nWelcome to the nkesh test program.  Type ? for help.\n\n"
  "com -> " "c - count elements\n" "d - delete\n" "f - fetch\n" "q - quit\n"
  "s - store\n" "1 - firstkey\n" "2 - nextkey on last return value\n\n"
  "com -> "
after: test -f junkndbm.pag && test -f junkndbm.dir

=== end of input at the command prompt ends like q
args: eof
stdout: "\nWelcome to the nkesh test program.  Type ? for help.\n\n" "com -> "
after: test -f eof.pag && test -f eof.dir

=== two operands: usage, nothing opened
args: one two
stdout: "Usage: handleprobe [dbm-file] \n"
status: 2
after: ! test -e one.pag && ! test -e one.dir && ! test -e two.pag

=== open failure: a path below a regular file
setup: touch plain
args: plain/db
stdout: "dbm_open failed.\n"
status: 2

=== store, fetch, replace, delete and their failures
args: rec
stdin: "s\n" "apple\n" "red\n"
  "f\n" "apple\n"
  "s\n" "apple\n" "green\n"
  "f\n" "apple\n"
  "f\n" "pear\n"
  "d\n" "pear\n"
  "d\n" "apple\n"
  "f\n" "apple\n"
  "c\n"
stdout: "\nWelcome to the nkesh test program.  Type ? for help.\n\n"
  "com -> key -> data -> \n"
  "com -> key -> data is ->red\n\n"
  "com -> key -> data -> \n"
  "com -> key -> data is ->green\n\n"
  "com -> key -> No such item found.\n\n"
  "com -> key -> Item not found or deleted\n\n"
  "com -> key -> \n"
  "com -> key -> No such item found.\n\n"
  "com -> There are 0 items in the database.\n\n"
  "com -> "

=== command characters: first one counts, the rest of the line is dropped
args: cmd
stdin: "\n" "Q\n" "n\n" "r\n" "\xff\n" "\0\n" "store\n" "k\n" "v\n" "fetch it\n" "k\n" "quit now\n" "c\n"
stdout: "\nWelcome to the nkesh test program.  Type ? for help.\n\n"
  "com -> What? \n\n" "com -> What? \n\n" "com -> What? \n\n" "com -> What? \n\n"
  "com -> What? \n\n" "com -> What? \n\n"
  "com -> key -> data -> \n"
  "com -> key -> data is ->v\n\n"
  "com -> "

=== typed lines: empty key, NUL inside, 600-character key, over-long content
args: lines
stdin: "s\n" "\n" "empty key\n"
  "f\n" "\n"
  "s\n" "ab\0cd\n" "nul\n"
  "f\n" "ab\n"
  "f\n" "ab\0zz\n"
  "s\n" + "k" * 600 + "\n" "long\n"
  "f\n" + "k" * 511 + "\n"
  "f\n" + "k" * 510 + "\n"
  "s\n" "big\n" + "x" * 1100 + "c\n"
  "c\n"
  "d\n" "\n"
  "c\n"
stdout: "\nWelcome to the nkesh test program.  Type ? for help.\n\n"
  "com -> key -> data -> \n"
  "com -> key -> data is ->empty key\n\n"
  "com -> key -> data -> \n"
  "com -> key -> data is ->nul\n\n"
  "com -> key -> data is ->nul\n\n"
  "com -> key -> data -> \n"
  "com -> key -> data is ->long\n\n"
  "com -> key -> No such item found.\n\n"
  "com -> key -> data -> Item not inserted. \n\n"
  "com -> There are 3 items in the database.\n\n"
  "com -> key -> \n"
  "com -> There are 2 items in the database.\n\n"
  "com -> "

=== walk: 1, 2 to the end, c leaves the handle's walk at the end
args: walk
stdin: "1\n" "c\n" "s\n" "a\n" "1\n" "s\n" "b\n" "2\n" "s\n" "c\n" "3\n"
  "1\n" "2\n" "2\n" "2\n" "2\n" "1\n" "c\n" "2\n"
stdout: "\nWelcome to the nkesh test program.  Type ? for help.\n\n"
  "com -> No such item found.\n\n"
  "com -> There are 0 items in the database.\n\n"
  "com -> key -> data -> \n" "com -> key -> data -> \n" "com -> key -> data -> \n"
  "com -> key is ->a\n" "data is ->1\n\n"
  "com -> key is ->b\n" "data is ->2\n\n"
  "com -> key is ->c\n" "data is ->3\n\n"
  "com -> No such item found.\n\n"
  "com -> No such item found.\n\n"
  "com -> key is ->a\n" "data is ->1\n\n"
  "com -> There are 3 items in the database.\n\n"
  "com -> No such item found.\n\n"
  "com -> "

=== what the last run stored is there after end of input closed it
args: walk
stdin: "c\n" "f\n" "b\n" "q\n"
stdout: "\nWelcome to the nkesh test program.  Type ? for help.\n\n"
  "com -> There are 3 items in the database.\n\n"
  "com -> key -> data is ->2\n\n"
  "com -> "

=== end of input at key -> and data -> takes the line as empty
args: cut
stdin: "s\n" "k"
stdout: "\nWelcome to the nkesh test program.  Type ? for help.\n\n"
  "com -> key -> data -> \n" "com -> "

=== the line cut by end of input was stored with an empty content
args: cut
stdin: "f\n" "k\n" "f\n"
stdout: "\nWelcome to the nkesh test program.  Type ? for help.\n\n"
  "com -> key -> data is ->\n\n"
  "com -> key -> No such item found.\n\n" "com -> "

=== records written by Perl, without terminating NULs, show as text
setup: perl -MSDBM_File -MFcntl -e 'tie(%h, "SDBM_File", "perl", O_RDWR|O_CREAT, 0666) or die;
  $h{"abc"} = "xyz"; $h{"k\0"} = "v\0"; $h{"ab\0cd"} = "de\0fg"; $h{""} = ""'
args: perl
stdin: "c\n" "f\n" "k\n" "1\n" "2\n" "2\n" "2\n" "2\n"
stdout: "\nWelcome to the nkesh test program.  Type ? for help.\n\n"
  "com -> There are 4 items in the database.\n\n"
  "com -> key -> data is ->v\n\n"
  "com -> key is ->abc\n" "data is ->xyz\n\n"
  "com -> key is ->k\n" "data is ->v\n\n"
  "com -> key is ->ab\n" "data is ->de\n\n"
  "com -> key is ->\n" "data is ->\n\n"
  "com -> No such item found.\n\n"
  "com -> "

=== records written by handleprobe are read by Perl, NULs included
args: toperl
stdin: "s\n" "one\n" "1\n" "s\n" "two\n" "2\n" "s\n" "one\n" "uno\n" "d\n" "two\n"
stdout: "\nWelcome to the nkesh test program.  Type ? for help.\n\n"
  "com -> key -> data -> \n" "com -> key -> data -> \n" "com -> key -> data -> \n"
  "com -> key -> \n" "com -> "
after: perl -MSDBM_File -MFcntl -e 'tie(%h, "SDBM_File", "toperl", O_RDONLY, 0666) or die;
  my @k = keys %h; exit(@k == 1 && $k[0] eq "one\0" && $h{"one\0"} eq "uno\0" ? 0 : 1)'
