// Client messages into the VNC encoder: any bytes parse into messages or end with an
// error code; SetEncodings lists change the capabilities, and an update pumped after
// each message stays well formed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vncEncode.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   MKSModeInfo m = {};
   m.width = 48;
   m.height = 32;
   m.depth = 16;
   m.bpp = 16;
   m.bytesPerLine = 96;
   m.kind = MKS_MODE_KIND_TRUECOLOR;
   std::vector<uint8_t> fb(96 * 32);
   for (size_t i = 0; i < fb.size(); i++) {
      fb[i] = uint8_t(i * 31 + (i >> 7));
   }
   VNCEncoder *e;
   if (VNCEncode_Create(&e, "fuzz", [](void *, void *b, size_t) { free(b); }, nullptr) !=
       VNC_SUCCESS) {
      return 0;
   }
   VNCEncode_SetMode(e, &m, FALSE);
   VNCSharedFBInfo info = {fb.data(), uint32(fb.size()), 0, 7, 0};
   VNCEncode_SetSharedFBInfo(e, &info);
   size_t pos = 0;
   for (int guard = 0; guard < 10000 && pos < size; guard++) {
      size_t used = 0;
      VNCClientMessage msg;
      VNCError r = VNCEncode_ParseClientMessage(e, data + pos, size - pos, &used, &msg);
      if (r != VNC_SUCCESS) {
         break;
      }
      pos += used;
      if (msg.type == VNC_CLI_UPDATE_REQUEST) {
         VNCEncode_UpdateRect(e, VNC_XY(msg.x, msg.y), VNC_XY(msg.width, msg.height));
         VNCEncode_PumpUpdates(e, VNC_XY(msg.x, msg.y), VNC_XY(msg.width, msg.height),
                               msg.incremental ? 0 : 2, nullptr, nullptr);
      } else if (msg.type == VNC_CLI_POINTER_EVENT) {
         VNCEncode_CopyRect(e, msg.px % 48, msg.py % 32, 3, VNC_XY(msg.buttons % 40, 0),
                            VNC_XY(8, 8));
      }
   }
   VNCEncode_Destroy(e);
   return 0;
}
