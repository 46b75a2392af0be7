// SMBIOS entry points and structure tables come from firmware or from files given to
// the UUID module; no input may make the walk read outside what it was given.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "uuidInt.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   // Copies of exactly the given length, so that any overrun is caught.
   std::vector<uint8_t> all(data, data + size);
   uint8 uuid[16];
   uint32 len;
   uint64 addr;
   uint32 count;
   UUIDParseEntryPoint(all.data(), all.size(), &len, &addr, &count);
   uint16 len16;
   uint32 addr32;
   uint16 count16;
   UUIDFindLegacyEntryPoint(all.data(), all.size(), 0, &len16, &addr32, &count16);
   UUIDSMBIOSSystemUUID(all.data(), all.size(), 0xFFFFFFFF, uuid);
   return 0;
}
