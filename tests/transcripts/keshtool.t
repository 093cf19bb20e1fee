# keshtool: command line, exact messages, the dump text and the record
# commands. Damaged files, binary round trips, refused loads and imports,
# output that fails and the help of every command are in
# tests/tools/keshtool_test.cc.
program: keshtool

=== no arguments: the commands on standard error
stderr: "usage: keshtool COMMAND [OPTION]... FILE [OPERAND]...\n"
  "commands: get set remove list count export import check stat dump load compact salvage copy\n"
  "(\"keshtool --help\" tells more)\n"
status: 2

=== an unknown command
args: repair db
stderr: "keshtool: unknown command \"repair\"\n"
  "usage: keshtool COMMAND [OPTION]... FILE [OPERAND]...\n"
  "commands: get set remove list count export import check stat dump load compact salvage copy\n"
  "(\"keshtool --help\" tells more)\n"
status: 2

=== an option of another command; nothing made
args: check --replace db
stderr: "keshtool: check: option --replace not known here\n"
  "usage: keshtool check FILE\n"
  "(\"keshtool check --help\" tells more)\n"
status: 2
after: ! test -e db

=== a short option of another command
args: set -r db k v
stderr: "keshtool: set: option -r not known here\n"
  "usage: keshtool set [-0] [-i] FILE KEY CONTENT\n"
  "       keshtool set [-0] [-i] -K KEYFILE FILE CONTENT\n"
  "       keshtool set [-0] [-i] -C CONTENTFILE FILE KEY\n"
  "       keshtool set [-0] [-i] -K KEYFILE -C CONTENTFILE FILE\n"
  "(\"keshtool set --help\" tells more)\n"
status: 2
after: ! test -e db

=== two operands where one is wanted
args: stat one two
stderr: "keshtool: stat: 2 operands given, 1 wanted\n"
  "usage: keshtool stat [--json] FILE\n"
  "(\"keshtool stat --help\" tells more)\n"
status: 2

=== a key file takes the place of the key operand
args: get -K keyfile db key
stderr: "keshtool: get: 2 operands given, 1 wanted\n"
  "usage: keshtool get [-0] [-r] FILE KEY\n"
  "       keshtool get [-0] [-r] -K KEYFILE FILE\n"
  "(\"keshtool get --help\" tells more)\n"
status: 2

=== a block size the format does not have; standard input not read
args: load -b 1000 db
stdin: "kesh-dump 1\nkesh-dump end 0\n"
stderr: "keshtool: 1000: block size must be 0 or a power of two from 512 to 65536\n"
  "usage: keshtool load [--replace] [-b SIZE] FILE\n"
  "(\"keshtool load --help\" tells more)\n"
status: 2
after: ! test -e db

=== a block size past 32 bits is refused, not cut to one that passes (2^32 + 512)
args: import -b 4294967808 db
stdin: "k\tv\n"
stderr: "keshtool: 4294967808: block size must be 0 or a power of two from 512 to 65536\n"
  "usage: keshtool import [--replace] [-b SIZE] FILE\n"
  "(\"keshtool import --help\" tells more)\n"
status: 2
after: ! test -e db

=== -b without its value
args: load db -b
stderr: "keshtool: load: -b needs a block size\n"
  "usage: keshtool load [--replace] [-b SIZE] FILE\n"
  "(\"keshtool load --help\" tells more)\n"
status: 2

=== --key-file without its value
args: remove db --key-file
stderr: "keshtool: remove: --key-file needs a file name\n"
  "usage: keshtool remove [-0] FILE KEY\n"
  "       keshtool remove [-0] -K KEYFILE FILE\n"
  "(\"keshtool remove --help\" tells more)\n"
status: 2

=== a command's help, on standard output
args: get --help
stdout: "usage: keshtool get [-0] [-r] FILE KEY\n"
  "       keshtool get [-0] [-r] -K KEYFILE FILE\n"
  "\n"
  "Prints the content stored under KEY in the native database FILE, escaped\n"
  "as exported text is, on one line.\n"
  "\n"
  "  -0, --nul             the key ends in a NUL byte, as the testers store typed\n"
  "                        keys; a NUL at the end of the content is not shown\n"
  "  -r, --raw             the content's bytes as they are, with no line end\n"
  "  -K, --key-file=FILE   the key is the bytes of FILE as they are (-: standard\n"
  "                        input)\n"
  "  -h, --help            this text, then exit\n"
  "  -V, --version         the version, then exit\n"
  "\n"
  "KEY and CONTENT are text with the escapes \\\\ \\t \\n \\r and \\xHH (any byte);\n"
  "an operand that starts with - comes after --.\n"
  "Exit status: 0 found, 1 not found (or the file could not be read), 2 a usage\n"
  "error or a FILE that cannot be opened.\n"

=== check of a missing file: an open error, not damage
args: check missing
stderr: "keshtool: missing: No such file or directory\n"
status: 2

=== stat of a file that is no database
setup: echo "just some text, long enough to hold a header of sixty-four bytes" > notes
args: stat notes
stderr: "keshtool: notes: Not a kesh database\n"
status: 2

# ---------------------------------------------------------------- dump and load

=== load: every kind of byte, escaped or not
args: load db
stdin: "kesh-dump 1\n"
  "plain\tcontent with spaces\n"
  "\tthe empty key\n"
  "empty content\t\n"
  "\\\\\\x09\\x0a\\x00\\xFF\t\\x7f~ \n"
  "kesh-dump end 4\n"
stdout: "db: 4 records loaded\n"

=== dump gives the same records back in walk order, hex in lower case
args: dump db
stdout: "kesh-dump 1\n"
  "plain\tcontent with spaces\n"
  "\tthe empty key\n"
  "empty content\t\n"
  "\\\\\\x09\\x0a\\x00\\xff\t\\x7f~ \n"
  "kesh-dump end 4\n"

=== check of a clean database
args: check db
stdout: "db: clean, 4 records\n"

=== load refuses a database that holds records
args: load db
stdin: "kesh-dump 1\nkesh-dump end 0\n"
stderr: "keshtool: db: exists and holds data; --replace to overwrite it\n"
status: 2

=== a malformed line: its number and column, the target unchanged
args: load --replace db
stdin: "kesh-dump 1\nok\t1\nbad\tbyte \x01 here\nkesh-dump end 2\n"
stderr: "keshtool: standard input: line 3, column 10: byte 0x01 must be escaped as \\x01; db is unchanged\n"
status: 1
after: test "$(ls -A | grep -c keshtool-load)" = 0

=== a dump cut short is refused
args: load --replace db
stdin: "kesh-dump 1\nok\t1\n"
stderr: "keshtool: standard input: line 3: the input ends before the end line (a dump cut short?); db is unchanged\n"
status: 1

=== tab-separated text given to load
args: load --replace db
stdin: "key\tcontent\n"
stderr: "keshtool: standard input: line 1: not a kesh dump (the first line must be \"kesh-dump 1\"; import reads tab-separated text); db is unchanged\n"
status: 1

=== replaced when asked; an empty dump makes an empty database
args: load --replace db
stdin: "kesh-dump 1\nkesh-dump end 0\n"
stdout: "db: 0 records loaded\n"

=== the empty database dumps as header and end line
args: dump db
stdout: "kesh-dump 1\nkesh-dump end 0\n"

=== dump of a missing two-file database
args: dump --twofile old
stderr: "keshtool: old: not opened as a two-file database (old.pag and old.dir): No such file or directory\n"
status: 2

# ---------------------------------------------------------------- one record

=== set makes a missing database and says nothing
args: set rec plain "content with spaces"
after: test -s rec

=== set: arguments with escapes, and UTF-8 as it is
args: set rec 'tab\there' 'line\nend\x00\xff \xc3\xa9'

=== get: the content escaped on one line; UTF-8 text stays text
args: get rec 'tab\there'
stdout: "line\\nend\\x00\\xff \xc3\xa9\n"

=== get --raw: the bytes as they are, no line end
args: get -r rec 'tab\there'
stdout: "line\nend\x00\xff \xc3\xa9"

=== get of a key that is not stored
args: get rec nothing
stderr: "keshtool: rec: key \"nothing\" not found\n"
status: 1

=== set -i refuses a stored key and leaves it
args: set -i rec plain other
stderr: "keshtool: rec: key \"plain\" is already stored; it is left as it was\n"
status: 1

=== set replaces a stored key's content
args: set rec plain replaced

=== the key and the content from files, as they are
setup: printf 'from\tfile\n' > key.bin; printf 'bytes \001 of a file' > content.bin
args: set --key-file key.bin --content-file content.bin rec

=== the content from standard input
args: set -C - rec piped
stdin: "one\ttwo\n"

=== list: the keys in walk order, escaped
args: list rec
stdout: "plain\n"
  "tab\\there\n"
  "from\\tfile\\n\n"
  "piped\n"

=== list -c: keys and contents
args: list --contents rec
stdout: "plain\treplaced\n"
  "tab\\there\tline\\nend\\x00\\xff \xc3\xa9\n"
  "from\\tfile\\n\tbytes \\x01 of a file\n"
  "piped\tone\\ttwo\\n\n"

=== count
args: count rec
stdout: "4\n"

=== get with the key from a file
args: get -K key.bin rec
stdout: "bytes \\x01 of a file\n"

=== remove, then remove again
args: remove rec piped

=== remove of a key that is not stored
args: remove rec piped
stderr: "keshtool: rec: key \"piped\" not found\n"
status: 1

=== a bad escape in an argument is a usage error
args: get rec 'a\q'
stderr: "keshtool: the key argument: column 2: unknown escape (the escapes are \\\\ \\t \\n \\r and \\xHH)\n"
status: 2

=== standard input gives one operand only
args: set -K - -C - rec
stderr: "keshtool: set: standard input can give the key or the content, not both\n"
  "usage: keshtool set [-0] [-i] FILE KEY CONTENT\n"
  "       keshtool set [-0] [-i] -K KEYFILE FILE CONTENT\n"
  "       keshtool set [-0] [-i] -C CONTENTFILE FILE KEY\n"
  "       keshtool set [-0] [-i] -K KEYFILE -C CONTENTFILE FILE\n"
  "(\"keshtool set --help\" tells more)\n"
status: 2

=== a key file that cannot be read
args: get -K absent.bin rec
stderr: "keshtool: absent.bin: No such file or directory\n"
status: 2

=== remove does not make a missing database
args: remove nope key
stderr: "keshtool: nope: No such file or directory\n"
status: 2
after: ! test -e nope

=== get of a file that is no database
args: get notes key
stderr: "keshtool: notes: Not a kesh database\n"
status: 2

=== an operand that starts with - after --
args: set rec -- -dash- -content-

=== get of it
args: get rec -- -dash-
stdout: "-content-\n"

# ---------------------------------------------------------------- the NUL switch

=== a record as keshprobe stores it: the typed text and a NUL
program: keshprobe
args: -g probe.kesh
stdin: "s\nhello\nworld\nq\n"
stdout: "\nWelcome to the kesh test program.  Type ? for help.\n\n"
  "com -> key -> data -> \ncom -> "

=== without -0 the key is not found; the message says why
args: get probe.kesh hello
stderr: "keshtool: probe.kesh: key \"hello\" not found (it is stored with a NUL at its end, as the testers store keys: add -0)\n"
status: 1

=== get -0 adds the NUL to the key and drops the content's
args: get -0 probe.kesh hello
stdout: "world\n"

=== set -0 stores both with their NUL, as keshprobe finds them
args: set --nul probe.kesh typed text

=== keshprobe finds the record set with -0
program: keshprobe
args: -g probe.kesh
stdin: "f\ntyped\nq\n"
stdout: "\nWelcome to the kesh test program.  Type ? for help.\n\n"
  "com -> key -> data is ->text\n\ncom -> "

=== list shows the NUL; list -0 does not
args: list probe.kesh
stdout: "hello\\x00\ntyped\\x00\n"

=== list -0 -c
args: list -0 -c probe.kesh
stdout: "hello\tworld\ntyped\ttext\n"

=== -0 on a key stored without a NUL: the message says why
args: remove -0 rec plain
stderr: "keshtool: rec: key \"plain\" not found (it is stored without a NUL at its end: leave out -0)\n"
status: 1

# ---------------------------------------------------------------- export and import

=== export: tab-separated text
args: export rec
stdout: "plain\treplaced\n"
  "tab\\there\tline\\nend\\x00\\xff \xc3\xa9\n"
  "from\\tfile\\n\tbytes \\x01 of a file\n"
  "-dash-\t-content-\n"

=== import: text with every escape, raw UTF-8, a last line without its line end
args: import text.kesh
stdin: "a\\\\b\\tc\t\\n\\r\\x00\\xfF\n"
  "\xc3\xa9t\xc3\xa9\tsummer\n"
  "\tthe empty key\n"
  "empty content\t"
stdout: "text.kesh: 4 records imported\n"

=== export gives it back
args: export text.kesh
stdout: "a\\\\b\\tc\t\\n\\r\\x00\\xff\n"
  "\xc3\xa9t\xc3\xa9\tsummer\n"
  "\tthe empty key\n"
  "empty content\t\n"

=== import refuses a database that holds records
args: import text.kesh
stdin: "k\tv\n"
stderr: "keshtool: text.kesh: exists and holds data; --replace to overwrite it\n"
status: 2

=== a file with DOS line ends: the line and the cause
args: import --replace text.kesh
stdin: "one\t1\r\ntwo\t2\r\n"
stderr: "keshtool: standard input: line 1, column 6: a carriage return (a file with DOS line ends?); in a key or content it is written \\r; text.kesh is unchanged\n"
status: 1
after: test "$(ls -A | grep -c keshtool-import)" = 0

=== a dump given to import
args: import --replace text.kesh
stdin: "kesh-dump 1\nk\tv\nkesh-dump end 1\n"
stderr: "keshtool: standard input: line 1: this is a kesh dump; load reads it, import reads tab-separated text; text.kesh is unchanged\n"
status: 1

=== a key given twice
args: import --replace text.kesh
stdin: "k\t1\nk\t2\n"
stderr: "keshtool: standard input: line 2: the key of this line was on an earlier line too; text.kesh is unchanged\n"
status: 1

=== the database is still the one imported first
args: count text.kesh
stdout: "4\n"

=== empty input makes an empty database
args: import --replace text.kesh
stdout: "text.kesh: 0 records imported\n"

# ---------------------------------------------------------------- compact

=== compact of a missing file is not made
args: compact missing
stderr: "keshtool: missing: No such file or directory\n"
status: 2
after: ! test -e missing

=== compact of an empty file
setup: : > empty
args: compact empty
stderr: "keshtool: empty: Not a kesh database\n"
status: 2

# ---------------------------------------------------------------- salvage

=== salvage takes a source and a destination
args: salvage text.kesh
stderr: "keshtool: salvage: 1 operand given, 2 wanted\n"
  "usage: keshtool salvage [--replace] [-b SIZE] SRC DEST\n"
  "(\"keshtool salvage --help\" tells more)\n"
status: 2

=== a file to salvage
args: import clean.kesh
stdin: "one\t1\ntwo\t2\nthree\t3\n"
stdout: "clean.kesh: 3 records imported\n"

=== salvage of a clean file: the report and every record
args: salvage clean.kesh saved.kesh
stdout: "clean.kesh: opened as a database; layout: the header (the file opens; its journal applied)\n"
  "clean.kesh: 3 records found; 0 bytes in 0 stretches lost; the header counts 3\n"
  "saved.kesh: 3 records salvaged\n"

=== salvage never writes over its source
args: salvage clean.kesh clean.kesh
stderr: "keshtool: clean.kesh: is the file being salvaged; give another name\n"
status: 2

=== salvage of a file that is not a database
setup: : > empty
args: salvage empty saved2.kesh
stdout: "empty: does not open: its bytes scanned as they lie; layout: a trial of every block size and unit (the header is unreadable): 4096 and 32\n"
  "empty: 0 records found; 0 bytes in 0 stretches lost\n"
  "saved2.kesh: 0 records salvaged\n"

# ---------------------------------------------------------------- copy

=== copy: every record into a new file
args: copy clean.kesh copied.kesh
stdout: "copied.kesh: 3 records copied\n"

=== the copy holds them
args: list -c copied.kesh
stdout: "one\t1\ntwo\t2\nthree\t3\n"

=== copy never writes over its source
args: copy clean.kesh clean.kesh
stderr: "keshtool: clean.kesh: is the database being copied; give another name\n"
status: 2

=== copy over a database that holds data needs --replace
args: copy clean.kesh saved.kesh
stderr: "keshtool: saved.kesh: exists and holds data; --replace to overwrite it\n"
status: 2

=== copy of a missing file makes nothing
args: copy nothing.kesh other.kesh
stderr: "keshtool: nothing.kesh: No such file or directory\n"
status: 2
after: ! test -e other.kesh

=== copy over an empty file needs no --replace
setup: : > empty.kesh
args: copy clean.kesh empty.kesh
stdout: "empty.kesh: 3 records copied\n"

=== copy --replace writes over a database that holds data
args: copy --replace clean.kesh saved.kesh
stdout: "saved.kesh: 3 records copied\n"
after: test -s saved.kesh

=== copy into a directory that is not there
args: copy clean.kesh no/such/copy.kesh
stderr: "keshtool: no/such/copy.kesh: No such file or directory\n"
status: 1
