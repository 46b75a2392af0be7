// A VNC viewer's byte stream as the server backend reads it: the stream is cut into
// messages the way the backend receives them (a type byte, then what the length rule
// asks for, in short reads), each whole message decoded. Lengths never exceed what the
// rule allows, and decoding never reads past the message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vncBackend.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   size_t pos = 0;
   std::vector<uint8_t> buf;
   while (pos < size) {
      buf.clear();
      size_t need = 1;
      VNCError err;
      // As the socket delivers: exactly the bytes asked for, until the message is whole.
      while ((err = VNCBackend_MessageLength(buf.data(), buf.size(), &need)) ==
             VNC_IN_PROGRESS) {
         if (need <= buf.size() || need > 4 + 4 * 1024 + 0x100000u + 8) {
            __builtin_trap();
         }
         size_t take = need - buf.size();
         if (take > size - pos) {
            return 0;
         }
         buf.insert(buf.end(), data + pos, data + pos + take);
         pos += take;
      }
      if (err != VNC_SUCCESS) {
         if (err != VNC_DEPRECATED_MESSAGE && err != VNC_UNSUPPORTED_MESSAGE &&
             err != VNC_TOO_MANY_ENCODINGS && err != VNC_TOO_MUCH_CUT_TEXT) {
            __builtin_trap();
         }
         return 0;
      }
      if (need != buf.size()) {
         __builtin_trap();
      }
      // An exact-size copy: any read past the message is caught.
      uint8_t *msg = static_cast<uint8_t *>(malloc(need));
      memcpy(msg, buf.data(), need);
      VNCBackendMessage m;
      VNCBackend_DecodeMessage(msg, need, &m);
      if (m.type == VNC_CLI_SET_ENCODINGS) {
         uint32_t sum = 0;
         for (uint32_t i = 0; i < m.numEncodings; i++) {
            sum += VNC_Get32(m.encodings + 4 * i);
         }
         asm volatile("" : : "r"(sum));
      } else if (m.type == VNC_CLI_CUT_TEXT && m.textLength > 0) {
         volatile char last = m.text[m.textLength - 1];
         (void)last;
      } else if (m.type == VNC_CLI_SET_PIXEL_FORMAT) {
         VNCBackend_PixelFormatAccepted(&m.pixelFormat);
      }
      free(msg);
   }
   return 0;
}
