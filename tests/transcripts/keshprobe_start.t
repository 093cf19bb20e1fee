# keshprobe: options, the open kind, the cache size and the failed starts.
# The usage cases come first and name a file with -g, so "no file touched"
# can be checked before later cases create databases here.
program: keshprobe

=== conflicting flags in either order, separate and grouped: usage only, nothing opened
args: -g u1.kesh -r -n
stdout: "Usage: keshprobe [-r or -ns] [-b block-size] [-c cache-size] [-g kesh-file]\n"
status: 2
after: ! test -e u1.kesh && ! test -e junk.kesh

=== -n then -r
args: -g u2.kesh -n -r
stdout: "Usage: keshprobe [-r or -ns] [-b block-size] [-c cache-size] [-g kesh-file]\n"
status: 2
after: ! test -e u2.kesh

=== -r then -s, grouped in one word
args: -g u3.kesh -rs
stdout: "Usage: keshprobe [-r or -ns] [-b block-size] [-c cache-size] [-g kesh-file]\n"
status: 2
after: ! test -e u3.kesh

=== -r grouped with -n after a value attached to -g
args: -gu4.kesh -rn
stdout: "Usage: keshprobe [-r or -ns] [-b block-size] [-c cache-size] [-g kesh-file]\n"
status: 2
after: ! test -e u4.kesh

=== the usage message is printed at the first offending option, later ones unread
args: -r -n -g u5.kesh
stdout: "Usage: keshprobe [-r or -ns] [-b block-size] [-c cache-size] [-g kesh-file]\n"
status: 2
after: ! test -e u5.kesh && ! test -e junk.kesh

=== a letter outside the option string: no parser diagnostic on stderr
args: -g u6.kesh -x
stdout: "Usage: keshprobe [-r or -ns] [-b block-size] [-c cache-size] [-g kesh-file]\n"
status: 2
after: ! test -e u6.kesh

=== a long option is not an option here
args: --help
stdout: "Usage: keshprobe [-r or -ns] [-b block-size] [-c cache-size] [-g kesh-file]\n"
status: 2

=== -c as the last argument without its value
args: -g u7.kesh -c
stdout: "Usage: keshprobe [-r or -ns] [-b block-size] [-c cache-size] [-g kesh-file]\n"
status: 2
after: ! test -e u7.kesh

=== an offending option after an operand is still read (arguments reordered)
args: u8.kesh -x
stdout: "Usage: keshprobe [-r or -ns] [-b block-size] [-c cache-size] [-g kesh-file]\n"
status: 2
after: ! test -e junk.kesh

=== no arguments: junk.kesh created read-write, the welcome line, end of input ends the run
stdout: "\nWelcome to the kesh test program.  Type ? for help.\n\n" "com -> "
after: test -s junk.kesh

=== an operand is ignored: the database is still junk.kesh
args: other.kesh
stdin: "s\n" "k\n" "v\n" "q\n"
stdout: "\nWelcome to the kesh test program.  Type ? for help.\n\n"
  "com -> key -> data -> \n" "com -> "
after: ! test -e other.kesh

=== -g after an operand is read; two -g options: the second is used
args: ignored -g first.kesh -g second.kesh
stdin: "s\n" "k\n" "second\n"
stdout: "\nWelcome to the kesh test program.  Type ? for help.\n\n"
  "com -> key -> data -> \n" "com -> "
after: test -s second.kesh && ! test -e first.kesh && ! test -e ignored

=== with POSIXLY_CORRECT the options after the first operand are operands too
env: POSIXLY_CORRECT=1
args: ignored -g posix.kesh -x
stdin: "f\n" "k\n"
stdout: "\nWelcome to the kesh test program.  Type ? for help.\n\n"
  "com -> key -> data is ->v\n\n" "com -> "
after: ! test -e posix.kesh

=== -- ends the options
args: -g dash.kesh -- -x -g other.kesh
stdout: "\nWelcome to the kesh test program.  Type ? for help.\n\n" "com -> "
after: test -s dash.kesh && ! test -e other.kesh

=== -s then -r: read only, the sync flag dropped; a store is refused
args: -s -r -g second.kesh
stdin: "f\n" "k\n" "s\n" "k\n" "changed\n" "f\n" "k\n"
stdout: "\nWelcome to the kesh test program.  Type ? for help.\n\n"
  "com -> key -> data is ->second\n\n"
  "com -> key -> data -> Item not inserted. \n\n"
  "com -> key -> data is ->second\n\n"
  "com -> "

=== -r on a missing file: the open fails and nothing is created
args: -r -g missing.kesh
stdout: "kesh_open failed, File does not exist\n"
status: 2
after: ! test -e missing.kesh

=== -n and -s grouped: a new, empty database with synchronous writes
args: -g second.kesh -ns
stdin: "c\n" "s\n" "a\n" "1\n" "c\n"
stdout: "\nWelcome to the kesh test program.  Type ? for help.\n\n"
  "com -> There are 0 items in the database.\n\n"
  "com -> key -> data -> \n"
  "com -> There are 1 items in the database.\n\n"
  "com -> "

=== -s alone: created if missing, existing records kept
args: -sg second.kesh
stdin: "f\n" "a\n"
stdout: "\nWelcome to the kesh test program.  Type ? for help.\n\n"
  "com -> key -> data is ->1\n\n" "com -> "

=== -b with its value attached reaches the library when the file is made
args: -n -b1024 -g b1024.kesh
stdin: "F\n"
stdout: "\nWelcome to the kesh test program.  Type ? for help.\n\n"
  "com -> \nFile Header: \n\n"
  "  table        = 5760\n"
  "  table size   = 4\n"
  "  table bits   = 0\n"
  "  block size   = 1024\n"
  "  bucket elems = 126\n"
  "  bucket size  = 32\n"
  "  header magic = 6b657368\n"
  "  next block   = 5793\n"
  "  avail size   = 64\n"
  "  avail count  = 0\n"
  "  avail nx blk = 0\n"
  "\n"
  "com -> "

=== a block size that the library refuses: kesh_open fails, status 2
args: -n -b 100 -g b100.kesh
stdout: "kesh_open failed, Block size must be 0 or a power of two from 512 to 65536\n"
status: 2

=== an unopenable path: a path below a regular file
setup: touch plain
args: -g plain/db.kesh
stdout: "kesh_open failed, File open error\n"
status: 2

=== a file that is no database is refused, read-only and read-write
setup: printf 'just some text, not a database\n' > text.kesh
args: -r -g text.kesh
stdout: "kesh_open failed, Not a kesh database\n"
status: 2
after: test "$(cat text.kesh)" = 'just some text, not a database'

=== ... read-write
args: -g text.kesh
stdout: "kesh_open failed, Not a kesh database\n"
status: 2
after: test "$(cat text.kesh)" = 'just some text, not a database'

=== a named pipe is refused at once, read-only and read-write, and stays a pipe
setup: mkfifo pipe.kesh
args: -r -g pipe.kesh
stdout: "kesh_open failed, Not a regular file\n"
status: 2
after: test -p pipe.kesh

=== ... read-write
args: -g pipe.kesh
stdout: "kesh_open failed, Not a regular file\n"
status: 2
after: test -p pipe.kesh

=== a directory is refused
setup: mkdir dir.kesh
args: -r -g dir.kesh
stdout: "kesh_open failed, Not a regular file\n"
status: 2

=== a database with a damaged header is refused
setup: cp second.kesh damaged.kesh && printf '\7' | dd of=damaged.kesh bs=1 seek=8 conv=notrunc 2>/dev/null && cp damaged.kesh damaged.copy
args: -g damaged.kesh
stdout: "kesh_open failed, Database file is damaged\n"
status: 2
after: cmp damaged.kesh damaged.copy

=== -c 0 with -n: the cache size is refused after the file was made new and empty
args: -c 0 -n -g second.kesh
stdout: "kesh_setopt failed, Option value out of range\n"
status: 2

=== ... which left an empty database behind
args: -g second.kesh
stdin: "c\n"
stdout: "\nWelcome to the kesh test program.  Type ? for help.\n\n"
  "com -> There are 0 items in the database.\n\n" "com -> "

=== -c values that are not numbers become 0, negative ones reach the library
args: -c abc -g second.kesh
stdout: "kesh_setopt failed, Option value out of range\n"
status: 2

=== a negative cache size
args: -c -5 -g second.kesh
stdout: "kesh_setopt failed, Option value out of range\n"
status: 2

=== a cache size read as atoi reads it: leading blanks, digits up to the first other character
args: "-c  3rows" -g second.kesh
stdin: "s\n" "k\n" "v\n" "K\n"
stdout: "\nWelcome to the kesh test program.  Type ? for help.\n\n"
  "com -> key -> data -> \n"
  "com -> Bucket Cache (size 3):\n  Index:  Address  Changed  Data_Hash \n"
  "      0:     6913    False  ffffffff\n"
  "      1:       -1    False  ffffffff\n"
  "      2:       -1    False  ffffffff\n"
  "com -> "
