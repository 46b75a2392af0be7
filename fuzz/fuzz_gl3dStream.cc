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
#include "gl3dReplay.h"
#include "glBackend.h"
#include "log.h"
#include "preference.h"
#include "vmgl.h"
#include "xvfb.h"

namespace {

// Guest memory: two small regions and the frame buffer (region -2), exactly sized.
std::map<uint32, std::vector<uint8>> gGuest;

void
ResetGuest()
{
   gGuest.clear();
   gGuest[1].assign(64 * 1024, 0x11);
   gGuest[2].assign(4096, 0x22);
   gGuest[0xFFFFFFFEu].assign(256 * 256 * 4, 0);
}

void
Blob(uint32 region, uint32 offset, const uint8 *bytes, uint32 length)
{
   auto it = gGuest.find(region);
   if (it != gGuest.end() && offset <= it->second.size() &&
       length <= it->second.size() - offset) {
      memcpy(it->second.data() + offset, bytes, length);
   }
}

void
Quiet(const char *, va_list)
{
}

XvfbServer *gServer;
Display *gDpy;
Window gParent;
GLHostContext gHost;

bool
SetUp()
{
   Log_RegisterCallbacks(Quiet, Quiet);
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

extern "C" void *
MKSRole_MapGuestMemory(const Svga3dGuestImageRef *guest, uint64 length, int)
{
   auto it = gGuest.find(guest->regionId);
   if (it == gGuest.end() || guest->offset > it->second.size() ||
       length > it->second.size() - guest->offset) {
      return nullptr;
   }
   return it->second.data() + guest->offset;
}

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
