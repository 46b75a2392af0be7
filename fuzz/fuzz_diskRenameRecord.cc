// A rename record lies beside a disk in a directory others may share: parsing must take
// any bytes, and only a record whose moves stay beside the disk it names is accepted.
#include <cstddef>
#include <cstdint>

#include "diskLib.h"
#include "diskLibCreateInt.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   (void)DiskLibRenameRecordParse((const char *)data, size);
   return 0;
}
