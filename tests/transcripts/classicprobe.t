# classicprobe: start-up with its two files, texts, line rules and the walk
# carried by the last key.
program: classicprobe

=== help, then q; the default database junkdbm is created empty
stdin: "?\n" "q\n" "c\n"
stdout: "\nWelcome to the dbm test program.  Type ? for help.\n\n"
  "com -> " "c - count elements\n" "d - delete\n" "f - fetch\n" "q - quit\n"
  "s - store\n" "1 - firstkey\n" "2 - nextkey on last return value\n\n"
  "com -> "
after: test -f junkdbm.pag && test -f junkdbm.dir

=== end of input at the command prompt ends like q
args: eof
stdout: "\nWelcome to the dbm test program.  Type ? for help.\n\n" "com -> "

=== two operands: usage, no file created
args: one two
stdout: "Usage: classicprobe [dbm-file] \n"
status: 2
after: ! test -e one.pag && ! test -e one.dir && ! test -e two.pag

=== the files cannot be created: dbminit failed
setup: touch plain
args: plain/db
stdout: "dbminit failed.\n"
status: 2

=== a missing .dir is created empty; the .pag keeps its bytes
setup: perl -MSDBM_File -MFcntl -e 'tie(%h, "SDBM_File", "half", O_RDWR|O_CREAT, 0666) or die;
  $h{"k\0"} = "v\0"' && rm half.dir && cp half.pag half.pag.orig
args: half
stdin: "c\n" "q\n"
stdout: "\nWelcome to the dbm test program.  Type ? for help.\n\n"
  "com -> There are 1 items in the database.\n\n" "com -> "
after: cmp half.pag half.pag.orig && test -f half.dir && ! test -s half.dir

=== a missing .pag is created empty; the .dir keeps its bytes
setup: head -c 4096 /dev/zero > dironly.dir && cp dironly.dir dironly.dir.orig
args: dironly
stdin: "c\n"
stdout: "\nWelcome to the dbm test program.  Type ? for help.\n\n"
  "com -> There are 0 items in the database.\n\n" "com -> "
after: cmp dironly.dir dironly.dir.orig && test -f dironly.pag && ! test -s dironly.pag

=== store, fetch, replace, delete and their failures; command characters
args: rec
stdin: "s\n" "apple\n" "red\n"
  "fetch\n" "apple\n"
  "store it\n" "apple\n" "green\n"
  "f\n" "apple\n"
  "f\n" "pear\n"
  "d\n" "pear\n"
  "d\n" "apple\n"
  "\n" "Q\n" "n\n" "r\n"
  "c\n"
stdout: "\nWelcome to the dbm test program.  Type ? for help.\n\n"
  "com -> key -> data -> \n"
  "com -> key -> data is ->red\n\n"
  "com -> key -> data -> \n"
  "com -> key -> data is ->green\n\n"
  "com -> key -> No such item found.\n\n"
  "com -> key -> Item not found or deleted\n\n"
  "com -> key -> \n"
  "com -> What? \n\n" "com -> What? \n\n" "com -> What? \n\n" "com -> What? \n\n"
  "com -> There are 0 items in the database.\n\n"
  "com -> "

=== typed lines: empty key, NUL inside, 600-character key
args: lines
stdin: "s\n" "\n" "empty key\n"
  "s\n" "ab\0cd\n" "nul\n"
  "s\n" + "k" * 600 + "\n" "long\n"
  "f\n" "\n"
  "f\n" "ab\n"
  "f\n" + "k" * 511 + "\n"
  "c\n"
stdout: "\nWelcome to the dbm test program.  Type ? for help.\n\n"
  "com -> key -> data -> \n" "com -> key -> data -> \n" "com -> key -> data -> \n"
  "com -> key -> data is ->empty key\n\n"
  "com -> key -> data is ->nul\n\n"
  "com -> key -> data is ->long\n\n"
  "com -> There are 3 items in the database.\n\n"
  "com -> "

=== walk: 2 on an empty last key, 1 then 2 to the end, c between
args: walk
stdin: "2\n" "1\n" "c\n"
  "s\n" "a\n" "1\n" "s\n" "b\n" "2\n" "s\n" "c\n" "3\n"
  "2\n" "2\n"
  "1\n" "c\n" "2\n" "x\n" "2\n" "2\n" "2\n"
stdout: "\nWelcome to the dbm test program.  Type ? for help.\n\n"
  "com -> No such item found.\n\n"
  "com -> No such item found.\n\n"
  "com -> There are 0 items in the database.\n\n"
  "com -> key -> data -> \n" "com -> key -> data -> \n" "com -> key -> data -> \n"
  "com -> No such item found.\n\n"
  "com -> No such item found.\n\n"
  "com -> key  is ->a\n" "data is ->1\n\n"
  "com -> There are 3 items in the database.\n\n"
  "com -> key  is ->b\n" "data is ->2\n\n"
  "com -> What? \n\n"
  "com -> key  is ->c\n" "data is ->3\n\n"
  "com -> No such item found.\n\n"
  "com -> No such item found.\n\n"
  "com -> "

=== walk from typed keys: after f, after a refused s, after d, after a missed f
args: walk
stdin: "f\n" "a\n" "2\n"
  "s\n" "a\n" + "x" * 1100 + "\n" "2\n"
  "d\n" "b\n" "2\n"
  "f\n" "zz\n" "2\n"
  "f\n" "a\n" "2\n"
stdout: "\nWelcome to the dbm test program.  Type ? for help.\n\n"
  "com -> key -> data is ->1\n\n"
  "com -> key  is ->b\n" "data is ->2\n\n"
  "com -> key -> data -> Item not inserted. \n\n"
  "com -> key  is ->b\n" "data is ->2\n\n"
  "com -> key -> \n"
  "com -> No such item found.\n\n"
  "com -> key -> No such item found.\n\n"
  "com -> No such item found.\n\n"
  "com -> key -> data is ->1\n\n"
  "com -> key  is ->c\n" "data is ->3\n\n"
  "com -> "

=== end of input at key -> and data -> takes the line as empty
args: cut
stdin: "s\n" "k"
stdout: "\nWelcome to the dbm test program.  Type ? for help.\n\n"
  "com -> key -> data -> \n" "com -> "

=== the line cut by end of input was stored with an empty content
args: cut
stdin: "f\n" "k\n" "f\n"
stdout: "\nWelcome to the dbm test program.  Type ? for help.\n\n"
  "com -> key -> data is ->\n\n"
  "com -> key -> No such item found.\n\n" "com -> "

=== records written by Perl, without terminating NULs, walk and show as text
setup: perl -MSDBM_File -MFcntl -e 'tie(%h, "SDBM_File", "perl", O_RDWR|O_CREAT, 0666) or die;
  $h{"abc"} = "xyz"; $h{"k\0"} = "v\0"; $h{"ab\0cd"} = "de\0fg"; $h{""} = ""'
args: perl
stdin: "c\n" "f\n" "k\n" "1\n" "2\n" "2\n" "2\n" "2\n"
stdout: "\nWelcome to the dbm test program.  Type ? for help.\n\n"
  "com -> There are 4 items in the database.\n\n"
  "com -> key -> data is ->v\n\n"
  "com -> key  is ->abc\n" "data is ->xyz\n\n"
  "com -> key  is ->k\n" "data is ->v\n\n"
  "com -> key  is ->ab\n" "data is ->de\n\n"
  "com -> key  is ->\n" "data is ->\n\n"
  "com -> No such item found.\n\n"
  "com -> "

=== records written by classicprobe, never closed, are read by Perl
args: toperl
stdin: "s\n" "one\n" "1\n" "s\n" "two\n" "2\n" "s\n" "one\n" "uno\n" "d\n" "two\n"
stdout: "\nWelcome to the dbm test program.  Type ? for help.\n\n"
  "com -> key -> data -> \n" "com -> key -> data -> \n" "com -> key -> data -> \n"
  "com -> key -> \n" "com -> "
after: perl -MSDBM_File -MFcntl -e 'tie(%h, "SDBM_File", "toperl", O_RDONLY, 0666) or die;
  my @k = keys %h; exit(@k == 1 && $k[0] eq "one\0" && $h{"one\0"} eq "uno\0" ? 0 : 1)'
