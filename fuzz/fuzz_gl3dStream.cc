// Guest 3D command streams are hostile: any stream of records and guest-memory blobs
// must run through the replay decoder and the GL manager on Mesa's software driver
// without a read or write outside what it names. The first input starts an Xvfb of the
// fuzzer's own; each input runs on a fresh manager.
#include <stdlib.h>
#include <string.h>

#include <map>
#include <vector>

#include <X11/Xlib.h>

#include "GLManager.h"
#include "fuzzQuiet.h"
#include "gl3dReplay.h"
#include "glBackend.h"
#include "log.h"
#include "preference.h"
#include "vmgl.h"
#include "xvfb.h"
#include "../tests/support/guestRegions.h"

namespace {

// Guest memory: two small regions and the frame buffer (region -2), exactly sized.
using guestregions::Blob;
using guestregions::gGuest;

void
ResetGuest()
{
   gGuest.clear();
   gGuest[1].assign(64 * 1024, 0x11);
   gGuest[2].assign(4096, 0x22);
   gGuest[0xFFFFFFFEu].assign(256 * 256 * 4, 0);
}


/*
 * The run's memory stays within the fuzzer's limit: a surface definition asking for more
 * than 16 MiB of images in all (counted at 16 bytes a texel, the widest format) gets the
 * invalid format, which the manager refuses as it would any bad size. Every other word
 * reaches the manager as the input has it.
 */
void
BoundSurfaces(std::vector<uint32> &stream)
{
   size_t at = 0;
   while (at + 2 <= stream.size()) {
      uint32 slot = stream[at], count = stream[at + 1];
      if (count > stream.size() - at - 2) {
         break;
      }
      uint32 *w = stream.data() + at + 2;
      if (slot == 2 && count >= 9) {
         uint64 texels = 0;
         for (uint32 i = 9; i + 3 <= count; i += 3) {
            bool huge = w[i] > (1u << 20) || w[i + 1] > (1u << 20) || w[i + 2] > (1u << 20);
            texels += huge ? (1ull << 40) : (uint64)w[i] * w[i + 1] * w[i + 2];
         }
         if (texels > (1u << 20)) {
            w[2] = 0;
         }
      }
      at += 2 + count;
   }
}


XvfbServer *gServer;
Display *gDpy;
Window gParent;
GLHostContext gHost;

bool
SetUp()
{
   FuzzQuietLog();
   gServer = new XvfbServer();
   atexit([] { gServer->Stop(); });
   if (!gServer->Start("640x480x24")) {
      return false;
   }
   setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
   setenv("LP_NUM_THREADS", "0", 1);
   setenv("DISPLAY", gServer->Display().c_str(), 1);
   Preference_SetFromString("vmgl.libGL=libGL.so.1", TRUE);
   Preference_SetFromString("vmgl.libGLU=libGLU.so.1", TRUE);
   gDpy = XOpenDisplay(gServer->Display().c_str());
   if (gDpy == nullptr) {
      return false;
   }
   XSetErrorHandler(GLBackend_XErrorHandler);
   int screen = DefaultScreen(gDpy);
   gParent = XCreateSimpleWindow(gDpy, RootWindow(gDpy, screen), 0, 0, 320, 240, 0, 0, 0);
   XMapWindow(gDpy, gParent);
   XSync(gDpy, False);
   GLBackend_SetXConnection(gDpy, screen);
   char *error = nullptr;
   if (!VMGL_Load(&error)) {
      return false;
   }
   return GLHostCreateWindow(&gHost, gDpy, gParent, screen, TRUE, nullptr, TRUE) != 0;
}

} // namespace


extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static bool ready = SetUp();
   if (!ready) {
      abort(); // no server or no GL: the run proves nothing
   }
   std::vector<uint32> stream(size / 4);
   if (!stream.empty()) {
      memcpy(stream.data(), data, stream.size() * 4);
   }
   BoundSurfaces(stream);
   ResetGuest();
   GLManager *m = GLManagerCreate(nullptr, &gHost);
   if (m == nullptr) {
      abort();
   }
   GL3DReplay replay;
   replay.blob = Blob;
   replay.Run(m, stream);
   GLManagerDestroy(m);
   return 0;
}
