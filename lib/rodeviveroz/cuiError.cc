// The VM database's error carries the database's own text for its code.
#include "cuiError.h"

#include "vmdb.h"

namespace vmdb {

Error::Error(int code) : cui::Error(Vmdb_GetErrorText((VmdbError)code)), code_(code) {}

} // namespace vmdb
