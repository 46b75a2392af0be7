// The host-text receive path fed random sequences of INCR announcements, data chunks
// and new requests: nothing is written past the receive buffer, and no forwarded text
// is longer than the cap or left unterminated.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "mksClipboard.h"

namespace {

void
Check(const char *text, uint32 length)
{
   if (length > MKS_CLIPBOARD_MAX_TEXT || text[length] != '\0') {
      abort();
   }
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   MKSClipboard_SetSendHook(Check);
   MKSClipboardRecv *r = MKSClipboard_Recv();
   uint64 now = 0;
   size_t pos = 0;
   while (pos < size) {
      uint8_t op = data[pos++];
      now += 1 + (op >> 4) * 100000;
      switch (op & 3) {
      case 0:
         MKSClipboard_OnPropertyData(TRUE, nullptr, 0, now);
         break;
      case 1: {
         // A chunk whose length the input gives, scaled up so that caps are reached.
         size_t want = pos + 1 < size ? ((size_t)data[pos] << 8 | data[pos + 1]) : 0;
         pos += 2;
         want = want * 4 % 70000;
         std::vector<char> chunk(want);
         for (size_t i = 0; i < want; i++) {
            chunk[i] = pos < size ? (char)data[pos + i % (size - pos)] : 'x';
         }
         MKSClipboard_OnPropertyData(FALSE, chunk.data(), chunk.size(), now);
         break;
      }
      case 2:
         if (MKSClipboard_BeginRequest(now)) {
            r->pending = TRUE;
         }
         break;
      default:
         MKSX_SendHostText("", 0);
         break;
      }
      if (r->received < 0 || r->received > MKS_CLIPBOARD_MAX_TEXT + 1) {
         abort();
      }
   }
   r->pending = FALSE;
   MKSClipboard_BeginRequest(now + 2000000);
   return 0;
}
