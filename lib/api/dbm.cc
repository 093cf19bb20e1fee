// Placeholder entry points of the dbm-style interface, so that programs
// link while the two-file engine is written; every call fails.
#include <kesh/dbm.h>

extern "C" {
int dbminit(const char *) { return -1; }
int dbmclose(void) { return 0; }
datum fetch(datum) { return datum{nullptr, 0}; }
int store(datum, datum) { return -1; }
int dbmdelete(datum) { return -1; }
datum firstkey(void) { return datum{nullptr, 0}; }
datum nextkey(datum) { return datum{nullptr, 0}; }
}
