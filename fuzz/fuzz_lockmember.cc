// Lock member records are written by other programs and other hosts; the parser must
// take any 512 bytes without reading past them.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fileLockInt.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   char buffer[FILELOCK_DATA_SIZE + 1];
   memset(buffer, 0, sizeof buffer);
   memcpy(buffer, data, size < FILELOCK_DATA_SIZE ? size : FILELOCK_DATA_SIZE);
   LockValues values;
   if (FileLockParseMemberRecord(buffer, &values) == 0) {
      // Every field that parsed is a string inside the buffer.
      (void)strlen(values.machineID);
      (void)strlen(values.executionID);
      (void)strlen(values.lockType);
      if (values.payload != nullptr) (void)strlen(values.payload);
      if (values.locationChecksum != nullptr) (void)strlen(values.locationChecksum);
   }
   // The owner and host checks read the same fields.
   if (size > 0) {
      std::string s(reinterpret_cast<const char *>(data), size);
      s = s.substr(0, strnlen(s.c_str(), s.size()));
      uint8 id[12];
      (void)FileLockDecodeMachineID(s.c_str(), id);
   }
   return 0;
}
