/*
 * gl3d-replay: runs a guest 3D command stream (tests/gl3d/mkstream.py writes them)
 * through the GL manager on Mesa's software driver under an Xvfb of its own, with the
 * test role's guest memory: regions 1 and 2 of 16 MiB each and the frame buffer, region
 * -2, of 1024 x 768 x 32 bits, which it can write out as a PNG file.
 *
 *   gl3d-replay <stream> [<frame buffer PNG>]
 *
 * ZV_GL3D_LIBGL names another GL library to load (apitrace's GLX wrapper, for a trace);
 * ZV_GL3D_PREFS holds more preference lines, separated by ";" (svga.3d.maxLights=24).
 *
 * Exit status 0 when the stream ran (however many of its records the manager refused),
 * 1 when the stream could not be read, 2 when no X server or GL could be set up.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <X11/Xlib.h>

#include "GLManager.h"
#include "gl3dReplay.h"
#include "imageUtil.h"
#include "preference.h"
#include "vmgl.h"
#include "xvfb.h"
#include "../support/guestRegions.h"

namespace {

const uint32 kFbWidth = 1024, kFbHeight = 768;
using guestregions::Blob;
using guestregions::gGuest;


bool
WritePng(const char *path)
{
   std::vector<uint8> &fb = gGuest[0xFFFFFFFEu];
   ImageInfo image = {};
   image.width = kFbWidth;
   image.height = kFbHeight;
   image.depth = 24;
   image.bpp = 32;
   image.bytesPerLine = kFbWidth * 4;
   image.data = fb.data();
   return ImageUtil_WriteImage(&image, path, IMAGE_FORMAT_PNG);
}

} // namespace


int
main(int argc, char **argv)
{
   if (argc < 2 || argc > 3) {
      fprintf(stderr, "usage: gl3d-replay <stream> [<frame buffer PNG>]\n");
      return 1;
   }
   std::ifstream in(argv[1], std::ios::binary);
   if (!in) {
      fprintf(stderr, "gl3d-replay: cannot read %s\n", argv[1]);
      return 1;
   }
   std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
   std::vector<uint32> stream(bytes.size() / 4);
   memcpy(stream.data(), bytes.data(), stream.size() * 4);
   gGuest[1].assign(16u << 20, 0);
   gGuest[2].assign(16u << 20, 0);
   gGuest[0xFFFFFFFEu].assign(kFbWidth * kFbHeight * 4, 0);

   XvfbServer server;
   if (!server.Start("640x480x24")) {
      fprintf(stderr, "gl3d-replay: Xvfb did not start\n");
      return 2;
   }
   setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
   setenv("LP_NUM_THREADS", "0", 1);
   Preference_DisableUserPreferences();
   Preference_IDontWantPoll();
   Preference_Init();
   const char *libGL = getenv("ZV_GL3D_LIBGL");
   std::string pref = std::string("vmgl.libGL=") + (libGL != nullptr ? libGL : "libGL.so.1");
   Preference_SetFromString(pref.c_str(), TRUE);
   Preference_SetFromString("vmgl.libGLU=libGLU.so.1", TRUE);
   if (const char *prefs = getenv("ZV_GL3D_PREFS")) {
      std::string all(prefs);
      for (size_t at = 0; at <= all.size();) {
         size_t end = all.find(';', at);
         end = end == std::string::npos ? all.size() : end;
         if (end > at) {
            Preference_SetFromString(all.substr(at, end - at).c_str(), TRUE);
         }
         at = end + 1;
      }
   }
   Display *dpy = XOpenDisplay(server.Display().c_str());
   if (dpy == nullptr) {
      return 2;
   }
   XSetErrorHandler(GLBackend_XErrorHandler);
   int screen = DefaultScreen(dpy);
   Window parent = XCreateSimpleWindow(dpy, RootWindow(dpy, screen), 0, 0, 64, 64, 0, 0, 0);
   XMapWindow(dpy, parent);
   XSync(dpy, False);
   GLBackend_SetXConnection(dpy, screen);
   char *error = nullptr;
   GLHostContext host = {};
   if (!VMGL_Load(&error) ||
       GLHostCreateWindow(&host, dpy, parent, screen, TRUE, nullptr, TRUE) == 0) {
      fprintf(stderr, "gl3d-replay: no GL: %s\n", error != nullptr ? error : "");
      return 2;
   }
   GLManager *m = GLManagerCreate(nullptr, &host);
   if (m == nullptr) {
      fprintf(stderr, "gl3d-replay: the GL manager could not be created\n");
      return 2;
   }
   GL3DReplay replay;
   replay.blob = Blob;
   size_t run = replay.Run(m, stream);
   GLManagerDestroy(m);
   GLHost_DestroyWindow(&host);
   printf("gl3d-replay: %zu records run\n", run);
   if (argc == 3 && !WritePng(argv[2])) {
      fprintf(stderr, "gl3d-replay: cannot write %s\n", argv[2]);
      return 1;
   }
   return 0;
}
