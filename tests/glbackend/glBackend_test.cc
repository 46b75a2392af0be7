// The GL host windows, the GL chain with its video overlays and the GL primary on
// Mesa's software driver under an Xvfb of this program's own. Pictures of the chain
// window (ImageMagick's import) and its screenshots are compared with python's.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "glBackend.h"
#include "harness.h"
#include "mksHostOps.h"
#include "preference.h"
#include "xvfb.h"

// Mesa's indirect GLX reads a number at the very end of a reply buffer; the sanitizer's
// strtol check then looks one byte past it. Only that library's calls are excused.
extern "C" const char *
__asan_default_options()
{
   // ZV_ASAN_SUPP has to be a string literal, since it is joined to the option name at compile
   // time. The sanitizer's runtime calls this function while it starts, before main and before the
   // globals below are constructed, so it must not use any of them.
   return "suppressions=" ZV_ASAN_SUPP;
}

namespace {

// Null until the first suite has set up, and so also the mark that the set-up has been done.
XvfbServer *gServer;
Display *gDpy;
Window gParent;
std::string gDir;

std::string
Oracle()
{
   // Only the start of a command line: callers append a subcommand such as pattern, compare or
   // cursor with its arguments, beginning with a space.
   return std::string("/usr/bin/python3 ") + ZV_GLORACLE;
}

int
Shell(const std::string &cmd)
{
   int rc = system(cmd.c_str());
   // A command ended by a signal gives -1, so a comparison with 0 catches a crash as well as a
   // failing exit status.
   return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string
Path(const std::string &name)
{
   return gDir + "/" + name;
}

bool
Snap(Window w, const std::string &png)
{
   // The picture is taken by another process over its own connection, so the requests queued on
   // this one must have been carried out by the server first.
   XSync(gDpy, False);
   char id[32];
   snprintf(id, sizeof id, "0x%lx", (unsigned long)w);
   return Shell("import -display " + gServer->Display() + " -window " + id + " " + png) == 0;
}

std::vector<uint8_t>
ReadFile(const std::string &path)
{
   // A file that cannot be opened gives an empty vector, not an error; callers rely on the check
   // of the command that wrote it.
   std::ifstream f(path, std::ios::binary);
   return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

void
WriteFile(const std::string &path, const void *data, size_t n)
{
   // The assertions below return from this helper only. The calling test is marked as failed but
   // runs on.
   FILE *f = fopen(path.c_str(), "wb");
   ASSERT_NE(f, nullptr);
   ASSERT_EQ(fwrite(data, 1, n, f), n);
   fclose(f);
}

// Screenshots as the manager would receive them.
std::vector<uint8_t> gShot;
// gShotWanted is a one-time request: a test sets it, the sink's first callback reports it and the
// second clears it once the picture is here. One request therefore yields one screenshot.
uint32 gShotW, gShotH;
bool gShotWanted;
const GLBackendShotSink kSink = {
   [] { return (Bool)gShotWanted; },
   [](const MKSHostOpsFrame *image) {
      // The copy keeps the rows as delivered, padding included, because the length is taken from
      // bytesPerLine and not from the width.
      gShot.assign(image->pixels, image->pixels + image->bytesPerLine * image->height);
      gShotW = image->width;
      gShotH = image->height;
      // The pixel buffer belongs to the sink once it is delivered, so it is freed here, after the
      // copy above.
      free(image->pixels);
      gShotWanted = false;
   },
};

// The screenshot as a 32-bit BGRX frame, for the same comparison as the window.
void
WriteShotAsFrame(const std::string &path)
{
   // The vector starts zeroed, so the fourth byte of each pixel stays 0.
   std::vector<uint8_t> out(gShotW * gShotH * 4);
   for (size_t i = 0; i < (size_t)gShotW * gShotH; i++) {
      // Pixel i moves from byte 3i to byte 4i, which takes the rows to be tightly packed. At a
      // width of 1024 a row is 3072 bytes, already a multiple of four, so rounding rows up to
      // whole words adds no padding.
      memcpy(&out[i * 4], &gShot[i * 3], 3);
   }
   WriteFile(path, out.data(), out.size());
}

// Each suite below is an alias of this class. They share one X server, one display connection and
// one parent window, while the preferences and the power-on are repeated for each test.
class GLFixture : public Powered {
public:
   static void SetUpTestSuite()
   {
      Powered::SetUpTestSuite();
      // googletest calls this once per suite name, and the aliases give several names to one
      // class. Without this check a later suite would start a second server and lose the first
      // connection.
      if (gServer != nullptr) {
         return;
      }
      // This must be a writable array, because mkdtemp replaces the X characters in place.
      char tmpl[] = "/tmp/zvglbackendXXXXXX";
      gDir = mkdtemp(tmpl);
      gServer = new XvfbServer();
      // The pictures and the server go with the process; the display stays open (below).
      atexit([] {
         // gDir was constructed before this handler was registered. Exit work runs in reverse
         // order, so the string still exists here.
         Shell("rm -rf " + gDir);
         gServer->Stop();
      });
      // Servers commonly refuse indirect GLX contexts unless +iglx is given; the test of indirect
      // rendering needs a server that accepts them.
      ASSERT_TRUE(gServer->Start("1280x1024x24", {"+iglx"}));
      // The environment is set before a GL library is loaded, because the driver is chosen from it
      // at that time.
      setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
      // The default display has to be this server too: the GL primary opens it by itself when it
      // has been given no connection.
      setenv("DISPLAY", gServer->Display().c_str(), 1);
      Preference_SetFromString("vmgl.libGL=libGL.so.1", TRUE);
      Preference_SetFromString("vmgl.libGLU=libGLU.so.1", TRUE);
      gDpy = XOpenDisplay(gServer->Display().c_str());
      ASSERT_NE(gDpy, nullptr);
      // Xlib's default handler ends the process on a protocol error, and CreateMakeCurrentDestroy
      // provokes such errors on purpose.
      XSetErrorHandler(GLBackend_XErrorHandler);
      int screen = DefaultScreen(gDpy);
      // The size equals the largest mode used below, 1024 x 768, so a console window placed inside
      // it is not clipped.
      gParent = XCreateSimpleWindow(gDpy, RootWindow(gDpy, screen), 0, 0, 1024, 768, 0, 0, 0);
      XMapWindow(gDpy, gParent);
      XSync(gDpy, False);
      GLBackend_SetXConnection(gDpy, screen);
      GLBackend_SetShotSink(&kSink);
   }

   // The host's GL stays loaded with the display open to the end of the process:
   // closing the display after unloading GL would run the unloaded library's hooks.
   static void TearDownTestSuite() {}

   // Preferences are process-wide and outlive a test, so the ones that matter to the chain are set
   // again each time, ahead of the base class's set-up.
   void SetUp() override
   {
      Preference_SetFromString("mks.glConsole=TRUE", TRUE);
      // The VM's setting that keeps the host's pointer from showing the guest's cursor:
      // the chain draws it itself, ungrabbed as well.
      Preference_SetFromString("mks.noHostCursor=TRUE", TRUE);
      Powered::SetUp();
      PinDriver();
   }

   // Each power-off unloads GL; the driver's libraries are kept mapped so that the leak
   // checker can still name them at exit.
   static void PinDriver()
   {
      // Static, so the work is done in the first test of the process and later calls return at
      // once.
      static bool done;
      if (done) {
         return;
      }
      done = true;
      GLHostContext tmp = {};
      // Creating a window brings the GL libraries and the driver into the process. Only then does
      // the list of mappings read below contain them.
      GLHostCreateWindow(&tmp, gDpy, gParent, DefaultScreen(gDpy), FALSE, nullptr, FALSE);
      GLHost_DestroyWindow(&tmp);
      std::ifstream maps("/proc/self/maps");
      std::string line;
      while (std::getline(maps, line)) {
         // In a line of the maps file the path begins at the first slash; anonymous mappings have
         // none and are skipped. A library has a line for each of its segments, so it may be
         // opened several times, which does no harm.
         size_t at = line.find('/');
         if (at != std::string::npos && line.find(".so", at) != std::string::npos) {
            // RTLD_NOLOAD keeps this from bringing in anything new: it only finds what is already
            // loaded. RTLD_NODELETE then marks that library to stay mapped through later dlclose
            // calls. The handle is not needed afterwards.
            dlopen(line.substr(at).c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
         }
      }
   }

   // The chain as the front end adds it, over a mode of the given format.
   MKSHostOpsBackend *AddConsole(uint32 w, uint32 h, uint32 depth, uint32 bpp,
                                 Window *child)
   {
      // The mode is set before the console is added, so that the chain is built for it. The result
      // can be null, which callers check before using it.
      MKSModeInfo m{};
      m.width = w;
      m.height = h;
      m.depth = depth;
      m.bpp = bpp;
      MKS_FillInMode(&m, MKS_MODE_DEPTH_GIVEN | MKS_MODE_BPP_GIVEN);
      MKSHostOps_SetMode(&m);
      // Stays 0 if no window is made, so the caller's child is set in either case.
      uint32 win = 0;
      MKSHostOpsBackend *b = MKSHostOps_AddLocalConsole((uint32)gParent, &win);
      *child = win;
      return b;
   }

   // Fills the visible frame from a python-made file; answers the frame bytes.
   std::vector<uint8_t> Fill(int seed)
   {
      // This only changes the frame buffer's memory. To get it on the screen the caller must still
      // report a rectangle with MKSHostOps_UpdateRect and flush. The returned bytes are what the
      // window is later compared with.
      MKSModeInfo m;
      MKSHostOps_GetMode(&m);
      std::string raw = Path("pattern" + std::to_string(seed) + ".raw");
      // An EXPECT and not an ASSERT, because googletest's fatal assertions can only be used in
      // functions returning void.
      EXPECT_EQ(Shell(Oracle() + " pattern " + raw + " " + std::to_string(m.width) + " " +
                    std::to_string(m.height) + " " + std::to_string(m.bytesPerLine) + " " +
                    std::to_string(seed)), 0);
      std::vector<uint8_t> data = ReadFile(raw);
      Put(data);
      return data;
   }

   void Put(const std::vector<uint8_t> &data)
   {
      MKSModeInfo m;
      MKSHostOps_GetMode(&m);
      MKSHostOpsBackingStore store;
      MKSHostOps_GetServerInfo(&store);
      ASSERT_NE(store.base, nullptr);
      // The visible frame may begin at an offset within the store, so the offset counts towards
      // the space needed. Without this check an oversized frame would be written past the end of
      // the mapping.
      ASSERT_LE(m.fbOffset + data.size(), store.size);
      memcpy(store.base + m.fbOffset, data.data(), data.size());
   }

   // The window against python's conversion of the frame bytes.
   void ExpectPicture(Window w, const std::vector<uint8_t> &frame, const std::string &tag)
   {
      // The frame is described to python by the current mode, so this must be called before
      // another mode is set. The tag names the files and must differ between pictures that are
      // still needed, as the screenshot comparison reads the window's PNG again.
      MKSModeInfo m;
      MKSHostOps_GetMode(&m);
      std::string raw = Path(tag + ".raw"), png = Path(tag + ".png");
      WriteFile(raw, frame.data(), frame.size());
      ASSERT_TRUE(Snap(w, png));
      EXPECT_EQ(Shell(Oracle() + " compare " + raw + " " + std::to_string(m.depth) + " " +
                    std::to_string(m.bpp) + " " + std::to_string(m.bytesPerLine) + " " +
                    std::to_string(m.width) + " " + std::to_string(m.height) + " " + png),
                0)
         << tag;
   }
};

/* ---- host windows ---- */

using GLHostWindows = GLFixture;

TEST_F(GLHostWindows, CreateMakeCurrentDestroy)
{
   GLHostContext rec = {};
   int screen = DefaultScreen(gDpy);
   // A left-over X error of earlier drawing does not fail the next creation.
   XMapWindow(gDpy, (Window)0x7fffff0);
   // X requests are asynchronous; the round trip makes the error arrive now, so that it is really
   // left over when the window is created.
   XSync(gDpy, False);
   ASSERT_NE(*MKSX_LastErrorCode(), 0);
   Window w = GLHostCreateWindow(&rec, gDpy, gParent, screen, TRUE, nullptr, TRUE);
   ASSERT_NE(w, 0u);
   EXPECT_EQ(rec.window, w);
   EXPECT_NE(rec.colormap, 0u);
   EXPECT_EQ(rec.display, gDpy);
   EXPECT_EQ(VMGL_glXGetCurrentContext(), rec.context);
   // False means here that no switch took place, as the creation above already left this context
   // current.
   EXPECT_FALSE(GLHost_MakeHostCurrent(&rec)) << "already current";
   EXPECT_EQ(VMGL_glXGetCurrentContext(), rec.context);

   // A manager context shares with the record and can be made current on its window.
   GLManagerContext mc = {};
   ASSERT_TRUE(GLHostCreateContext(&rec, &mc));
   EXPECT_TRUE(harness::Logged("GLHostCreateContext: Rendering is direct."));
   // From here the manager's context is current in place of the host's, on the same window.
   EXPECT_TRUE(GLHost_MakeContextCurrent(&rec, &mc));
   EXPECT_EQ(VMGL_glXGetCurrentContext(), mc.context);
   EXPECT_FALSE(GLHost_DestroyContext(&rec, &mc));
   EXPECT_EQ(mc.context, nullptr);
   EXPECT_FALSE(GLHost_MakeContextCurrent(&rec, &mc)) << "no such context";

   // True this time, unlike the first call: the host's context lost its place to the manager's
   // above, so a real switch is made.
   EXPECT_TRUE(GLHost_MakeHostCurrent(&rec));
   GLHost_DestroyWindow(&rec);
   EXPECT_EQ(VMGL_glXGetCurrentContext(), nullptr);
   GLHostContext empty = {};
   // Comparing the bytes covers the whole record, so a field left behind by the destruction would
   // show up even if it is not named here.
   EXPECT_EQ(memcmp(&rec, &empty, sizeof rec), 0);
   XWindowAttributes wa;
   *MKSX_LastErrorCode() = 0;
   // The window's ID was saved in w, since the record has just been cleared. Asking for a
   // destroyed window makes the server answer BadWindow.
   XGetWindowAttributes(gDpy, w, &wa);
   XSync(gDpy, False);
   EXPECT_EQ(*MKSX_LastErrorCode(), BadWindow) << "the window is gone";
}

TEST_F(GLHostWindows, IndirectRenderingFailsAndTheFrontEndFallsBack)
{
   // GL looks at this variable when it first sets up a display. The shared connection has already
   // been set up as direct, so a new one has to be opened after the variable is set.
   setenv("LIBGL_ALWAYS_INDIRECT", "1", 1);
   Display *indirect = XOpenDisplay(gServer->Display().c_str());
   ASSERT_NE(indirect, nullptr);
   // The console below takes its connection from the backend, so it must be pointed at the
   // indirect one as well.
   GLBackend_SetXConnection(indirect, DefaultScreen(indirect));
   GLHostContext rec = {};
   Window w = GLHostCreateWindow(&rec, indirect, DefaultRootWindow(indirect),
                                 DefaultScreen(indirect), FALSE, nullptr, FALSE);
   EXPECT_EQ(w, 0u);
   EXPECT_TRUE(harness::Logged("Direct rendering is not available."));
   GLHostContext empty = {};
   EXPECT_EQ(memcmp(&rec, &empty, sizeof rec), 0) << "a failed record is left empty";

   // The console falls back: no GL chain, the OpenGL console switched off.
   harness::ClearLines();
   Window child = 0;
   MKSHostOpsBackend *b = AddConsole(640, 480, 24, 32, &child);
   EXPECT_FALSE(MKSHostOps_IsGLLocalConsole());
   EXPECT_TRUE(harness::Logged("Direct rendering is not available."));
   // Falling back can still produce a console without GL; if it did, it must be removed before the
   // next test adds its own.
   if (b != nullptr) {
      MKSHostOps_RemoveBackend(b);
   }
   // Both the connection and the environment are shared by the whole process. Left as they are,
   // later tests would run into the same refusal.
   GLBackend_SetXConnection(gDpy, DefaultScreen(gDpy));
   unsetenv("LIBGL_ALWAYS_INDIRECT");
   // This connection stays open for the same reason as the main one.
}

/* ---- the chain against the frame ---- */

using GLChainFrame = GLFixture;

TEST_F(GLChainFrame, EveryDepthShowsTheFrameAndItsScreenshot)
{
   struct Case {
      uint32 depth, bpp;
   } cases[] = {{24, 32}, {24, 24}, {16, 16}, {15, 16}};
   for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << "depth " << c.depth << " bpp " << c.bpp);
      Window child = 0;
      MKSHostOpsBackend *b = AddConsole(1024, 768, c.depth, c.bpp, &child);
      ASSERT_NE(b, nullptr);
      ASSERT_TRUE(MKSHostOps_IsGLLocalConsole());
      // The seed is different for each format, 2432, 2424, 1616 and 1516, so the pattern files do
      // not overwrite each other.
      std::vector<uint8_t> frame = Fill((int)(c.depth * 100 + c.bpp));
      // Requested before the update, because the sink is asked while the frame is being drawn.
      gShotWanted = true;
      MKSHostOps_UpdateRect(0, 0, 1024, 768);
      MKSHostOps_FlushUpdates();
      std::string tag = "frame" + std::to_string(c.depth) + "_" + std::to_string(c.bpp);
      ExpectPicture(child, frame, tag);

      ASSERT_FALSE(gShotWanted) << "the screenshot was taken";
      ASSERT_EQ(gShotW, 1024u);
      ASSERT_EQ(gShotH, 768u);
      std::string shot = Path(tag + "-shot.raw"), png = Path(tag + "-shot.png");
      WriteShotAsFrame(shot);
      // The screenshot is compared like a 32-bit frame: against the window picture.
      std::string win = Path(tag + ".png");
      // The stride is 1024 * 4 = 4096 bytes whatever the case's own format, since the screenshot
      // has been widened to 32 bits. The window's picture has just been checked against the frame,
      // so this ties the screenshot to the frame too.
      EXPECT_EQ(Shell(Oracle() + " compare " + shot + " 24 32 4096 1024 768 " + win), 0);
      // The next case sets another mode, so this chain has to be gone by then.
      ASSERT_TRUE(MKSHostOps_RemoveBackend(b));
   }
}

TEST_F(GLChainFrame, OnlyTheDirtyBoxIsUploaded)
{
   // Straight from the frame buffer, and through a pixel-unpack buffer object.
   for (bool pbo : {false, true}) {
      SCOPED_TRACE(pbo ? "buffer object" : "direct");
      // The choice is made before the chain is created, so each pass builds its chain with the
      // setting in place.
      Preference_SetFromString(pbo ? "mks.gl.usePixelbufferObject=TRUE"
                                   : "mks.gl.usePixelbufferObject=FALSE", TRUE);
      Window child = 0;
      MKSHostOpsBackend *b = AddConsole(1024, 768, 24, 32, &child);
      ASSERT_NE(b, nullptr);
      std::vector<uint8_t> first = Fill(1);
      MKSHostOps_UpdateRect(0, 0, 1024, 768);
      MKSHostOps_FlushUpdates();
      // The whole frame changes, but only a 64 x 64 box is reported.
      std::vector<uint8_t> second = first;
      // XOR with a non-zero constant changes each byte, so a pixel uploaded from outside the
      // reported box cannot match the old frame by chance.
      for (auto &v : second) {
         v ^= 0xA5;
      }
      Put(second);
      // The arguments are left, top, right and bottom, the last two exclusive: 364 - 300 and 264 -
      // 200 both give 64.
      MKSHostOps_UpdateRect(300, 200, 364, 264);
      MKSHostOps_FlushUpdates();
      std::vector<uint8_t> expect = first;
      for (int y = 200; y < 264; y++) {
         // A row is 1024 * 4 = 4096 bytes, so the first copied byte is 200 * 4096 + 300 * 4 =
         // 820400, and each row replaces 256 bytes.
         memcpy(&expect[y * 4096 + 300 * 4], &second[y * 4096 + 300 * 4], 64 * 4);
      }
      ExpectPicture(child, expect, pbo ? "dirtybox-pbo" : "dirtybox");
      ASSERT_TRUE(MKSHostOps_RemoveBackend(b));
   }
   // The preference would otherwise stay on for the tests that follow.
   Preference_SetFromString("mks.gl.usePixelbufferObject=FALSE", TRUE);
}

TEST_F(GLChainFrame, CursorsOffTheTopLeftCorner)
{
   Window child = 0;
   MKSHostOpsBackend *b = AddConsole(1024, 768, 24, 32, &child);
   ASSERT_NE(b, nullptr);
   std::vector<uint8_t> frame = Fill(7);
   MKSHostOps_UpdateRect(0, 0, 1024, 768);
   MKSHostOps_FlushUpdates();

   const uint32 cw = 32, ch = 24;
   // A fixed seed gives the same cursors on each run, so a failure can be repeated.
   std::mt19937 rng(5);
   // One word per pixel: the first 32 * 24 = 768 words are the AND mask, the next 768 the XOR
   // mask.
   std::vector<uint32> masks(cw * ch * 2);
   for (auto &v : masks) {
      v = rng() & 0xFFFFFF;
   }
   // Some all-ones AND pixels with an empty XOR: the frame shows through there.
   for (uint32 i = 0; i < cw * ch; i += 3) {
      // The screen pixel is ANDed with ones and then XORed with zero, which leaves it as it was.
      // Every third pixel is treated so, 256 of the 768.
      masks[i] = 0xFFFFFF;
      masks[cw * ch + i] = 0;
   }
   // Premultiplied: no colour component above the alpha.
   std::vector<uint32> alpha(cw * ch);
   for (auto &v : alpha) {
      uint32 a = rng() & 0xFF;
      v = a << 24;
      for (int shift = 0; shift < 24; shift += 8) {
         // Each component lies between 0 and the alpha, so with an alpha of 100 it is at most 100.
         // An alpha of 0 gives a pixel of all zeros, which is fully transparent.
         v |= (a != 0 ? rng() % (a + 1) : 0) << shift;
      }
   }
   // At -10,-7 only the lower right 22 x 17 pixels of the 32 x 24 cursor are in the window, at
   // -5,-11 only 27 x 13. The third case lies wholly inside and serves as the plain one.
   struct Case {
      const char *kind;
      int32 x, y;
   } cases[] = {{"mono", -10, -7}, {"alpha", -5, -11}, {"mono", 500, 300}};
   for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << c.kind << " at " << c.x << "," << c.y);
      SVGACursorData cur = {};
      cur.width = cw;
      cur.height = ch;
      std::string file = Path(std::string("cursor-") + c.kind + ".raw");
      if (strcmp(c.kind, "mono") == 0) {
         cur.type = SVGA_CURSOR_TYPE_COLOR;
         cur.u.color.depth = 24;
         cur.u.color.bpp = 32;
         // Both pointers lead into the vector above, which is not changed again and outlives the
         // loop, so they stay valid however long the chain keeps them.
         cur.u.color.andMask = reinterpret_cast<const uint8 *>(masks.data());
         cur.u.color.xorMask = reinterpret_cast<const uint8 *>(masks.data() + cw * ch);
         WriteFile(file, masks.data(), masks.size() * 4);
      } else {
         cur.type = SVGA_CURSOR_TYPE_ALPHA;
         cur.u.alpha.image = alpha.data();
         WriteFile(file, alpha.data(), alpha.size() * 4);
      }
      MKSHostOps_DefineCursor(&cur);
      // No update or flush follows: showing the cursor must by itself bring it into the window.
      MKSHostOps_ShowCursor(c.x, c.y);
      std::string raw = Path("cursorframe.raw"), png = Path("cursor.png");
      WriteFile(raw, frame.data(), frame.size());
      ASSERT_TRUE(Snap(child, png));
      EXPECT_EQ(Shell(Oracle() + " cursor " + raw + " 1024 768 " + c.kind + " " + file + " " +
                    std::to_string(cw) + " " + std::to_string(ch) + " " +
                    std::to_string(c.x) + " " + std::to_string(c.y) + " " + png),
                0);
      // The next case must start from the bare frame, which is what python draws its cursor on.
      MKSHostOps_HideCursor();
   }
   ASSERT_TRUE(MKSHostOps_RemoveBackend(b));
}

// Texture sizes and zoom, with the host's extensions cut down where a case needs it.
class ExtensionsHidden {
public:
   // The names are cut out of a private copy of the extension string, which then stands in for the
   // host's until the destructor puts everything back. It must exist before the chain is created,
   // as the chain chooses its texture target from this information.
   explicit ExtensionsHidden(std::vector<std::string> names)
   {
      // The identity is read with a context current.
      GLHostContext tmp = {};
      // An EXPECT, since a fatal assertion cannot return from a constructor.
      EXPECT_NE(GLHostCreateWindow(&tmp, gDpy, gParent, DefaultScreen(gDpy), FALSE, nullptr,
                                   FALSE), 0u);
      VMGL_UpdateConnection();
      GLHost_DestroyWindow(&tmp);
      saved_ = VMGL_Info.extensionString;
      memcpy(savedState_, VMGL_Info.extensionState, sizeof savedState_);
      // With a space at both ends the first and last names are delimited like the others. The
      // search then matches whole names only, so a name that is the beginning of a longer one does
      // not cut into it.
      std::string s = std::string(" ") + saved_ + " ";
      for (const auto &n : names) {
         size_t at;
         while ((at = s.find(" " + n + " ")) != std::string::npos) {
            // Removes the leading space and the name but leaves the trailing space, which the next
            // name needs as its delimiter: taking B out of " A B C " leaves " A C ".
            s.erase(at, n.size() + 1);
         }
      }
      text_ = s;
      // The global now points into text_, so that string must not be changed, and this object not
      // moved, while it is installed.
      VMGL_Info.extensionString = &text_[0];
      // Answers remembered from the full string would hide the cut, so they are cleared and looked
      // up again.
      memset(VMGL_Info.extensionState, 0, sizeof VMGL_Info.extensionState);
      // OpenGL 2.0 implies non-power-of-two textures: the host poses as 1.5.
      savedMajor_ = VMGL_Info.versionMajor;
      savedMinor_ = VMGL_Info.versionMinor;
      VMGL_Info.versionMajor = 1;
      VMGL_Info.versionMinor = 5;
   }
   // This body runs before the members are destroyed, so the global stops pointing into text_
   // before that string is freed.
   ~ExtensionsHidden()
   {
      VMGL_Info.versionMajor = savedMajor_;
      VMGL_Info.versionMinor = savedMinor_;
      VMGL_Info.extensionString = saved_;
      memcpy(VMGL_Info.extensionState, savedState_, sizeof savedState_);
   }

private:
   // Borrowed, not owned: it is only held here to be put back.
   char *saved_;
   int32 savedMajor_, savedMinor_;
   uint8 savedState_[VMGL_NUM_CACHED_EXTENSIONS];
   std::string text_;
};

TEST_F(GLChainFrame, TextureSizesAndZoom)
{
   // With the extensions hidden, each side grows to a power of two: 1000 x 700 becomes 1024 x
   // 1024. With rectangle textures the height stays at 768, while a width of 1022 still becomes
   // 1024. Scaling to a width of 512 halves the window but not the texture.
   struct Case {
      bool hide;
      uint32 w, h, depth, bpp;
      uint32 scaleMode, target;
      GLenum wantTarget;
      uint32 texW, texH;
      double zoom;
   } cases[] = {
      {true, 1024, 768, 24, 32, 0, 0, GL_TEXTURE_2D, 1024, 1024, 1.0},
      {true, 1000, 700, 24, 32, 0, 0, GL_TEXTURE_2D, 1024, 1024, 1.0},
      {false, 1022, 768, 16, 16, 0, 0, GL_TEXTURE_RECTANGLE_ARB, 1024, 768, 1.0},
      {false, 1024, 768, 24, 32, MKSSCALE_TARGET_WIDTH, 512, GL_TEXTURE_RECTANGLE_ARB, 1024,
       768, 0.5},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " hide " << c.hide);
      // Declared inside the loop, so the host's real extensions return at the end of each pass,
      // even if an assertion leaves the test early.
      std::unique_ptr<ExtensionsHidden> hidden;
      if (c.hide) {
         hidden.reset(new ExtensionsHidden({"GL_ARB_texture_rectangle",
                                            "GL_EXT_texture_rectangle",
                                            "GL_NV_texture_rectangle",
                                            "GL_ARB_texture_non_power_of_two"}));
      }
      Window child = 0;
      MKSHostOpsBackend *b = AddConsole(c.w, c.h, c.depth, c.bpp, &child);
      ASSERT_NE(b, nullptr);
      if (c.scaleMode != 0) {
         MKSScaleParams p = {};
         p.mode = c.scaleMode;
         p.value.t.target = c.target;
         b->setScale(b, &p, 0);
      }
      GLenum target;
      uint32 tw, th;
      double zx, zy;
      GLChain_GetTexture(b, &target, &tw, &th, &zx, &zy);
      EXPECT_EQ(target, c.wantTarget);
      EXPECT_EQ(tw, c.texW);
      EXPECT_EQ(th, c.texH);
      EXPECT_DOUBLE_EQ(zx, c.zoom);
      EXPECT_DOUBLE_EQ(zy, c.zoom);
      XWindowAttributes wa;
      XGetWindowAttributes(gDpy, child, &wa);
      // Adding 0.5 rounds to the nearest pixel: 1024 * 0.5 + 0.5 = 512.5 is cut to 512.
      EXPECT_EQ((uint32)wa.width, (uint32)(c.w * c.zoom + 0.5));
      EXPECT_EQ((uint32)wa.height, (uint32)(c.h * c.zoom + 0.5));
      // The case with padding on both sides: the frame covers 1000/1024 of the texture's width and
      // 700/1024 of its height. Wrong coordinates would stretch the picture or bring in the
      // padding.
      if (c.hide && c.w == 1000) {
         // Power-of-two coordinates still put every pixel in its place.
         std::vector<uint8_t> frame = Fill(3);
         MKSHostOps_UpdateRect(0, 0, (int32)c.w, (int32)c.h);
         MKSHostOps_FlushUpdates();
         ExpectPicture(child, frame, "pot1000");
      }
      ASSERT_TRUE(MKSHostOps_RemoveBackend(b));
   }
}

/* ---- video overlays ---- */

using GLVideoOverlay = GLFixture;

TEST_F(GLVideoOverlay, FormatsOverAColourKeyedFrame)
{
   Window child = 0;
   MKSHostOpsBackend *b = AddConsole(640, 480, 24, 32, &child);
   ASSERT_NE(b, nullptr);
   ASSERT_NE(b->videoFlush, nullptr);
   const uint32 key = 0x102030;
   const int32 dx = 100, dy = 60;
   const uint32 vw = 96, vh = 64;
   // The frame: noise, the key over most of the video's place, and pixels 1/255 off it.
   std::vector<uint8_t> bytes = Fill(11);
   uint32 *fb = reinterpret_cast<uint32 *>(bytes.data());
   for (uint32 y = 0; y < 480; y++) {
      for (uint32 x = 0; x < 640; x++) {
         // The key box spans 90 to 179 by 50 to 109, the video 100 to 195 by 60 to 123. They
         // overlap only in part, so there is key colour outside the video, where it stays, and
         // video area without the key, where the frame must win.
         if (x >= 90 && x < 180 && y >= 50 && y < 110) {
            // Adding 1 changes the blue byte by one step, adding 0x100 the green byte. At x 100, y
            // 66 the sum 166 is no multiple of 7 but 66 is one of 11, so the green variant is
            // stored. A key test with too wide a tolerance would let the video through there.
            fb[y * 640 + x] = ((x + y) % 7 == 0) ? key + 1 : (y % 11 == 0 ? key + 0x100 : key);
         }
      }
   }
   // Fill has already stored the plain noise, so the frame with the key in it must be stored again
   // before it is reported.
   Put(bytes);
   MKSHostOps_UpdateRect(0, 0, 640, 480);
   MKSHostOps_FlushUpdates();
   std::string fbRaw = Path("videofb.raw");
   WriteFile(fbRaw, bytes.data(), bytes.size());

   struct Case {
      const char *name;
      uint32 fourcc;
   } cases[] = {{"UYVY", 0x59565955}, {"YUY2", 0x32595559}, {"YV12", 0x32315659}};
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      std::string vid = Path(std::string("video-") + c.name + ".raw");
      // Besides the raw video, python leaves a .npy file beside it, which the check below reads.
      ASSERT_EQ(Shell(Oracle() + " video " + c.name + " " + std::to_string(vw) + " " +
                    std::to_string(vh) + " " + vid + " 21"), 0);
      std::vector<uint8_t> data = ReadFile(vid);
      MKSVideoOverlay o = {};
      o.enabled = 1;
      o.format = c.fourcc;
      o.colorKey = (int32)key;
      o.dataSize = (uint32)data.size();
      o.width = vw;
      o.height = vh;
      o.srcWidth = vw;
      o.srcHeight = vh;
      o.dstX = dx;
      o.dstY = dy;
      o.dstWidth = vw;
      o.dstHeight = vh;
      // YV12 is planar: 96 bytes per luma row and 48 for each of the two chroma planes, 9216 bytes
      // in all. The other two formats pack two bytes per pixel, so a row is 192 bytes and the
      // picture 12288.
      if (c.fourcc == 0x32315659) {
         o.pitch[0] = vw;
         o.pitch[1] = o.pitch[2] = vw / 2;
      } else {
         o.pitch[0] = vw * 2;
      }
      // The frame only points to the data and the overlay description, so both must live until the
      // flush below is done.
      MKSVideoFrame frame = {0, data.data(), &o};
      ASSERT_TRUE(b->videoFlush(b, &frame));
      // The call above hands the picture over; this flush brings it into the window.
      b->flush(b);
      std::string png = Path(std::string("video-") + c.name + ".png");
      ASSERT_TRUE(Snap(child, png));
      EXPECT_EQ(Shell(Oracle() + " videocheck " + fbRaw + " 640 480 " + std::to_string(key) +
                    " " + vid + ".npy " + std::to_string(dx) + " " + std::to_string(dy) +
                    " " + png),
                0);
      EXPECT_FALSE(GLChain_NeedsSoftwareVideo(b));
   }
   // An unknown format is not played: software video from then on.
   MKSVideoOverlay o = {};
   o.enabled = 1;
   o.format = 0x30323449;
   o.width = o.height = 16;
   o.pitch[0] = 16;
   // Large enough for a 16 x 16 picture even with chroma at half resolution, which takes 384
   // bytes.
   uint8 junk[512] = {};
   MKSVideoFrame frame = {1, junk, &o};
   EXPECT_FALSE(b->videoFlush(b, &frame));
   // The refusal is remembered by the chain, whereas the three formats before it left this false.
   EXPECT_TRUE(GLChain_NeedsSoftwareVideo(b));
   EXPECT_TRUE(harness::Logged("GLChainVideoFlush: Cannot play video frame using hardware "
                               "overlay. Turning ON software emulation."));
   // A frame with the stream switched off ends it.
   MKSVideoOverlay off = {};
   // With enabled at 0 no picture is needed, so the data pointer may be null.
   MKSVideoFrame end = {0, nullptr, &off};
   EXPECT_TRUE(b->videoFlush(b, &end));
   ASSERT_TRUE(MKSHostOps_RemoveBackend(b));
}

/* ---- the GL primary ---- */

// The GL manager of this program: what the primary's state machine needs of one.
struct TestManager {
   // The base of the capability values below, which shows from a value which manager answered.
   int id;
   uintptr_t lastArgs[3];
   int calls;
};
// Running totals for the whole process; a test that checks them sets them to zero first.
int gCreated, gDestroyed;
bool gRefuse;
GLXContext gCurrentAtCreate;
// The manager now alive, or null once it has been destroyed. The primary owns its lifetime through
// the seam, so tests must not keep a copy of it.
TestManager *gLast;

uintptr_t
ManagerOp7(GLManager *m, uintptr_t a0, uintptr_t a1, uintptr_t a2)
{
   // GLManager is only a handle here: the object behind it is the TestManager made by the seam's
   // first function, so each callback casts it back.
   TestManager *t = reinterpret_cast<TestManager *>(m);
   t->calls++;
   t->lastArgs[0] = a0;
   t->lastArgs[1] = a1;
   t->lastArgs[2] = a2;
   // Not zero, so it can be told from the 0 that a forwarder gives when there is no manager.
   return 0x77;
}

uintptr_t
ManagerDevCap(GLManager *m, uintptr_t rec, uintptr_t, uintptr_t)
{
   GLDevCap *cap = reinterpret_cast<GLDevCap *>(rec);
   // For the first manager, whose id is 1000, index 5 gives 5 * 3 + 1000 = 1015. Odd indices are
   // valid and even ones are not, so both answers get tested.
   cap->value = cap->index * 3 + (uint32)reinterpret_cast<TestManager *>(m)->id;
   cap->valid = cap->index % 2;
   return 0;
}

// Built once before main. The slots not set here stay null, so a test may only call the two that
// are filled.
GLManagerOps gOps = [] {
   GLManagerOps o = {};
   o.op[7] = ManagerOp7;
   o.op[MKSHOSTOPS_3D_DEVCAP_SLOT] = ManagerDevCap;
   return o;
}();

const GLManagerSeam kManager = {
   [](const MKSHostOpsBackingStore *, GLHostContext *host) -> GLManager * {
      // Refusal is a null result, given before anything is counted or allocated, so it leaves the
      // totals untouched.
      if (gRefuse) {
         return nullptr;
      }
      gCurrentAtCreate = VMGL_glXGetCurrentContext();
      EXPECT_EQ(GLBackend_GetCurrentContext(), host);
      // The ids go up in steps of 1000, further than the capability values reach (63 * 3 = 189),
      // so values from two managers cannot be confused.
      TestManager *t = new TestManager{++gCreated * 1000, {}, 0};
      gLast = t;
      return reinterpret_cast<GLManager *>(t);
   },
   [](GLManager *m) {
      gDestroyed++;
      delete reinterpret_cast<TestManager *>(m);
      gLast = nullptr;
   },
   [](GLManager *) -> const GLManagerOps * { return &gOps; },
   nullptr,
   nullptr,
};

using GLPrimaryStates = GLFixture;

TEST_F(GLPrimaryStates, StartStopDisplayChangeAndCapabilities)
{
   // The seam is in place before the primary exists, and is taken away again at the end of the
   // test.
   GLBackend_SetManagerSeam(&kManager);
   gCreated = gDestroyed = 0;
   MKSHostOpsBackend *b = GLPrimary_Alloc(4 << 20);
   ASSERT_NE(b, nullptr);
   // The backend is the start of the larger primary record, which is what makes this cast
   // possible.
   MKSHostOps3DOps *ops = &reinterpret_cast<MKSHostOpsPrimary *>(b)->ops3D;
   auto cap = [&](uint32 index) {
      // Value and validity start as non-zero junk, so a zero read back shows that the primary
      // wrote it and did not just leave the record alone.
      GLDevCap c = {index, 0xDEAD, 0xBEEF};
      ops->gl[MKSHOSTOPS_3D_DEVCAP_SLOT](b, (uintptr_t)&c, 0, 0);
      return c;
   };
   auto forward = [&] { return ops->gl[7](b, 1, 2, 3); };

   // The states seen in this test are 0 for off, 1 for a restart asked for, 2 for paused and 3 for
   // active.
   EXPECT_EQ(GLPrimary_GetState(b), 0);
   EXPECT_EQ(cap(5).value, 0u);
   EXPECT_EQ(cap(5).valid, 0u);
   EXPECT_EQ(forward(), 0u);
   EXPECT_EQ(ops->getLocalConsoleContext(b), nullptr);

   // A refused manager resets everything to state 0.
   gRefuse = true;
   ops->enter3D(b, (uint32)gParent);
   gRefuse = false;
   EXPECT_EQ(GLPrimary_GetState(b), 0);
   EXPECT_EQ(GLBackend_GetCurrentContext(), nullptr);

   ops->enter3D(b, (uint32)gParent);
   ASSERT_EQ(GLPrimary_GetState(b), 3);
   EXPECT_EQ(gCreated, 1);
   auto *host = static_cast<GLHostContext *>(ops->getLocalConsoleContext(b));
   ASSERT_NE(host, nullptr);
   EXPECT_NE(host->window, 0u);
   EXPECT_EQ(gCurrentAtCreate, host->context) << "the host context is current at creation";
   EXPECT_TRUE(ops->is3DActive(b));
   EXPECT_FALSE(ops->windowNeeds3D(b, 0)) << "connected on the console's own display";
   struct {
      // Index 63 gives 63 * 3 + 1000 = 1189 and is the last one answered. From 64 on the primary
      // gives zeros without passing on the manager's value, which would have been 1192.
      uint32 index, value, valid;
   } caps[] = {{5, 1015, 1}, {6, 1018, 0}, {63, 1189, 1}, {64, 0, 0}, {0xFFFFFFFF, 0, 0}};
   for (const auto &c : caps) {
      GLDevCap got = cap(c.index);
      EXPECT_EQ(got.value, c.value) << c.index;
      EXPECT_EQ(got.valid, c.valid) << c.index;
   }
   EXPECT_EQ(forward(), 0x77u);
   EXPECT_EQ(gLast->lastArgs[2], 3u);

   // Starting again while active keeps everything.
   ops->enter3D(b, (uint32)gParent);
   EXPECT_EQ(gCreated, 1);

   // Paused: no manager, forwarders silent, capabilities from the cache.
   ops->exit3D(b, TRUE, TRUE);
   // The last argument of exit3D makes the difference: TRUE pauses and keeps the capabilities,
   // FALSE at the end of the test goes to state 0.
   EXPECT_EQ(GLPrimary_GetState(b), 2);
   EXPECT_EQ(gDestroyed, 1);
   EXPECT_TRUE(ops->is3DEnabled(b));
   EXPECT_FALSE(ops->is3DActive(b));
   EXPECT_EQ(forward(), 0u);
   // The manager that gave this value has been destroyed, so it can only come from what the
   // primary kept.
   EXPECT_EQ(cap(5).value, 1015u);
   EXPECT_EQ(ops->getLocalConsoleContext(b), nullptr);

   // A display change while paused turns 3D off.
   ops->displayChanged(b);
   EXPECT_EQ(GLPrimary_GetState(b), 0);
   EXPECT_EQ(cap(5).valid, 0u);

   // While active it asks for a restart, which rebuilds manager and host window.
   ops->enter3D(b, (uint32)gParent);
   ASSERT_EQ(GLPrimary_GetState(b), 3);
   ops->displayChanged(b);
   EXPECT_EQ(GLPrimary_GetState(b), 1);
   GLBackend_SetXConnection(gDpy, DefaultScreen(gDpy));
   ops->enter3D(b, (uint32)gParent);
   EXPECT_EQ(GLPrimary_GetState(b), 3);
   // The first start, the one after the display change and this restart make three. The pause and
   // the restart have each destroyed one.
   EXPECT_EQ(gCreated, 3);
   EXPECT_EQ(gDestroyed, 2);
   EXPECT_EQ(cap(5).value, 3015u) << "capabilities read from the new manager";
   // A reconnection of the console's display makes the connection stale.
   GLBackend_SetXConnection(gDpy, DefaultScreen(gDpy));
   EXPECT_TRUE(ops->windowNeeds3D(b, 0));

   ops->exit3D(b, TRUE, FALSE);
   EXPECT_EQ(GLPrimary_GetState(b), 0);
   EXPECT_EQ(gDestroyed, 3);
   EXPECT_EQ(GLBackend_GetCurrentContext(), nullptr);
   b->destroy(b);
   // The destroy function does not free the record itself; that is left to the caller and must
   // come second.
   free(b);
   GLBackend_SetManagerSeam(nullptr);
}

}  // namespace

namespace {

TEST_F(GLPrimaryStates, WithoutTheConsoleDisplayItOpensItsOwn)
{
   GLBackend_SetManagerSeam(&kManager);
   // Takes the console's connection away for this test. It is put back at the end, since later
   // tests depend on it.
   GLBackend_SetXConnection(nullptr, 0);
   MKSHostOpsBackend *b = GLPrimary_Alloc(4 << 20);
   ASSERT_NE(b, nullptr);
   MKSHostOps3DOps *ops = &reinterpret_cast<MKSHostOpsPrimary *>(b)->ops3D;
   ops->enter3D(b, 0);
   EXPECT_EQ(GLPrimary_GetState(b), 3) << "the default display ($DISPLAY) serves";
   auto *host = static_cast<GLHostContext *>(ops->getLocalConsoleContext(b));
   ASSERT_NE(host, nullptr);
   // The primary opened a connection of its own to the same server, so the pointers differ though
   // the display is the same.
   EXPECT_NE(host->display, gDpy);
   EXPECT_TRUE(ops->windowNeeds3D(b, 0)) << "a display of its own is always stale";
   ops->exit3D(b, TRUE, FALSE);
   // Stopping comes before destroying, while the manager seam is still installed to take its
   // manager back.
   EXPECT_EQ(GLPrimary_GetState(b), 0);
   b->destroy(b);
   free(b);

   // Nor does a console window get a GL chain without the console's display.
   Window child = 0;
   MKSHostOpsBackend *console = AddConsole(640, 480, 24, 32, &child);
   EXPECT_FALSE(MKSHostOps_IsGLLocalConsole());
   if (console != nullptr) {
      MKSHostOps_RemoveBackend(console);
   }
   GLBackend_SetXConnection(gDpy, DefaultScreen(gDpy));
   GLBackend_SetManagerSeam(nullptr);
}

}  // namespace
