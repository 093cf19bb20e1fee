// kesh_errno and kesh_strerror: the native interface's error reporting.
#include <kesh/kesh.h>

namespace {

// One value per thread, so a failure in one thread cannot overwrite the code another thread is
// about to read.
thread_local int tls_kesh_errno = KESH_NO_ERROR;

// The error code is the index, so the rows must stand in the numeric order of the KESH_ERR_
// constants, with KESH_NO_ERROR first. A text put in the middle would shift the messages of the
// codes after it.
const char *const kTexts[] = {
    "No error",                                          // KESH_NO_ERROR
    "Out of memory",                                     // KESH_ERR_NOMEM
    "Block size must be 0 or a power of two from 512 to 65536",  // KESH_ERR_BLOCK_SIZE
    "File open error",                                   // KESH_ERR_OPEN
    "File does not exist",                               // KESH_ERR_NO_FILE
    "Permission denied",                                 // KESH_ERR_ACCESS
    "Database is in use by another handle",              // KESH_ERR_LOCKED
    "Not a kesh database",                               // KESH_ERR_NOT_KESH
    "Database file is damaged",                          // KESH_ERR_DAMAGED
    "Database is open for reading only",                 // KESH_ERR_READ_ONLY
    "Invalid argument",                                  // KESH_ERR_BAD_ARG
    "Key already exists",                                // KESH_ERR_EXISTS
    "Item not found",                                    // KESH_ERR_NOT_FOUND
    "Key too large",                                     // KESH_ERR_KEY_SIZE
    "Content too large",                                 // KESH_ERR_DATA_SIZE
    "Database would exceed its largest size",            // KESH_ERR_DB_FULL
    "No space left on device",                           // KESH_ERR_NO_SPACE
    "File size limit exceeded",                          // KESH_ERR_FILE_SIZE
    "Input/output error",                                // KESH_ERR_IO
    "Handle refuses changes after a failed write",       // KESH_ERR_FAILED
    "Too many keys share their hash value",              // KESH_ERR_HASH_CLUSTER
    "Unknown option or wrong option size",               // KESH_ERR_OPTION
    "Option value out of range",                         // KESH_ERR_OPTION_VALUE
    "Unsupported database format version",               // KESH_ERR_VERSION
    "Internal error",                                    // KESH_ERR_INTERNAL
    "Not a regular file",                                // KESH_ERR_NOT_REGULAR
    "Database file was renamed or replaced since it was opened",  // KESH_ERR_MOVED
    "Database busy: the writer kept changing what was read",      // KESH_ERR_BUSY
    "Not allowed while a batch is open",                 // KESH_ERR_IN_BATCH
    "No batch is open",                                  // KESH_ERR_NO_BATCH
    "Batch holds as many changes as it can",             // KESH_ERR_BATCH_FULL
};

}  // namespace

extern "C" {

// Hands out the address, so one function serves both reading and assigning. It refers to the
// calling thread's variable: do not pass it to another thread or keep it past the thread's end.
int *_kesh_errno_location(void) { return &tls_kesh_errno; }

// The texts are string literals: the caller must neither free nor change them, and they stay valid
// across later calls.
const char *kesh_strerror(int code) {
  // The bound is taken from the array, so a new row extends it without an edit here. With 31 rows,
  // codes 0 to 30 have a text, while -1 and 31 both give "Unknown error".
  if (code < 0 || code >= static_cast<int>(sizeof kTexts / sizeof kTexts[0]))
    return "Unknown error";
  return kTexts[code];
}

}  // extern "C"
