// Video overlays of the X11 window backend against a working in-memory XVideo port (the
// Xvfb here has the XVideo extension but no adaptors): what reaches the port (planes at
// its pitches, the colour key with the server's painting of it off, the rectangles),
// when an image is made again, the segment's rights, and the frames that are refused.
#include "xconsole.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <map>

#include "mks.h"
#include "mksHostOps.h"
#include "x11Video.h"

namespace {

// Ports 50 and 51 take YV12 and YUY2; images pad every row, as real ports do.
struct MemPorts {
   bool autopaintAttr = true;
   std::map<long, bool> grabbed;
   std::vector<std::string> calls;   // "key <k>", "autopaint 0", "grab <p>", "ungrab <p>"
   int asked = 0;                    // grabs asked for, taken or not
   int imagesMade = 0;
   XShmSegmentInfo *lastShm = nullptr;
   struct Put {
      std::vector<std::vector<uint8>> planes;   // rows packed, as the frame means them
      bool shm;
      int32 sx, sy, dx, dy;
      uint32 sw, sh, dw, dh;
      const uint8 *data;
   };
   std::vector<Put> puts;
} gPorts;

long
MemGrab(Window, uint32 format)
{
   gPorts.asked++;
   if (format != X11VIDEO_YV12 && format != X11VIDEO_YUY2) {
      return -1;
   }
   for (long p : {50L, 51L}) {
      if (!gPorts.grabbed[p]) {
         gPorts.grabbed[p] = true;
         gPorts.calls.push_back("grab " + std::to_string(p));
         return p;
      }
   }
   return -1;
}

void
MemUngrab(long port)
{
   gPorts.grabbed[port] = false;
   gPorts.calls.push_back("ungrab " + std::to_string(port));
}

Bool
MemKey(long, int32 key)
{
   if (gPorts.autopaintAttr) {
      gPorts.calls.push_back("autopaint 0");
   }
   gPorts.calls.push_back("key " + std::to_string(key));
   return TRUE;
}

Bool
MemCreate(long, uint32 format, uint32 w, uint32 h, XShmSegmentInfo *shm, X11VideoImage *img)
{
   memset(img, 0, sizeof *img);
   img->width = w;
   img->height = h;
   if (format == X11VIDEO_YV12) {
      img->numPlanes = 3;
      img->pitches[0] = w + 16;
      img->pitches[1] = img->pitches[2] = w / 2 + 8;
      img->offsets[1] = img->pitches[0] * h;
      img->offsets[2] = img->offsets[1] + img->pitches[1] * (h / 2);
      img->dataSize = img->offsets[2] + img->pitches[2] * (h / 2);
   } else {
      img->numPlanes = 1;
      img->pitches[0] = w * 2 + 32;
      img->dataSize = img->pitches[0] * h;
   }
   gPorts.imagesMade++;
   gPorts.lastShm = shm;
   return TRUE;
}

void MemDestroy(X11VideoImage *) {}

Bool
MemPut(long, Window, GC, X11VideoImage *img, Bool shm, int32 sx, int32 sy, uint32 sw,
       uint32 sh, int32 dx, int32 dy, uint32 dw, uint32 dh)
{
   MemPorts::Put p{{}, shm != FALSE, sx, sy, dx, dy, sw, sh, dw, dh, img->data};
   bool yv12 = img->numPlanes == 3;
   for (uint32 i = 0; i < img->numPlanes; i++) {
      uint32 rows = i == 0 ? img->height : img->height / 2;
      uint32 bytes = yv12 ? (i == 0 ? img->width : img->width / 2) : img->width * 2;
      std::vector<uint8> plane;
      for (uint32 r = 0; r < rows; r++) {
         const uint8 *row = img->data + img->offsets[i] + (size_t)r * img->pitches[i];
         plane.insert(plane.end(), row, row + bytes);
      }
      p.planes.push_back(plane);
   }
   gPorts.puts.push_back(p);
   return TRUE;
}

const X11VideoPortOps kMemPorts = {"memory", MemGrab,    MemUngrab, MemKey,
                                   MemCreate, MemDestroy, MemPut};

// A frame as the decoder hands it over: planes at its own pitches, each byte telling
// plane, row and column apart.
struct Frame {
   MKSVideoOverlay o = {};
   std::vector<uint8> data;
   MKSVideoFrame f = {};
   std::vector<std::vector<uint8>> planes;   // what the port must get

   Frame(uint32 format, uint32 w, uint32 h, int32 key, uint32 pad, uint32 id = 1)
   {
      o.enabled = 1;
      o.format = format;
      o.colorKey = key;
      o.width = w;
      o.height = h;
      o.srcWidth = w;
      o.srcHeight = h;
      o.dstX = 10;
      o.dstY = 20;
      o.dstWidth = w * 2;
      o.dstHeight = h * 2;
      bool yv12 = format == X11VIDEO_YV12;
      uint32 n = yv12 ? 3 : 1;
      for (uint32 i = 0; i < n; i++) {
         uint32 bytes = yv12 ? (i == 0 ? w : w / 2) : w * 2;
         uint32 rows = i == 0 ? h : h / 2;
         o.pitch[i] = bytes + pad;
         std::vector<uint8> packed;
         for (uint32 r = 0; r < rows; r++) {
            for (uint32 c = 0; c < o.pitch[i]; c++) {
               uint8 v = (uint8)(i * 80 + r * 7 + c);
               data.push_back(c < bytes ? v : 0xEE);
               if (c < bytes) {
                  packed.push_back(v);
               }
            }
         }
         planes.push_back(packed);
      }
      o.dataSize = (uint32)data.size();
      f.streamId = id;
      f.data = data.data();
      f.overlay = &o;
   }
};

class X11Video : public XConsole {
public:
   void Start(const char *prefs = "")
   {
      XCONSOLE_BEGIN({"video", "1280x1024x24", {}, prefs});
      MKS_SetUIWindow(console_);
      ASSERT_NE(nullptr, MKS_GetLocalConsole());
      window_ = ChildWindow();
      gc_ = XCreateGC(gXInfo.display, window_, 0, nullptr);
      gPorts = MemPorts();
      X11Video_SetPortOps(&kMemPorts);
   }
   void TearDown() override
   {
      X11Video_Free(&list_);
      X11Video_SetPortOps(nullptr);
      if (gc_ != nullptr) {
         XFreeGC(gXInfo.display, gc_);
      }
      XConsole::TearDown();
   }
   Bool Flush(const Frame &fr) { return X11Video_Flush(&list_, window_, gc_, &fr.f); }

   X11VideoOverlays *list_ = nullptr;
   Window window_ = 0;
   GC gc_ = nullptr;
};

// The port gets each plane's rows whatever the two sides' pitches, the key after the
// server's painting of it is off, the rectangles as given; the image lives in a segment
// only this user may touch, already marked for removal.
TEST_F(X11Video, PlanesKeyAndRectanglesReachThePort)
{
   Start();
   if (skip_) {
      GTEST_SKIP() << "Xvfb did not start";
   }
   for (uint32 format : {X11VIDEO_YV12, X11VIDEO_YUY2}) {
      X11Video_Free(&list_);
      gPorts = MemPorts();
      Frame fr(format, 64, 32, 0x0101fe, 6);
      ASSERT_TRUE(Flush(fr));
      ASSERT_EQ(1u, gPorts.puts.size());
      const MemPorts::Put &p = gPorts.puts[0];
      EXPECT_EQ(fr.planes, p.planes);
      EXPECT_TRUE(p.shm);
      EXPECT_EQ(10, p.dx);
      EXPECT_EQ(20, p.dy);
      EXPECT_EQ(128u, p.dw);
      EXPECT_EQ(64u, p.dh);
      EXPECT_EQ(64u, p.sw);
      EXPECT_EQ((std::vector<std::string>{"grab 50", "autopaint 0", "key 66046"}), gPorts.calls);
      ASSERT_NE(nullptr, gPorts.lastShm);
      struct shmid_ds ds;
      ASSERT_EQ(0, shmctl(gPorts.lastShm->shmid, IPC_STAT, &ds));
      EXPECT_EQ(0600u, ds.shm_perm.mode & 0777);
      EXPECT_NE(0u, ds.shm_perm.mode & SHM_DEST);
   }
}

// A new key goes to the held port; a smaller frame reuses the image, a larger one
// makes it again (the port given back and taken anew); present 0 gives the port back;
// a port without XV_AUTOPAINT_COLORKEY still gets its key.
TEST_F(X11Video, ImagesAndPortsFollowTheFrames)
{
   Start();
   if (skip_) {
      GTEST_SKIP() << "Xvfb did not start";
   }
   gPorts.autopaintAttr = false;
   ASSERT_TRUE(Flush(Frame(X11VIDEO_YV12, 64, 32, 7, 0)));
   ASSERT_TRUE(Flush(Frame(X11VIDEO_YV12, 32, 16, 9, 2)));
   EXPECT_EQ(1, gPorts.imagesMade);
   ASSERT_TRUE(Flush(Frame(X11VIDEO_YV12, 96, 48, 9, 0)));
   EXPECT_EQ(2, gPorts.imagesMade);
   Frame off(X11VIDEO_YV12, 96, 48, 9, 0);
   off.o.enabled = 0;
   ASSERT_TRUE(Flush(off));
   EXPECT_EQ((std::vector<std::string>{"grab 50", "key 7", "key 9", "ungrab 50", "grab 50",
                                       "key 9", "ungrab 50"}),
             gPorts.calls);
   // A second stream takes the other port.
   ASSERT_TRUE(Flush(Frame(X11VIDEO_YUY2, 16, 16, 1, 0, 1)));
   ASSERT_TRUE(Flush(Frame(X11VIDEO_YUY2, 16, 16, 1, 0, 2)));
   EXPECT_TRUE(gPorts.grabbed[50] && gPorts.grabbed[51]);
}

// Without shared memory the frame goes through the image's own data, or as it is when
// it is laid out as the port wants it.
TEST_F(X11Video, PlainPutsWithoutSharedMemory)
{
   Start("mks.noSHM=TRUE");
   if (skip_) {
      GTEST_SKIP() << "Xvfb did not start";
   }
   Frame padded(X11VIDEO_YUY2, 40, 10, 3, 4);
   ASSERT_TRUE(Flush(padded));
   ASSERT_EQ(1u, gPorts.puts.size());
   EXPECT_FALSE(gPorts.puts[0].shm);
   EXPECT_EQ(padded.planes, gPorts.puts[0].planes);
   EXPECT_NE(padded.data.data(), gPorts.puts[0].data);
   X11Video_Free(&list_);
   Frame asPort(X11VIDEO_YUY2, 40, 10, 3, 32);   // the port's own pitch, its data size
   ASSERT_TRUE(Flush(asPort));
   EXPECT_EQ(asPort.data.data(), gPorts.puts.back().data);
   EXPECT_EQ(asPort.planes, gPorts.puts.back().planes);
   // The next frame of the stream is laid out otherwise: copied, not put as it is.
   Frame smaller(X11VIDEO_YUY2, 20, 10, 3, 0);
   ASSERT_TRUE(Flush(smaller));
   EXPECT_NE(smaller.data.data(), gPorts.puts.back().data);
   // Each of the image's rows (80 bytes) starts with the frame's row (40 bytes).
   const std::vector<uint8> &put = gPorts.puts.back().planes[0];
   ASSERT_EQ(80u * 10, put.size());
   for (uint32 r = 0; r < 10; r++) {
      EXPECT_TRUE(std::equal(smaller.planes[0].begin() + r * 40,
                             smaller.planes[0].begin() + (r + 1) * 40, put.begin() + r * 80))
         << "row " << r;
   }
}

// Frames that cannot be shown are refused before anything reaches a port, and the
// leaf then asks for a convert filter.
TEST_F(X11Video, UnfitFramesAreRefused)
{
   Start();
   if (skip_) {
      GTEST_SKIP() << "Xvfb did not start";
   }
   Frame shortData(X11VIDEO_YV12, 64, 32, 1, 0);
   shortData.o.dataSize -= 1;                      // the last chroma row is not there
   Frame narrowPitch(X11VIDEO_YUY2, 64, 32, 1, 0);
   narrowPitch.o.pitch[0] = 100;                   // rows of 128 bytes
   Frame unknown(X11VIDEO_YUY2, 64, 32, 1, 0);
   unknown.o.format = X11VIDEO_FOURCC('R', 'G', 'B', '3');
   Frame noPort(X11VIDEO_UYVY, 64, 32, 1, 0);      // no port offers it
   for (Frame *fr : {&shortData, &narrowPitch, &unknown, &noPort}) {
      EXPECT_FALSE(Flush(*fr));
   }
   EXPECT_TRUE(gPorts.puts.empty());
   MKSHostOpsBackend *leaf = MKS_GetLocalConsole();
   if (leaf->videoFlush != nullptr) {
      EXPECT_FALSE(leaf->videoFlush(leaf, &shortData.f));
      EXPECT_TRUE(leaf->u.leaf.needsConversion);
   }
}

// A stream no port takes is shown by the convert filter: it does not ask the server
// again for every frame (a round trip each), only after a while or for another format.
TEST_F(X11Video, ARefusedStreamAsksForAPortOnlyNowAndThen)
{
   Start();
   if (skip_) {
      GTEST_SKIP() << "Xvfb did not start";
   }
   Frame uyvy(X11VIDEO_UYVY, 64, 32, 1, 0);   // no port offers it
   EXPECT_FALSE(Flush(uyvy));
   EXPECT_EQ(1, gPorts.asked);
   EXPECT_FALSE(Flush(uyvy));
   EXPECT_FALSE(Flush(uyvy));
   EXPECT_EQ(1, gPorts.asked);
   // Another format of the same stream asks at once, and gets its port.
   ASSERT_TRUE(Flush(Frame(X11VIDEO_YUY2, 64, 32, 1, 0)));
   EXPECT_EQ(2, gPorts.asked);
   EXPECT_EQ(1u, gPorts.puts.size());
   // Refused again; in time the stream asks again.
   EXPECT_FALSE(Flush(uyvy));
   int asked = gPorts.asked;
   for (int i = 0; i < 100 && gPorts.asked == asked; i++) {
      EXPECT_FALSE(Flush(uyvy));
      usleep(50 * 1000);
   }
   EXPECT_EQ(asked + 1, gPorts.asked);
}

}  // namespace
