// Bytes turned into what the VM sends a convert filter: guest modes, scale factors,
// updates, fills and copies of any rectangle, and video frames with random placements,
// formats and data sizes, under a 16-bit leaf that reads back every rectangle it is
// given. ASan watches the frame, the store and the filter's buffers.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "convertFilter.h"
#include "fuzzFrontEnd.h"
#include "log.h"
#include "mks.h"
#include "mksHostOps.h"
#include "mksHostOpsChain.h"
#include "pollDefault.h"
#include "preference.h"
#include "primaryHostOpsImpl.h"
#include "raster.h"
#include "vthread.h"

namespace {

using namespace fuzzfe;

// The 16-bit output under test, set once by Start and kept for the whole process; null if it could
// not be added, and then each input returns at once.
MKSHostOpsBackend *leaf;

// The scaler beside this program in the build tree: <build>/pixops.
void
UseBuildTreeScaler()
{
   // One byte is held back because readlink does not terminate what it writes.
   char exe[4096];
   ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
   if (n > 0) {
      exe[n] = 0;
      std::string dir(exe);
      // Two cuts remove the program name and its folder: "/b/fuzz/prog" becomes "/b/fuzz", then
      // "/b", so libdir is "/b/pixops".
      dir = dir.substr(0, dir.rfind('/'));
      dir = dir.substr(0, dir.rfind('/'));
      Preference_SetFromString(("libdir=" + dir + "/pixops").c_str(), TRUE);
   }
}

void
Start()
{
   StartCore(UseBuildTreeScaler);
   ConvertFilter_Register();
   Mirror *m = NewMirror(MKSHOSTOPS_COLORMAP_OK, 16, 16);
   leaf = MKSHostOps_AddOutput(&m->base, MKSHOSTOPS_KIND_VNC) ? &m->base : nullptr;
}

// Walks from the leaf's node to its parent on each call, so the answer follows the chain as it
// stands. Null means that no filter sits directly above the leaf, and callers then skip their
// operation.
MKSHostOpsBackend *
Filter()
{
   MKSHostOpsChainNode *node = MKSHostOpsChain_FindNode(MKSHostOps_GetChain(), leaf);
   if (node == nullptr || node->parent == nullptr ||
       node->parent->kind != MKSHOSTOPS_KIND_FILTER) {
      return nullptr;
   }
   return PrimaryHostOpsImplChild_Wrapped(node->parent->backend);
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   // The static initializer runs Start once per process. Mode and scale factor are not reset here
   // afterwards, so an input starts from what earlier ones left.
   static bool started = (Start(), true);
   (void)started;
   if (leaf == nullptr) {
      return 0;
   }
   Reader in{data, size};
   std::vector<uint8> frame;
   for (int ops = 0; in.n > 0 && ops < 12; ops++) {
      MKSModeInfo mode;
      // Read again for each operation, since case 0 may have changed the mode that case 3 takes
      // its offset and pitch from.
      MKSHostOps_GetMode(&mode);
      switch (in.U8() % 7) {
      case 0: {
         static const uint32 bpps[] = {8, 16, 32};
         MKSModeInfo m{};
         // Adding 1 after the remainder keeps sizes nonzero: widths are 1 to 700, heights 1 to
         // 500.
         m.width = in.U16() % 700 + 1;
         m.height = in.U16() % 500 + 1;
         m.bpp = bpps[in.U8() % 3];
         m.depth = m.bpp == 32 ? 24 : m.bpp;
         if (MKS_FillInMode(&m, MKS_MODE_BPP_GIVEN)) {
            MKSHostOps_SetMode(&m);
         }
         break;
      }
      case 1: {
         static const double factors[] = {1.0, 0.5, 0.25, 2.0, 1.5, 0.78125, 0.1};
         MKSHostOps_SetScaleFactor(leaf, factors[in.U8() % 7]);
         break;
      }
      case 2:
         MKSHostOps_UpdateRect((int32)in.U32(), (int32)in.U32(), (int32)in.U32(),
                               (int32)in.U32());
         MKSHostOps_FlushUpdates();
         break;
      case 3:
         // Corners are drawn without regard to the current mode, so they may be reversed or lie
         // outside a small screen.
         MKSHostOps_FillRect(FALSE, mode.fbOffset, mode.bytesPerLine, in.U32(), 3,
                             in.U16() % 800, in.U16() % 600, in.U16() % 800, in.U16() % 600);
         break;
      case 4:
         // Calls the filter's own entry points, where case 2 goes through MKSHostOps.
         if (MKSHostOpsBackend *f = Filter()) {
            f->updateRect(f, (int32)in.U32(), (int32)in.U32(), (int32)in.U32(),
                          (int32)in.U32());
            f->flush(f);
         }
         break;
      case 5:
         if (MKSHostOpsBackend *f = Filter()) {
            static const uint32 formats[] = {RASTER_VIDEO_YUY2, RASTER_VIDEO_UYVY,
                                             RASTER_VIDEO_YV12, 0x12345678};
            MKSVideoOverlay o{};
            o.enabled = in.U8() % 4 != 0;
            o.flags = in.U8() & 1;
            o.format = formats[in.U8() % 4];
            o.colorKey = (int32)in.U32();
            // Width is 0 to 80; zero needs both draws to give remainder 0.
            o.width = in.U8() % 80 + (in.U8() % 8 == 0 ? 0 : 1);
            o.height = in.U8() % 60 + 1;
            // The source rectangle may leave the picture: srcX 89 is already past the greatest
            // width, 80.
            o.srcX = in.U8() % 90;
            o.srcY = in.U8() % 70;
            o.srcWidth = in.U8() % 100;
            o.srcHeight = in.U8() % 80;
            // The cast gives negative positions too: 0xFFFF becomes -1.
            o.dstX = (int16)in.U16();
            o.dstY = (int16)in.U16();
            o.dstWidth = in.U8() % 2 ? in.U16() : in.U32();
            o.dstHeight = in.U8() % 2 ? in.U16() : in.U32();
            // The data really held, and the size the descriptor claims.
            frame.assign(in.U16() % 20000, (uint8)in.U8());
            o.dataSize = in.U8() % 4 ? (uint32)frame.size() : in.U32();
            // With 500 bytes held, a claim of 70000 is cut to 500, while a claim of 300 stays and
            // leaves the frame's tail undeclared.
            if (o.dataSize > frame.size()) {
               o.dataSize = (uint32)frame.size();   // the decoder never claims more
            }
            MKSVideoFrame vf = {in.U8() % 34, frame.data(), &o};
            f->videoFlush(f, &vf);
         }
         break;
      case 6:
         if (MKSHostOpsBackend *f = Filter()) {
            f->flush(f);
         }
         break;
      }
   }
   return 0;
}
