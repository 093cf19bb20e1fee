# keshprobe: the command loop, its line rules, and the record commands with
# the last key that 1, 2 and n leave behind. Walks use one- or two-record
# databases; where two records are walked the order shown is the library's.
program: keshprobe

=== help text, then q ends the run with nothing more printed
args: -n
stdin: "?\n" "q\n" "c\n"
stdout: "\nWelcome to the kesh test program.  Type ? for help.\n\n"
  "com -> "
  "c - count (number of entries)\n" "d - delete\n" "f - fetch\n" "n - nextkey\n"
  "q - quit\n" "s - store\n" "1 - firstkey\n"
  "2 - nextkey on last key (from n, 1 or 2)\n\n"
  "r - reorganize\n" "A - print avail list\n" "B - get and print current bucket n\n"
  "C - print current bucket\n" "D - print hash directory\n" "F - print file header\n"
  "H - hash value of key\n" "K - print the bucket cache\n" "V - print version of kesh\n"
  "com -> "

=== command characters: the first one counts, the rest of the line is dropped
args: -n
stdin: "\n" " c\n" "Q\n" "\0c\n" "\xffc\n" + "x" * 3000 + "\n" "count them\n"
  "s" + "x" * 2000 + "\n" "k\n" "v\n" "fetch\n" "k\n"
stdout: "\nWelcome to the kesh test program.  Type ? for help.\n\n"
  "com -> \n"
  "com -> What? \n\n" "com -> What? \n\n" "com -> What? \n\n" "com -> What? \n\n"
  "com -> What? \n\n"
  "com -> There are 0 items in the database.\n\n"
  "com -> key -> data -> \n"
  "com -> key -> data is ->v\n\n"
  "com -> "

=== a last line without its line end still runs its command
args: -n
stdin: "s\n" "k\n" "v\n" "c"
stdout: "\nWelcome to the kesh test program.  Type ? for help.\n\n"
  "com -> key -> data -> \n"
  "com -> There are 1 items in the database.\n\n"
  "com -> "

=== empty database: count 0, no first key, 2 asks with an empty key
args: -n
stdin: "c\n" "1\n" "2\n" "n\n" "k\n" "d\n" "k\n"
stdout: "\nWelcome to the kesh test program.  Type ? for help.\n\n"
  "com -> There are 0 items in the database.\n\n"
  "com -> No such item found.\n\n"
  "com -> No such item found.\n\n"
  "com -> key -> No such item found.\n\n"
  "com -> key -> Item not found or deleted\n\n"
  "com -> "

=== store, fetch, replace, delete and their failures
args: -n
stdin: "s\n" "apple\n" "red\n"
  "f\n" "apple\n"
  "s\n" "apple\n" "green\n"
  "f\n" "apple\n"
  "c\n"
  "f\n" "pear\n"
  "f\n" "appl\n"
  "d\n" "pear\n"
  "d\n" "apple\n"
  "d\n" "apple\n"
  "f\n" "apple\n"
  "c\n"
stdout: "\nWelcome to the kesh test program.  Type ? for help.\n\n"
  "com -> key -> data -> \n"
  "com -> key -> data is ->red\n\n"
  "com -> key -> data -> \n"
  "com -> key -> data is ->green\n\n"
  "com -> There are 1 items in the database.\n\n"
  "com -> key -> No such item found.\n\n"
  "com -> key -> No such item found.\n\n"
  "com -> key -> Item not found or deleted\n\n"
  "com -> key -> \n"
  "com -> key -> Item not found or deleted\n\n"
  "com -> key -> No such item found.\n\n"
  "com -> There are 0 items in the database.\n\n"
  "com -> "

=== changes are complete without a close: a later run sees them
args: -g kept.kesh
stdin: "s\n" "kept\n" "yes\n" "s\n" "gone\n" "no\n" "d\n" "gone\n" "q\n"
stdout: "\nWelcome to the kesh test program.  Type ? for help.\n\n"
  "com -> key -> data -> \n" "com -> key -> data -> \n" "com -> key -> \n" "com -> "

=== ... reopened
args: -g kept.kesh
stdin: "f\n" "kept\n" "f\n" "gone\n" "c\n"
stdout: "\nWelcome to the kesh test program.  Type ? for help.\n\n"
  "com -> key -> data is ->yes\n\n"
  "com -> key -> No such item found.\n\n"
  "com -> There are 1 items in the database.\n\n"
  "com -> "

=== one-record walk: 1 shows it, 2 after the last finds none and keeps the last key
args: -n
stdin: "s\n" "only\n" "one\n" "1\n" "2\n" "2\n" "n\n" "only\n" "n\n" "none\n"
stdout: "\nWelcome to the kesh test program.  Type ? for help.\n\n"
  "com -> key -> data -> \n"
  "com -> key is  ->only\ndata is ->one\n\n"
  "com -> No such item found.\n\n"
  "com -> No such item found.\n\n"
  "com -> key -> No such item found.\n\n"
  "com -> key -> No such item found.\n\n"
  "com -> "

=== two-record walk: 1 then 2 shows each once; n from the first shows the second
args: -n -g two.kesh
stdin: "s\n" "a\n" "1\n" "s\n" "b\n" "2\n"
  "1\n" "2\n" "2\n" "2\n" "n\n" "a\n" "2\n" "n\n" "b\n"
stdout: "\nWelcome to the kesh test program.  Type ? for help.\n\n"
  "com -> key -> data -> \n" "com -> key -> data -> \n"
  "com -> key is  ->a\ndata is ->1\n\n"
  "com -> key is  ->b\ndata is ->2\n\n"
  "com -> No such item found.\n\n"
  "com -> No such item found.\n\n"
  "com -> key -> key is  ->b\ndata is ->2\n\n"
  "com -> No such item found.\n\n"
  "com -> key -> No such item found.\n\n"
  "com -> "

=== every command that reads a key, and c, leaves no last key for 2
args: -g two.kesh
stdin: "1\n" "c\n" "2\n"
  "1\n" "f\n" "a\n" "2\n"
  "1\n" "d\n" "none\n" "2\n"
  "1\n" "s\n" "a\n" "3\n" "2\n"
  "1\n" "H\n" "a\n" "2\n"
  "1\n" "V\n" "2\n"
stdout: "\nWelcome to the kesh test program.  Type ? for help.\n\n"
  "com -> key is  ->a\ndata is ->1\n\n"
  "com -> There are 2 items in the database.\n\n"
  "com -> No such item found.\n\n"
  "com -> key is  ->a\ndata is ->1\n\n"
  "com -> key -> data is ->1\n\n"
  "com -> No such item found.\n\n"
  "com -> key is  ->a\ndata is ->1\n\n"
  "com -> key -> Item not found or deleted\n\n"
  "com -> No such item found.\n\n"
  "com -> key is  ->a\ndata is ->1\n\n"
  "com -> key -> data -> \n"
  "com -> No such item found.\n\n"
  "com -> key is  ->a\ndata is ->3\n\n"
  "com -> key -> hash value = 4bb4ea66. \n\n"
  "com -> No such item found.\n\n"
  "com -> key is  ->a\ndata is ->3\n\n"
  "com -> kesh 0.1.0 (native format 2)\n\n"
  "com -> key is  ->b\ndata is ->2\n\n"
  "com -> "

=== typed lines: the empty line, a NUL inside, a 600-character key, an over-long content
args: -n
stdin: "s\n" "\n" "empty key\n"
  "f\n" "\n"
  "s\n" "ab\0cd\n" "nul\n"
  "f\n" "ab\n"
  "f\n" "ab\0zz\n"
  "s\n" + "k" * 600 + "\n" "long\n"
  "f\n" + "k" * 511 + "\n"
  "f\n" + "k" * 510 + "\n"
  "s\n" "big\n" + "x" * 1100 + "c\n"
  "f\n" "big\n"
  "s\n" "tab\tkey\r\n" "\tdata with blanks \n"
  "f\n" "tab\tkey\r\n"
  "c\n"
stdout: "\nWelcome to the kesh test program.  Type ? for help.\n\n"
  "com -> key -> data -> \n"
  "com -> key -> data is ->empty key\n\n"
  "com -> key -> data -> \n"
  "com -> key -> data is ->nul\n\n"
  "com -> key -> data is ->nul\n\n"
  "com -> key -> data -> \n"
  "com -> key -> data is ->long\n\n"
  "com -> key -> No such item found.\n\n"
  "com -> key -> data -> \n"
  "com -> key -> data is ->" + "x" * 1007 + "\n\n"
  "com -> key -> data -> \n"
  "com -> key -> data is ->\tdata with blanks \n\n"
  "com -> There are 5 items in the database.\n\n"
  "com -> "

=== end of input after "key -> ": the line is empty, nothing of an earlier line is reused
args: -n -g eof.kesh
stdin: "s\n" "old\n" "value\n" "s\n" "\n" "empty\n" "f\n"
stdout: "\nWelcome to the kesh test program.  Type ? for help.\n\n"
  "com -> key -> data -> \n"
  "com -> key -> data -> \n"
  "com -> key -> data is ->empty\n\n"
  "com -> "

=== end of input after "data -> ", the key cut short by end of input still a line
args: -g eof.kesh
stdin: "s\n" "cut"
stdout: "\nWelcome to the kesh test program.  Type ? for help.\n\n"
  "com -> key -> data -> \n" "com -> "

=== ... the cut-short key was stored with an empty content
args: -g eof.kesh
stdin: "f\n" "cut\n" "s\n"
stdout: "\nWelcome to the kesh test program.  Type ? for help.\n\n"
  "com -> key -> data is ->\n\n"
  "com -> key -> data -> \n" "com -> "

=== reorganize keeps every record
args: -g two.kesh
stdin: "r\n" "c\n" "f\n" "a\n" "f\n" "b\n"
stdout: "\nWelcome to the kesh test program.  Type ? for help.\n\n"
  "com -> Reorganization succeeded. \n\n"
  "com -> There are 2 items in the database.\n\n"
  "com -> key -> data is ->3\n\n"
  "com -> key -> data is ->2\n\n"
  "com -> "

=== read only: store, delete and reorganize refused, records kept
args: -r -g two.kesh
stdin: "s\n" "new\n" "x\n" "d\n" "a\n" "r\n" "c\n"
stdout: "\nWelcome to the kesh test program.  Type ? for help.\n\n"
  "com -> key -> data -> Item not inserted. \n\n"
  "com -> key -> Item not found or deleted\n\n"
  "com -> Reorganization failed. \n\n"
  "com -> There are 2 items in the database.\n\n"
  "com -> "
