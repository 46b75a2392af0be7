// The VM-database pipe reader gets its bytes from the peer process: any bytes, fed in
// pieces of any size, must keep every read inside the buffer and every string inside
// its destination, and a malformed record must end in an error, not a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vmdb.h"
#include "vmdbPipeBuf.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size < 2) {
      return 0;
   }
   // The first byte picks the piece size and the destination size.
   size_t piece = 1 + data[0] % 64;
   size_t destSize = 1 + data[0] / 4;
   data++;
   size--;

   VmdbPipeBuf *buf = VmdbPipeBuf_New();
   if (buf == nullptr) {
      return 0;
   }
   size_t off = 0;
   bool broken = false;
   int turn = 0;
   while (off < size && !broken) {
      size_t n = size - off < piece ? size - off : piece;
      int r = VmdbPipeBuf_AppendRead(buf, data + off, n);
      off += n;
      if (r < 0) {
         break;
      }
      // Read strings while a complete message is buffered, as the pipe does.
      while (r == 0) {
         char *dest = static_cast<char *>(malloc(destSize));
         int res;
         if (turn++ % 2 == 0) {
            res = VmdbPipeBuf_ReadStr(buf, dest, destSize);
            if (res == VMDB_E_BUFFER_TOO_SMALL) {
               char *s = nullptr;
               res = VmdbPipeBuf_AllocReadStr(buf, nullptr, &s);
               free(s);
            } else if (res >= 0 && strlen(dest) >= destSize) {
               abort();
            }
         } else {
            char *s = nullptr;
            res = VmdbPipeBuf_AllocReadStr(buf, nullptr, &s);
            free(s);
         }
         free(dest);
         if (res < 0) {
            broken = true;
            break;
         }
         if (res == 1) {
            break;   // no further complete message: read more
         }
         if (VmdbPipeBuf_Size(buf) > size + 1) {
            abort();   // a reader never makes bytes up
         }
      }
   }
   VmdbPipeBuf_Free(buf);
   return 0;
}
