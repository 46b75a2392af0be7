/*
 * UUIDs: the host identifier, location and random UUIDs and their text forms.
 *
 * Every generated UUID is the first 16 bytes of a SHA-1 digest with a type stamp over
 * its first one or two bytes. The host identifier is the firmware's SMBIOS system UUID
 * when one can be read, else the host id, else an identifier derived from the machine.
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "uuid.h"
#include "uuidInt.h"
#include "fileIO.h"
#include "hostinfo.h"
#include "random.h"
#include "sha1.h"
#include "util.h"
#include "log.h"
#include "safeAlloc.h"
#include "str.h"
#include "vm_assert.h"

namespace {

enum UUIDStampType {
   UUID_STAMP_LOCATION,
   UUID_STAMP_RANDOM,
   UUID_STAMP_RANDOM_KIND,
};

const char kDefaultDevMem[] = "/dev/mem";
const char kDefaultDmiTables[] = "/sys/firmware/dmi/tables";
const size_t kLowMemSize = 0x100000;
const size_t kBiosAreaStart = 0xF0000;

std::mutex gSourceLock;
std::string gDevMem = kDefaultDevMem;
std::string gDmiTables = kDefaultDmiTables;
bool gUseDevMem = true;
bool gUseDmiTables = true;

std::atomic<bool> gLoggedFound{false};
std::atomic<bool> gLoggedMissing{false};

std::mutex gHostIdLock;
long (*gHostIdFunc)(void) = nullptr;
bool gHostIdKnown = false;
uint32 gHostId = 0;
bool gHostIdValid = false;


void
UUIDStamp(uint8 uuid[UUID_SIZE], UUIDStampType type, uint8 kind)
{
   switch (type) {
   case UUID_STAMP_LOCATION:
      uuid[0] = 0x56;
      uuid[1] = 0x4D;
      break;
   case UUID_STAMP_RANDOM:
      uuid[0] = 0x52;
      break;
   case UUID_STAMP_RANDOM_KIND:
      uuid[0] = 0x50;
      uuid[1] = kind;
      break;
   default:
      NOT_REACHED();
   }
}


/* One SHA-1 digest over a single buffer. */
void
UUIDSha1(const void *data, size_t size, uint8 digest[SHA1_HASH_LEN])
{
   Sha1Context ctx;
   Sha1_Init(&ctx);
   Sha1_Update(&ctx, data, size);
   Sha1_Final(digest, &ctx);
}


std::string
UUIDText(const uint8 b[UUID_SIZE])
{
   char buf[UUID_TEXT_LEN + 1];

   snprintf(buf, sizeof buf,
            "%02x %02x %02x %02x %02x %02x %02x %02x-"
            "%02x %02x %02x %02x %02x %02x %02x %02x",
            b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7],
            b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
   return buf;
}


/* Reads a whole small file; false when it cannot be opened or read. */
bool
UUIDReadFile(const std::string &path, size_t maxSize, std::vector<uint8> &out)
{
   int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      return false;
   }
   out.clear();
   uint8 buf[4096];
   for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n < 0) {
         close(fd);
         return false;
      }
      if (n == 0) {
         break;
      }
      out.insert(out.end(), buf, buf + n);
      if (out.size() > maxSize) {
         out.resize(maxSize);
         break;
      }
   }
   close(fd);
   return true;
}


/*
 * The system UUID through physical memory: the entry point in the BIOS area of the
 * first MiB, then the structure table at the address it gives. A regular file stands
 * for the memory in tests; it is never mapped past its end.
 */
bool
UUIDFromDevMem(const std::string &path, uint8 uuid[UUID_SIZE])
{
   int fd = FileIO_PrivilegedPosixOpen(path.c_str(), O_RDONLY);
   if (fd < 0) {
      Log("UUID: Unable to open /dev/mem: %s\n", strerror(errno));
      return false;
   }

   struct stat st;
   off_t limit = -1;    // -1: a device, no end known
   if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      limit = st.st_size;
   }
   size_t mapSize = kLowMemSize;
   if (limit >= 0 && (uint64)limit < mapSize) {
      mapSize = (size_t)limit;
   }
   if (mapSize <= kBiosAreaStart) {
      Log("UUID: mmap #1 of /dev/mem failed: %s\n", strerror(EINVAL));
      close(fd);
      return false;
   }
   void *low = mmap(NULL, mapSize, PROT_READ, MAP_SHARED, fd, 0);
   if (low == MAP_FAILED) {
      Log("UUID: mmap #1 of /dev/mem failed: %s\n", strerror(errno));
      close(fd);
      return false;
   }

   uint16 tableLen = 0;
   uint32 tableAddr = 0;
   uint16 count = 0;
   bool haveEntry = UUIDFindLegacyEntryPoint((const uint8 *)low, mapSize, kBiosAreaStart,
                                             &tableLen, &tableAddr, &count);
   munmap(low, mapSize);
   if (!haveEntry || tableLen == 0) {
      close(fd);
      return false;
   }

   long page = sysconf(_SC_PAGESIZE);
   uint64 base = tableAddr & ~(uint64)(page - 1);
   size_t delta = (size_t)(tableAddr - base);
   size_t len = delta + tableLen;
   if (limit >= 0 && (uint64)tableAddr + tableLen > (uint64)limit) {
      Log("UUID: mmap #2 of /dev/mem failed: %s\n", strerror(EINVAL));
      close(fd);
      return false;
   }
   void *table = mmap(NULL, len, PROT_READ, MAP_SHARED, fd, (off_t)base);
   close(fd);
   if (table == MAP_FAILED) {
      Log("UUID: mmap #2 of /dev/mem failed: %s\n", strerror(errno));
      return false;
   }
   bool found = UUIDSMBIOSSystemUUID((const uint8 *)table + delta, tableLen, count, uuid);
   munmap(table, len);
   return found;
}


/* The system UUID through the kernel's exported copy of the table. */
bool
UUIDFromDmiTables(const std::string &dir, uint8 uuid[UUID_SIZE])
{
   std::vector<uint8> ep;
   std::vector<uint8> table;
   uint32 tableLen;
   uint64 tableAddr;
   uint32 count;

   if (!UUIDReadFile(dir + "/smbios_entry_point", 64, ep) ||
       !UUIDParseEntryPoint(ep.data(), ep.size(), &tableLen, &tableAddr, &count) ||
       !UUIDReadFile(dir + "/DMI", 16 * 1024 * 1024, table)) {
      return false;
   }
   size_t size = MIN((size_t)tableLen, table.size());
   return UUIDSMBIOSSystemUUID(table.data(), size, count, uuid);
}


bool
UUIDFirmwareUUID(std::string &text)
{
   std::string devMem;
   std::string dmiTables;
   bool useDevMem;
   bool useDmiTables;
   {
      std::lock_guard<std::mutex> guard(gSourceLock);
      devMem = gDevMem;
      dmiTables = gDmiTables;
      useDevMem = gUseDevMem;
      useDmiTables = gUseDmiTables;
   }

   uint8 uuid[UUID_SIZE];
   bool found = (useDevMem && UUIDFromDevMem(devMem, uuid)) ||
                (useDmiTables && UUIDFromDmiTables(dmiTables, uuid));
   if (found) {
      text = UUIDText(uuid);
      if (!gLoggedFound.exchange(true)) {
         Log("UUID: SMBIOS UUID is reported as '%s'.\n", text.c_str());
      }
   } else if (!gLoggedMissing.exchange(true)) {
      Log("UUID: SMBIOS UUID could not be located.\n");
   }
   return found;
}


void
UUIDGetHostId(uint32 *id, bool *valid)
{
   std::lock_guard<std::mutex> guard(gHostIdLock);
   if (!gHostIdKnown) {
      long value = gHostIdFunc != nullptr ? gHostIdFunc() : gethostid();
      /* The id is a 32-bit quantity; 64-bit C libraries may sign-extend it. */
      gHostId = (uint32)value;
      gHostIdValid = gHostId != 0 && gHostId != 0xFFFFFFFF && gHostId != 0x007F0100;
      gHostIdKnown = true;
      Log("UUID: %s gethostid routine. Value = %lX.\n",
          gHostIdValid ? "Valid" : "Invalid", (unsigned long)gHostId);
   }
   *id = gHostId;
   *valid = gHostIdValid;
}


/* The host identifier text of a scheme. */
std::string
UUIDHostIdentifier(int scheme)
{
   std::string text;
   if (UUIDFirmwareUUID(text)) {
      return text;
   }

   uint32 hostId;
   bool valid;
   UUIDGetHostId(&hostId, &valid);
   if (scheme < 2 || valid) {
      char buf[16];
      snprintf(buf, sizeof buf, "%08x", hostId);
      return buf;
   }

   uint32 hash;
   uint64 hwId;
   Hostinfo_MachineID(&hash, &hwId);
   uint8 bytes[8];
   size_t n;
   if (hwId != 0) {
      for (int i = 0; i < 8; i++) {
         bytes[i] = (uint8)(hwId >> (8 * i));
      }
      n = 8;
   } else {
      for (int i = 0; i < 4; i++) {
         bytes[i] = (uint8)(hash >> (8 * i));
      }
      n = 4;
   }
   uint8 digest[20];
   UUIDSha1(bytes, n, digest);
   UUIDStamp(digest, UUID_STAMP_RANDOM, 0);
   return UUIDText(digest);
}


char *
UUIDNewString(const std::string &s)
{
   return Util_SafeStrdup(s.c_str());
}


/* SHA-1 over the host identifier, the wall clock and 16 random bytes. */
bool
UUIDRandomDigest(uint8 digest[20])
{
   std::string host = UUIDHostIdentifier(3);
   VmTimeType now;
   Hostinfo_WallClockUS(&now);
   uint8 random[16] = {0};
   bool ok = Random_Crypto(sizeof random, random);

   std::vector<uint8> data(host.begin(), host.end());
   for (int i = 0; i < 8; i++) {
      data.push_back((uint8)((uint64)now >> (8 * i)));
   }
   data.insert(data.end(), random, random + sizeof random);
   UUIDSha1(data.data(), data.size(), digest);
   return ok;
}


char *
UUIDCreateRandomStamped(UUIDStampType type, uint8 kind)
{
   uint8 digest[20];
   /* A random UUID never fails: without kernel randomness the clock still differs. */
   UUIDRandomDigest(digest);
   UUIDStamp(digest, type, kind);
   return UUIDNewString(UUIDText(digest));
}

} // namespace


extern "C" {

void
UUIDSetFirmwareSources(const char *devMem, const char *dmiTables)
{
   std::lock_guard<std::mutex> guard(gSourceLock);
   gUseDevMem = devMem != NULL;
   gDevMem = devMem != NULL ? devMem : "";
   gUseDmiTables = dmiTables != NULL;
   gDmiTables = dmiTables != NULL ? dmiTables : "";
}


void
UUIDResetFirmwareSources(void)
{
   UUIDSetFirmwareSources(kDefaultDevMem, kDefaultDmiTables);
}


void
UUIDSetHostIdFunc(long (*hostId)(void))
{
   std::lock_guard<std::mutex> guard(gHostIdLock);
   gHostIdFunc = hostId;
   gHostIdKnown = false;
}


Bool
UUIDFindLegacyEntryPoint(const uint8 *image, size_t size, size_t start,
                         uint16 *tableLen, uint32 *tableAddr, uint16 *count)
{
   static const uint8 anchor[5] = {0x5F, 0x44, 0x4D, 0x49, 0x5F};

   for (size_t off = start; off + 15 <= size; off += 16) {
      const uint8 *p = image + off;
      if (memcmp(p, anchor, sizeof anchor) != 0) {
         continue;
      }
      uint8 sum = 0;
      for (int i = 0; i < 15; i++) {
         sum += p[i];
      }
      if (sum != 0) {
         continue;
      }
      *tableLen = (uint16)(p[6] | p[7] << 8);
      *tableAddr = (uint32)p[8] | (uint32)p[9] << 8 | (uint32)p[10] << 16 |
                   (uint32)p[11] << 24;
      *count = (uint16)(p[12] | p[13] << 8);
      return TRUE;
   }
   return FALSE;
}


Bool
UUIDParseEntryPoint(const uint8 *ep, size_t size, uint32 *tableLen, uint64 *tableAddr,
                    uint32 *count)
{
   auto checksumOk = [](const uint8 *p, size_t n) {
      uint8 sum = 0;
      for (size_t i = 0; i < n; i++) {
         sum += p[i];
      }
      return sum == 0;
   };

   if (size >= 24 && memcmp(ep, "_SM3_", 5) == 0) {
      size_t len = ep[6];
      if (len < 24 || len > size || !checksumOk(ep, len)) {
         return FALSE;
      }
      *tableLen = (uint32)ep[12] | (uint32)ep[13] << 8 | (uint32)ep[14] << 16 |
                  (uint32)ep[15] << 24;
      uint64 addr = 0;
      for (int i = 0; i < 8; i++) {
         addr |= (uint64)ep[16 + i] << (8 * i);
      }
      *tableAddr = addr;
      *count = 0xFFFFFFFF;
      return TRUE;
   }

   const uint8 *legacy = ep;
   size_t legacySize = size;
   if (size >= 31 && memcmp(ep, "_SM_", 4) == 0) {
      legacy = ep + 16;
      legacySize = size - 16;
   }
   uint16 len16;
   uint32 addr32;
   uint16 count16;
   if (legacySize < 15 ||
       !UUIDFindLegacyEntryPoint(legacy, 15, 0, &len16, &addr32, &count16)) {
      return FALSE;
   }
   *tableLen = len16;
   *tableAddr = addr32;
   *count = count16;
   return TRUE;
}


Bool
UUIDSMBIOSSystemUUID(const uint8 *table, size_t size, uint32 count, uint8 uuid[16])
{
   size_t off = 0;

   for (uint32 n = 0; n < count && off + 4 <= size; n++) {
      uint8 type = table[off];
      uint8 len = table[off + 1];
      if (len < 4 || off + len > size) {
         break;
      }
      if (type == 1 && len >= 24) {
         const uint8 *u = table + off + 8;
         for (int i = 1; i < 16; i++) {
            if (u[i] != u[0]) {
               memcpy(uuid, u, 16);
               return TRUE;
            }
         }
         return FALSE;   // all bytes equal: the firmware left it unset
      }
      if (type == 127) {
         break;          // end-of-table marker
      }
      /* Skip the string set, which ends with two zero bytes. */
      size_t p = off + len;
      while (p + 1 < size && (table[p] != 0 || table[p + 1] != 0)) {
         p++;
      }
      if (p + 1 >= size) {
         break;
      }
      off = p + 2;
   }
   return FALSE;
}


char *
UUID_Create(const char *path, int scheme)
{
   if (scheme < 0 || scheme > UUID_SCHEME_MAX) {
      Warning("%s unknown scheme control value %d\n", "UUID_Create", scheme);
      return NULL;
   }
   if (path == NULL) {
      return NULL;
   }

   std::string host = UUIDHostIdentifier(scheme);
   std::string where = path;
   if (scheme >= 1) {
      char *canon = Util_GetCanonicalPath(path);
      if (canon == NULL) {
         Log("UUID: couldn't get canonical path\n");
      } else {
         where = canon;
         free(canon);
      }
   }

   std::string data = host + where;
   uint8 digest[20];
   UUIDSha1(data.data(), data.size(), digest);
   UUIDStamp(digest, UUID_STAMP_LOCATION, 0);
   std::string text = UUIDText(digest);
   Log("UUID: location-UUID is %s\n", text.c_str());
   return UUIDNewString(text);
}


char *
UUID_CreateRandom(void)
{
   return UUIDCreateRandomStamped(UUID_STAMP_RANDOM, 0);
}


char *
UUID_CreateRandomOfKind(uint8 kind)
{
   return UUIDCreateRandomStamped(UUID_STAMP_RANDOM_KIND, kind);
}


char *
UUID_GetHostUUID(void)
{
   return UUIDNewString(UUIDHostIdentifier(3));
}


Bool
UUID_GenerateRandomHash(uint8 *buffer, size_t size)
{
   if (buffer == NULL || size < 20) {
      return FALSE;
   }
   return UUIDRandomDigest(buffer) ? TRUE : FALSE;
}


Bool
UUID_ConvertToBin(uint8 bin[UUID_SIZE], const char *text)
{
   unsigned v[UUID_SIZE];

   if (text == NULL || bin == NULL) {
      return FALSE;
   }
   int n = sscanf(text, "%x %x %x %x %x %x %x %x-%x %x %x %x %x %x %x %x",
                  &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7],
                  &v[8], &v[9], &v[10], &v[11], &v[12], &v[13], &v[14], &v[15]);
   if (n != UUID_SIZE) {
      return FALSE;
   }
   for (int i = 0; i < UUID_SIZE; i++) {
      if (v[i] > 255) {
         return FALSE;
      }
   }
   for (int i = 0; i < UUID_SIZE; i++) {
      bin[i] = (uint8)v[i];
   }
   return TRUE;
}


char *
UUID_ConvertToText(const uint8 bin[UUID_SIZE])
{
   return UUIDNewString(UUIDText(bin));
}


char *
UUID_ConvertToDashedText(const char *text, char *buffer, size_t size)
{
   uint8 b[UUID_SIZE];

   if (buffer == NULL || size == 0 || !UUID_ConvertToBin(b, text)) {
      return NULL;
   }
   snprintf(buffer, size,
            "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
            b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7],
            b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
   return buffer;
}


char *
UUID_HexString(uint32 value)
{
   char buf[16];
   snprintf(buf, sizeof buf, "%08x", value);
   return Util_SafeStrdup(buf);
}

} // extern "C"
