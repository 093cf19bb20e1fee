# keshtool: command line, exact messages and the dump text. Damaged files,
# binary round trips and refused loads are in tests/tools/keshtool_test.cc.
program: keshtool

=== no arguments: usage on standard error
stderr: "usage: keshtool check FILE\n"
  "       keshtool stat [--json] FILE\n"
  "       keshtool dump FILE\n"
  "       keshtool dump --twofile NAME\n"
  "       keshtool load [--replace] [-b block_size] FILE\n"
  "       keshtool compact FILE\n"
status: 2

=== an unknown command
args: repair db
stderr: "keshtool: unknown command \"repair\"\n"
  "usage: keshtool check FILE\n"
  "       keshtool stat [--json] FILE\n"
  "       keshtool dump FILE\n"
  "       keshtool dump --twofile NAME\n"
  "       keshtool load [--replace] [-b block_size] FILE\n"
  "       keshtool compact FILE\n"
status: 2

=== an option of another command; nothing made
args: check --replace db
stderr: "keshtool: check: option --replace not known here\n"
  "usage: keshtool check FILE\n"
  "       keshtool stat [--json] FILE\n"
  "       keshtool dump FILE\n"
  "       keshtool dump --twofile NAME\n"
  "       keshtool load [--replace] [-b block_size] FILE\n"
  "       keshtool compact FILE\n"
status: 2
after: ! test -e db

=== two operands
args: stat one two
stderr: "usage: keshtool check FILE\n"
  "       keshtool stat [--json] FILE\n"
  "       keshtool dump FILE\n"
  "       keshtool dump --twofile NAME\n"
  "       keshtool load [--replace] [-b block_size] FILE\n"
  "       keshtool compact FILE\n"
status: 2

=== a block size the format does not have; standard input not read
args: load -b 1000 db
stdin: "kesh-dump 1\nkesh-dump end 0\n"
stderr: "keshtool: 1000: block size must be 0 or a power of two from 512 to 65536\n"
  "usage: keshtool check FILE\n"
  "       keshtool stat [--json] FILE\n"
  "       keshtool dump FILE\n"
  "       keshtool dump --twofile NAME\n"
  "       keshtool load [--replace] [-b block_size] FILE\n"
  "       keshtool compact FILE\n"
status: 2
after: ! test -e db

=== a block size past 32 bits is refused, not cut to one that passes (2^32 + 512)
args: load -b 4294967808 db
stdin: "kesh-dump 1\nkesh-dump end 0\n"
stderr: "keshtool: 4294967808: block size must be 0 or a power of two from 512 to 65536\n"
  "usage: keshtool check FILE\n"
  "       keshtool stat [--json] FILE\n"
  "       keshtool dump FILE\n"
  "       keshtool dump --twofile NAME\n"
  "       keshtool load [--replace] [-b block_size] FILE\n"
  "       keshtool compact FILE\n"
status: 2
after: ! test -e db

=== -b without its value
args: load db -b
stderr: "keshtool: load: -b needs a block size\n"
  "usage: keshtool check FILE\n"
  "       keshtool stat [--json] FILE\n"
  "       keshtool dump FILE\n"
  "       keshtool dump --twofile NAME\n"
  "       keshtool load [--replace] [-b block_size] FILE\n"
  "       keshtool compact FILE\n"
status: 2

=== check of a missing file: an open error, not damage
args: check missing
stderr: "keshtool: missing: File does not exist (No such file or directory)\n"
status: 2

=== stat of a file that is no database
setup: echo "just some text, long enough to hold a header of sixty-four bytes" > notes
args: stat notes
stderr: "keshtool: notes: Not a kesh database\n"
status: 2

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
  "\tthe empty key\n"
  "plain\tcontent with spaces\n"
  "\\\\\\x09\\x0a\\x00\\xff\t\\x7f~ \n"
  "empty content\t\n"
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

=== replaced when asked; an empty dump makes an empty database
args: load --replace db
stdin: "kesh-dump 1\nkesh-dump end 0\n"
stdout: "db: 0 records loaded\n"

=== the empty database dumps as header and end line
args: dump db
stdout: "kesh-dump 1\nkesh-dump end 0\n"

=== dump of a missing two-file database
args: dump --twofile old
stderr: "keshtool: old: two-file database not opened: No such file or directory\n"
status: 2

=== compact of a missing file makes none
args: compact nothing
stderr: "keshtool: nothing: No such file or directory\n"
status: 2
after: ! test -e nothing
