# keshprobe: the inspection commands on small databases. Addresses (in units
# of 32 bytes) and hash values are the library's, for the default block
# size; the full bucket listings are checked by tests/probe/listing_test.py.
program: keshprobe

=== a fresh database: no cache and no current bucket yet, the header, its avail table, the directory
args: -n -c 2
stdin: "K\n" "C\n" "F\n" "A\n" "D\n"
stdout: "\nWelcome to the kesh test program.  Type ? for help.\n\n"
  "com -> Bucket cache has not been initialized.\n"
  "com -> No bucket is current yet.\n\n"
  "com -> \nFile Header: \n\n"
  "  table        = 6912\n"
  "  table size   = 4\n"
  "  table bits   = 0\n"
  "  block size   = 4096\n"
  "  bucket elems = 510\n"
  "  bucket size  = 128\n"
  "  header magic = 6b657368\n"
  "  next block   = 7041\n"
  "  avail size   = 64\n"
  "  avail count  = 0\n"
  "  avail nx blk = 0\n"
  "\n"
  "com -> \nheader block\nsize  = 64\ncount = 0\n\n"
  "com -> Hash table directory.\n  Size =  4.  Bits = 0. \n\n"
  "           0:          6913\n"
  "\n"
  "com -> "

=== B refuses what is not a directory entry, makes no call, changes nothing
args: -n -c 2
stdin: "B\n" "1\n" "B\n" "-1\n" "B\n" "abc\n" "B\n" "\n" "B\n" "+\n" "B\n" "- 0\n"
  "B\n" "4294967296\n" "B\n" "2147483648\n" "B\n" "99999999999999999999\n"
  "C\n" "K\n" "B\n"
stdout: "\nWelcome to the kesh test program.  Type ? for help.\n\n"
  "com -> bucket? Not a bucket. \n\n" "com -> bucket? Not a bucket. \n\n"
  "com -> bucket? Not a bucket. \n\n" "com -> bucket? Not a bucket. \n\n"
  "com -> bucket? Not a bucket. \n\n" "com -> bucket? Not a bucket. \n\n"
  "com -> bucket? Not a bucket. \n\n" "com -> bucket? Not a bucket. \n\n"
  "com -> bucket? Not a bucket. \n\n"
  "com -> No bucket is current yet.\n\n"
  "com -> Bucket cache has not been initialized.\n"
  "com -> bucket? Not a bucket. \n\n"
  "com -> "

=== H: the same key gives the same value, and leaves no last key for 2
args: -n
stdin: "s\n" "a\n" "1\n" "s\n" "b\n" "2\n" "1\n" "H\n" "a\n" "H\n" "a\n" "2\n" "H\n" "\n" "H\n" "a\0junk\n"
stdout: "\nWelcome to the kesh test program.  Type ? for help.\n\n"
  "com -> key -> data -> \n" "com -> key -> data -> \n"
  "com -> key is  ->a\ndata is ->1\n\n"
  "com -> key -> hash value = 4bb4ea66. \n\n"
  "com -> key -> hash value = 4bb4ea66. \n\n"
  "com -> No such item found.\n\n"
  "com -> key -> hash value = 636885b6. \n\n"
  "com -> key -> hash value = 4bb4ea66. \n\n"
  "com -> "

=== K once the cache is set up: addresses, the changed flag, the data hash of the last read
args: -n -c 2
stdin: "s\n" "a\n" "1\n" "K\n" "f\n" "a\n" "K\n"
stdout: "\nWelcome to the kesh test program.  Type ? for help.\n\n"
  "com -> key -> data -> \n"
  "com -> Bucket Cache (size 2):\n  Index:  Address  Changed  Data_Hash \n"
  "      0:     6913    False  ffffffff\n"
  "      1:       -1    False  ffffffff\n"
  "com -> key -> data is ->1\n\n"
  "com -> Bucket Cache (size 2):\n  Index:  Address  Changed  Data_Hash \n"
  "      0:     6913    False  4bb4ea66\n"
  "      1:       -1    False  ffffffff\n"
  "com -> "

=== the inspection commands leave the last key where it was
args: -n -c 2
stdin: "s\n" "a\n" "1\n" "s\n" "b\n" "2\n" "1\n" "A\n" "D\n" "F\n" "K\n" "2\n"
stdout: "\nWelcome to the kesh test program.  Type ? for help.\n\n"
  "com -> key -> data -> \n" "com -> key -> data -> \n"
  "com -> key is  ->a\ndata is ->1\n\n"
  "com -> \nheader block\nsize  = 64\ncount = 0\n\n"
  "com -> Hash table directory.\n  Size =  4.  Bits = 0. \n\n"
  "           0:          6913\n"
  "\n"
  "com -> \nFile Header: \n\n"
  "  table        = 6912\n"
  "  table size   = 4\n"
  "  table bits   = 0\n"
  "  block size   = 4096\n"
  "  bucket elems = 510\n"
  "  bucket size  = 128\n"
  "  header magic = 6b657368\n"
  "  next block   = 7043\n"
  "  avail size   = 64\n"
  "  avail count  = 0\n"
  "  avail nx blk = 0\n"
  "\n"
  "com -> Bucket Cache (size 2):\n  Index:  Address  Changed  Data_Hash \n"
  "      0:     6913    False  4bb4ea66\n"
  "      1:       -1    False  ffffffff\n"
  "com -> key is  ->b\ndata is ->2\n\n"
  "com -> "

=== end of input at "bucket? ": the empty line, then the run ends
args: -n
stdin: "B\n"
stdout: "\nWelcome to the kesh test program.  Type ? for help.\n\n"
  "com -> bucket? Not a bucket. \n\n" "com -> "
