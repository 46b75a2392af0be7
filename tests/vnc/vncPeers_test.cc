/*
 * Our decoder against x11vnc serving an Xvfb screen (Raw, Hextile, ZRLE and CopyRect
 * requested in turn): after the RFB 3.8 handshake with security None, the decoder
 * starts at ServerInit and its buffer must equal the X server's own picture
 * (XGetImage) pixel for pixel. Every process is started and stopped by the test; all
 * traffic stays on loopback; every wait is bounded.
 */
#include <gtest/gtest.h>

/* Ours first: the X headers define Bool as a macro. */
#include "vncDecode.h"
#include "vncEncode.h"
#include "raster.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <fstream>
#include <random>
#include <vector>

// POSIX leaves this declaration to the program; it is handed to posix_spawnp so that children
// inherit the test's environment, PATH included.
extern char **environ;

namespace {

// Starts args[0], looked up in PATH, with stderr sent to /dev/null and stdout sent to stdoutFd if
// one is given. Returns the pid, or -1 when the spawn fails. The caller keeps stdoutFd and must
// reap the child, through Stop or waitpid.
pid_t Spawn(const std::vector<std::string> &args, int stdoutFd = -1)
{
   std::vector<char *> argv;
   // The pointers borrow the strings in args, which outlive the call; the cast is there because
   // posix_spawnp takes char pointers that are not const.
   for (const auto &a : args) {
      argv.push_back(const_cast<char *>(a.c_str()));
   }
   argv.push_back(nullptr);
   posix_spawn_file_actions_t fa;
   posix_spawn_file_actions_init(&fa);
   if (stdoutFd >= 0) {
      posix_spawn_file_actions_adddup2(&fa, stdoutFd, 1);
   }
   int devnull = open("/dev/null", O_WRONLY);
   posix_spawn_file_actions_adddup2(&fa, devnull, 2);
   pid_t pid = -1;
   // posix_spawnp returns an error number and does not set pid reliably when it fails, so pid is
   // put back to -1, the value Stop and the callers test for.
   if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
      pid = -1;
   }
   posix_spawn_file_actions_destroy(&fa);
   // The child has its own duplicate as descriptor 2; this closes just the parent's copy.
   close(devnull);
   return pid;
}

/* SIGTERM, a bounded wait for the exit, then SIGKILL (x11vnc may ignore the first). */
void Stop(pid_t pid)
{
   // A failed Spawn gives -1, and kill(-1) would signal every process the user may signal, while
   // kill(0) would hit the test's own process group.
   if (pid <= 0) {
      return;
   }
   kill(pid, SIGTERM);
   // 200 polls of 10 ms give the child about two seconds to leave after SIGTERM.
   for (int i = 0; i < 200; i++) {
      // With WNOHANG, waitpid returns 0 while the child runs and its pid once it has been reaped,
      // so returning here leaves no zombie.
      if (waitpid(pid, nullptr, WNOHANG) == pid) {
         return;
      }
      usleep(10000);
   }
   kill(pid, SIGKILL);
   // SIGKILL cannot be caught or ignored, so this wait can block without a limit of its own.
   waitpid(pid, nullptr, 0);
}

// Reads exactly n bytes. The timeout covers the whole transfer, not each piece, and a timeout, end
// of file or read error all give false, with the bytes read so far already consumed. With n of 0
// it returns true without touching fd.
bool ReadAll(int fd, void *buf, size_t n, int timeoutMs = 20000)
{
   uint8 *p = static_cast<uint8 *>(buf);
   auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
   while (n > 0) {
      // The time left is worked out again for each piece: with a 20000 ms limit, a piece arriving
      // after 3 s leaves the next poll 17000 ms.
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                        end - std::chrono::steady_clock::now()).count());
      struct pollfd pfd = {fd, POLLIN, 0};
      // The test of left comes first because poll takes a negative timeout as "wait for ever".
      if (left <= 0 || poll(&pfd, 1, left) <= 0) {
         return false;
      }
      ssize_t r = read(fd, p, n);
      if (r <= 0) {
         return false;
      }
      p += r;
      n -= size_t(r);
   }
   return true;
}

// Makes a single write call and counts a partial write as failure; it does not loop for the rest.
bool WriteAll(int fd, const void *buf, size_t n)
{
   return write(fd, buf, n) == ssize_t(n);
}

// Binds to port 0 on loopback, which makes the kernel pick an unused port, and reads the choice
// back with getsockname. The socket is closed before returning so that the server started next can
// bind the same number.
int FreePort()
{
   int s = socket(AF_INET, SOCK_STREAM, 0);
   struct sockaddr_in a = {};
   a.sin_family = AF_INET;
   a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
   socklen_t len = sizeof a;
   getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
   close(s);
   return ntohs(a.sin_port);
}

// Returns a connected socket that the caller must close, or -1 once the time is up. The pauses
// alone of 1000 attempts take 20 s, so with the 15000 ms the tests pass, the clock ends the loop
// first.
int ConnectLoopback(int port, int timeoutMs)
{
   auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
   for (int attempt = 0; attempt < 1000 && std::chrono::steady_clock::now() < end; attempt++) {
      // A fresh socket for each attempt: POSIX leaves the state of a socket unspecified after a
      // failed connect.
      int s = socket(AF_INET, SOCK_STREAM, 0);
      struct sockaddr_in a = {};
      a.sin_family = AF_INET;
      a.sin_port = htons(uint16_t(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
         return s;
      }
      close(s);
      usleep(20000);   /* the server is still starting: retry, bounded */
   }
   return -1;
}

/* The RFB 3.8 handshake with security None, up to ServerInit. */
bool Shim(int fd)
{
   // The version message is 12 bytes, such as "RFB 003.008" and a newline. Comparing 8 of them
   // accepts any minor version of protocol 3; the answer is 3.8 in each case, which fixes the form
   // of the messages that follow.
   char version[12];
   if (!ReadAll(fd, version, 12) || memcmp(version, "RFB 003.", 8) != 0) {
      return false;
   }
   if (!WriteAll(fd, "RFB 003.008\n", 12)) {
      return false;
   }
   uint8 n;
   // In RFB 3.8 a count of zero means that the server refuses the connection and sends a reason
   // instead of a list of security types.
   if (!ReadAll(fd, &n, 1) || n == 0) {
      return false;
   }
   // The whole list must be taken off the stream, or its bytes would later be read as the security
   // result.
   std::vector<uint8> types(n);
   if (!ReadAll(fd, types.data(), n)) {
      return false;
   }
   uint8 none = 1;
   uint8 result[4];
   uint8 shared = 1;
   // The order of the operands is the order on the wire: choose type 1 (None), read the 32-bit
   // result where 0 means accepted, then send ClientInit with the shared flag, which asks the
   // server to keep its other clients. The server's next bytes are ServerInit, where the decoder
   // takes over.
   return WriteAll(fd, &none, 1) && ReadAll(fd, result, 4) &&
          VNC_Get32(result) == 0 && WriteAll(fd, &shared, 1);
}

// Drives the decoder by its own demands: the read callback records where the decoder wants bytes
// and how many, and the wait methods read them from the socket and call VNCDecode_DataReady, which
// may bring the next demand. The decoder holds this object's address and that of fb, so a Session
// must stay where it was built and fb must not be resized. The socket belongs to the caller.
struct Session {
   int fd;
   VNCDecoder *dec = nullptr;
   // 8 MiB, fixed before the screen size is known. A 160 x 100 screen at 32 bits uses 64000 bytes
   // of it.
   std::vector<uint8> fb = std::vector<uint8>(8 << 20);
   MKSModeInfo mode = {};
   // Destination of the pending read; null means that the decoder has asked for nothing, which
   // ends the wait loops.
   uint8 *want = nullptr;
   uint32 count = 0;
   // Set by the error callback; a value other than VNC_SUCCESS stops the wait loops.
   VNCError error = VNC_SUCCESS;
   int updates = 0;
   bool inited = false;
   std::vector<uint16> palette = std::vector<uint16>(256 * 3);   // r, g, b an entry
   std::string cut;               // the last server cut text
   // Zero until the server announces a new size; the scene test waits on that.
   uint32 newW = 0, newH = 0;     // the last DesktopSize

   explicit Session(int f) : fd(f)
   {
      VNCDecode_Create(&dec);
      VNCDecodeCallbacks cb = {};
      // The callback just notes the demand. The blocking read happens later in WaitUpdate or
      // WaitInit, outside the decoder's call. The lambdas capture nothing, so that they convert to
      // plain function pointers, and reach the session through u.
      cb.read = [](void *u, uint8 *b, uint32 n) {
         static_cast<Session *>(u)->want = b;
         static_cast<Session *>(u)->count = n;
      };
      cb.error = [](void *u, VNCError c) { static_cast<Session *>(u)->error = c; };
      cb.serverInit = [](void *u, uint32 w, uint32 h, const VNCPixelFormat *pf, const char *,
                         uint32) {
         auto *s = static_cast<Session *>(u);
         s->mode.width = w;
         s->mode.height = h;
         // Rows are packed without padding: 160 pixels at 32 bits take 640 bytes. The comparisons
         // find each row with this stride.
         s->mode.bytesPerLine = w * pf->bitsPerPixel / 8;
         VNC_PixelFormatToMode(pf, &s->mode);
         // The decoder gets its mode inside the callback, before the test has sent a request for
         // pixels.
         EXPECT_EQ(VNCDecode_SetMode(s->dec, &s->mode), VNC_SUCCESS);
         s->inited = true;
      };
      cb.updateComplete = [](VNCDecoder *, void *u) { static_cast<Session *>(u)->updates++; };
      // The entries cover first up to but not including end, three values each, so a map from 0 to
      // 256 copies 768 values and fills the palette exactly.
      cb.colormap = [](void *u, const uint16 *e, uint32 first, uint32 end) {
         std::copy(e, e + 3 * (end - first), static_cast<Session *>(u)->palette.begin() + 3 * first);
      };
      cb.cutText = [](void *u, const char *t, uint32 n) { static_cast<Session *>(u)->cut.assign(t, n); };
      // The new size is only recorded here. The test applies it with VNCDecode_SetMode when it is
      // ready to.
      cb.desktopSize = [](void *u, uint32 w, uint32 h) {
         static_cast<Session *>(u)->newW = w;
         static_cast<Session *>(u)->newH = h;
      };
      VNCDecode_SetCallbacks(dec, &cb);
      VNCDecode_SetFrameBuffer(dec, fb.data(), fb.size());
      // Comes last, once the callbacks and the frame buffer are in place, and passes this as the u
      // of the callbacks. WaitInit can start only if a read demand has been recorded by then.
      VNCDecode_Start(dec, this, VNC_DECODE_START_SERVER_INIT);
   }
   ~Session() { VNCDecode_Destroy(dec); }

   /* Feeds the decoder until the number of updates grows, bounded in time. */
   bool WaitUpdate(int timeoutMs)
   {
      // Counting from the present total means that an update finished before this call does not
      // satisfy it.
      int target = updates + 1;
      auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
      while (updates < target && error == VNC_SUCCESS && want &&
             std::chrono::steady_clock::now() < end) {
         // want is cleared before VNCDecode_DataReady because that call may set it again through
         // the read callback; clearing it afterwards would lose the new demand.
         uint8 *dst = want;
         want = nullptr;
         // Each read gets the full timeout, and the loop checks its own clock between reads, so a
         // call may last up to about twice timeoutMs.
         if (!ReadAll(fd, dst, count, timeoutMs)) {
            return false;
         }
         VNCDecode_DataReady(dec);
      }
      return updates >= target;
   }
   bool WaitInit()
   {
      // Goes through the demands that make up ServerInit, at most 100 of them, until the callback
      // sets inited. Unlike WaitUpdate it has no clock of its own and relies on the default limit
      // of ReadAll for each read.
      for (int i = 0; i < 100 && !inited && want && error == VNC_SUCCESS; i++) {
         uint8 *dst = want;
         want = nullptr;
         if (!ReadAll(fd, dst, count)) {
            return false;
         }
         VNCDecode_DataReady(dec);
      }
      return inited;
   }
   void SetEncodings(std::initializer_list<int32> list)
   {
      // SetEncodings is type 2, a padding byte, a 16-bit count and 32 bits for each encoding, in
      // order of preference: {5, 0} makes 4 + 4 * 2 = 12 bytes.
      std::vector<uint8> m(4 + 4 * list.size());
      m[0] = 2;
      VNC_Put16(&m[2], uint32(list.size()));
      size_t i = 4;
      for (int32 e : list) {
         // Pseudo-encodings are negative and travel as two's complement: -223 is sent as
         // 0xffffff21.
         VNC_Put32(&m[i], uint32(e));
         i += 4;
      }
      WriteAll(fd, m.data(), m.size());
   }
   // Asks for the whole screen, so mode must already hold the size from ServerInit. An incremental
   // request lets the server wait until something changes; a full one asks for all pixels again.
   void Request(bool incremental)
   {
      // FramebufferUpdateRequest is type 3, the flag, then x, y, width and height in 16 bits each.
      // The initializer leaves x and y zero.
      uint8 m[10] = {3, uint8(incremental)};
      VNC_Put16(m + 6, mode.width);
      VNC_Put16(m + 8, mode.height);
      WriteAll(fd, m, 10);
   }
};

// Owns the server process and the connection to it. dpy stays null if any step of the start fails,
// and that is what the test checks.
struct Xvfb {
   pid_t pid = -1;
   Display *dpy = nullptr;
   std::string name;
   Xvfb()
   {
      int p[2];
      if (pipe(p) != 0) {
         return;
      }
      // With -displayfd the server picks a free display number itself and writes it to the pipe,
      // so no number has to be guessed. The child inherits the write end under the same descriptor
      // number. -noreset keeps the server from resetting when its last client leaves.
      pid = Spawn({"Xvfb", "-displayfd", std::to_string(p[1]), "-screen", "0", "160x100x24",
                   "-nolisten", "tcp", "-noreset"});
      // With the parent's write end closed, a server that exits early gives end of file on the
      // pipe instead of a wait for the full timeout.
      close(p[1]);
      char buf[16] = {};
      if (pid > 0 && ReadAll(p[0], buf, 1, 10000)) {
         ReadAll(p[0], buf + 1, 0);
         // Reads at most 14 more bytes after the first, so the last byte of buf stays zero and
         // atoi sees a terminated string.
         ssize_t r = read(p[0], buf + 1, sizeof buf - 2);
         (void)r;
         // atoi stops at the newline: "99" and a newline become ":99".
         name = ":" + std::to_string(atoi(buf));
         dpy = XOpenDisplay(name.c_str());
      }
      close(p[0]);
   }
   ~Xvfb()
   {
      // The connection is closed while the server still runs; Xlib's default handler for a lost
      // connection ends the whole process.
      if (dpy) {
         XCloseDisplay(dpy);
      }
      Stop(pid);
   }
};

// Draws one still scene, takes the reference picture from it once, and compares each encoding with
// that picture over a connection of its own.
TEST(VNCPeers, DecoderMatchesX11vncOnXvfb)
{
   if (access("/usr/bin/x11vnc", X_OK) != 0) {
      GTEST_SKIP() << "x11vnc is not installed";
   }
   Xvfb x;
   if (!x.dpy) {
      GTEST_SKIP() << "Xvfb did not start";
   }
   /* A scene: bands of colour, a gradient and a few boxes. */
   Window root = DefaultRootWindow(x.dpy);
   GC gc = XCreateGC(x.dpy, root, 0, nullptr);
   // Columns one pixel wide, each in its own colour, so that a shift by a single pixel shows.
   // Column 1 is 0x000641 and column 159 is 0x03e25f.
   for (int i = 0; i < 160; i++) {
      XSetForeground(x.dpy, gc, (unsigned long)((i * 1601) & 0xffffff));
      XFillRectangle(x.dpy, root, gc, i, 0, 1, 40);
   }
   uint32 colours[] = {0xff0000, 0x00ff00, 0x0000ff, 0xffffff, 0x123456};
   for (int i = 0; i < 5; i++) {
      XSetForeground(x.dpy, gc, colours[i]);
      XFillRectangle(x.dpy, root, gc, 10 + i * 28, 45 + (i % 2) * 20, 25, 30);
   }
   // Waits until the server has carried out the drawing, which Xlib may still hold in its output
   // buffer.
   XSync(x.dpy, False);

   int port = FreePort();
   // -forever and -shared keep the server running from one case to the next, as each case connects
   // and leaves. -nocursor keeps the pointer out of the picture, which would otherwise differ from
   // XGetImage.
   pid_t vnc = Spawn({"x11vnc", "-display", x.name, "-rfbport", std::to_string(port),
                      "-localhost", "-nopw", "-shared", "-forever", "-norc", "-quiet",
                      "-noxdamage", "-nocursor"}, open("/dev/null", O_WRONLY));
   ASSERT_GT(vnc, 0);
   XImage *img = XGetImage(x.dpy, root, 0, 0, 160, 100, AllPlanes, ZPixmap);
   ASSERT_NE(img, nullptr);
   // The lists use the RFB numbers 0 Raw, 1 CopyRect, 5 Hextile and 16 ZRLE, the preferred one
   // first.
   struct Case {
      const char *name;
      std::initializer_list<int32> list;
   } cases[] = {
      {"raw", {0}}, {"hextile", {5, 0}}, {"zrle", {16, 0}}, {"copyrect+zrle", {1, 16, 0}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      int fd = ConnectLoopback(port, 15000);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(Shim(fd));
      Session s(fd);
      ASSERT_TRUE(s.WaitInit());
      // The comparison below reads four bytes a pixel, so another depth has to stop the case here.
      ASSERT_EQ(s.mode.bpp, 32u);
      s.SetEncodings(c.list);
      s.Request(false);
      /* Updates may arrive in pieces: ask again until the picture is complete. */
      bool same = false;
      // Each round takes one update and compares the whole picture. A mismatch asks for a new full
      // picture, and after 20 rounds the case fails.
      for (int round = 0; round < 20 && !same; round++) {
         ASSERT_TRUE(s.WaitUpdate(20000));
         ASSERT_EQ(s.error, VNC_SUCCESS);
         same = true;
         for (int y = 0; y < 100 && same; y++) {
            for (int xx = 0; xx < 160; xx++) {
               // Only the low 24 bits carry colour; the fourth byte of a 32-bit pixel is padding
               // and may differ between the two sides.
               uint32 want = uint32(XGetPixel(img, xx, y)) & 0xffffff;
               uint32 got;
               memcpy(&got, s.fb.data() + y * s.mode.bytesPerLine + xx * 4, 4);
               if ((got & 0xffffff) != want) {
                  same = false;
                  break;
               }
            }
         }
         if (!same) {
            /* A full request always gets an answer; an incremental one waits for a change. */
            s.Request(false);
         }
      }
      EXPECT_TRUE(same);
      // Session leaves the socket open, so it is closed here before the next case connects.
      close(fd);
   }
   XDestroyImage(img);
   XFreeGC(x.dpy, gc);
   Stop(vnc);
}


/*
 * Our decoder against Xtigervnc, a VNC server that is itself the X server (security
 * None, loopback only): the scene is drawn through Xlib, the root window's cursor made
 * blank so the server paints none into the picture, and the decoder's buffer must
 * equal XGetImage of the root in each encoding.
 */
TEST(VNCPeers, DecoderMatchesXtigervnc)
{
   if (access("/usr/bin/Xtigervnc", X_OK) != 0) {
      GTEST_SKIP() << "Xtigervnc is not installed (tigervnc-standalone-server)";
   }
   int port = FreePort();
   int p[2];
   ASSERT_EQ(pipe(p), 0);
   // One process is both the X server and the VNC server: the display number comes back through
   // the pipe, while the VNC port is the one chosen above.
   pid_t server = Spawn({"Xtigervnc", "-displayfd", std::to_string(p[1]), "-geometry", "160x100",
                         "-depth", "24", "-rfbport", std::to_string(port), "-localhost",
                         "-SecurityTypes", "None", "-nolisten", "tcp", "-AlwaysShared",
                         "-noreset"});
   // Leaves the server as the sole holder of the write end, so that its early exit ends the read
   // below.
   close(p[1]);
   char buf[16] = {};
   std::string name;
   if (server > 0 && ReadAll(p[0], buf, 1, 10000)) {
      ssize_t r = read(p[0], buf + 1, sizeof buf - 2);
      (void)r;
      name = ":" + std::to_string(atoi(buf));
   }
   close(p[0]);
   Display *dpy = name.empty() ? nullptr : XOpenDisplay(name.c_str());
   if (dpy == nullptr) {
      // server may be -1 here if the spawn failed, which Stop accepts.
      Stop(server);
      GTEST_SKIP() << "Xtigervnc did not start";
   }
   Window root = DefaultRootWindow(dpy);
   GC gc = XCreateGC(dpy, root, 0, nullptr);
   // XCreatePixmapCursor takes a source and a mask of depth 1, whatever the depth of the root
   // window.
   Pixmap empty = XCreatePixmap(dpy, root, 1, 1, 1);
   XColor black = {};
   Cursor blank = XCreatePixmapCursor(dpy, empty, empty, &black, &black, 0, 0);
   XDefineCursor(dpy, root, blank);
   // Another step than in the x11vnc scene: column 1 is 0x000ab5 and column 159 is 0x06a66b.
   for (int i = 0; i < 160; i++) {
      XSetForeground(dpy, gc, (unsigned long)((i * 2741) & 0xffffff));
      XFillRectangle(dpy, root, gc, i, 0, 1, 50);
   }
   uint32 colours[] = {0xff0000, 0x00ff00, 0x0000ff, 0xffffff, 0x654321};
   for (int i = 0; i < 5; i++) {
      XSetForeground(dpy, gc, colours[i]);
      XFillRectangle(dpy, root, gc, 5 + i * 30, 55 + (i % 2) * 15, 27, 28);
   }
   XSync(dpy, False);
   // The scene does not change after this, so one reference picture serves all four cases.
   XImage *img = XGetImage(dpy, root, 0, 0, 160, 100, AllPlanes, ZPixmap);
   ASSERT_NE(img, nullptr);
   struct Case {
      const char *name;
      std::initializer_list<int32> list;
   } cases[] = {
      {"raw", {0}}, {"hextile", {5, 0}}, {"zrle", {16, 0}}, {"copyrect+zrle", {1, 16, 0}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      int fd = ConnectLoopback(port, 15000);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(Shim(fd));
      Session s(fd);
      ASSERT_TRUE(s.WaitInit());
      ASSERT_EQ(s.mode.bpp, 32u);
      s.SetEncodings(c.list);
      s.Request(false);
      bool same = false;
      // Same scheme as for x11vnc: compare after each update, and ask for the full picture again
      // on a mismatch.
      for (int round = 0; round < 20 && !same; round++) {
         ASSERT_TRUE(s.WaitUpdate(20000));
         ASSERT_EQ(s.error, VNC_SUCCESS);
         same = true;
         for (int y = 0; y < 100 && same; y++) {
            for (int xx = 0; xx < 160; xx++) {
               uint32 want = uint32(XGetPixel(img, xx, y)) & 0xffffff, got;
               memcpy(&got, s.fb.data() + y * s.mode.bytesPerLine + xx * 4, 4);
               if ((got & 0xffffff) != want) {
                  same = false;
                  break;
               }
            }
         }
         if (!same) {
            s.Request(false);
         }
      }
      EXPECT_TRUE(same);
      close(fd);
   }
   XDestroyImage(img);
   // The X resources are released while the connection is open, and the server is stopped after
   // the connection is closed.
   XFreeCursor(dpy, blank);
   XFreePixmap(dpy, empty);
   XFreeGC(dpy, gc);
   XCloseDisplay(dpy);
   Stop(server);
}

/*
 * Our decoder against QEMU's VNC server (loopback, no password) for a VM held before
 * its first instruction, whose screen is QEMU's own notice that the guest has not set
 * up its display: the decoder's buffer must equal QEMU's screendump of that screen.
 */
TEST(VNCPeers, DecoderMatchesQemuScreendump)
{
   if (access("/usr/bin/qemu-system-x86_64", X_OK) != 0) {
      GTEST_SKIP() << "qemu-system-x86 is not installed";
   }
   int port = FreePort();
   // QEMU's -vnc option takes a display number and listens on 5900 plus that number, so a lower
   // port could not be expressed. Port 40123 becomes display 34223.
   if (port <= 5900) {
      GTEST_SKIP() << "no free port above 5900";
   }
   // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
   // pointer to a literal.
   char dir[] = "/tmp/vncqemuXXXXXX";
   ASSERT_NE(mkdtemp(dir), nullptr);
   std::string dump = std::string(dir) + "/screen.ppm";
   int in[2], out[2];
   ASSERT_EQ(pipe(in), 0);
   ASSERT_EQ(pipe(out), 0);
   // A fork of its own because Spawn does not redirect stdin, and the monitor needs a pipe in both
   // directions.
   pid_t qemu = fork();
   if (qemu == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      // If the child kept the write end of its own stdin, closing in[1] in the parent would never
      // give it end of file.
      close(in[1]);
      close(out[0]);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 2);
      std::string vnc = "127.0.0.1:" + std::to_string(port - 5900);
      // -S keeps the virtual CPU stopped, so the screen stays still while it is dumped and
      // decoded. The cast on NULL gives the variadic call a sentinel of pointer type.
      execl("/usr/bin/qemu-system-x86_64", "qemu-system-x86_64", "-nodefaults", "-S", "-m", "32",
            "-accel", "tcg", "-vga", "std", "-display", "none", "-vnc", vnc.c_str(), "-monitor", "stdio",
            (char *)NULL);
      // Reached only if execl fails. _exit skips the exit handlers and the stdio buffers copied
      // from the test, which would otherwise be flushed twice.
      _exit(127);
   }
   // Without closing out[1] here, a read from out[0] would not end when QEMU exits.
   close(in[0]);
   close(out[1]);
   // The monitor answers each command with its next prompt.
   std::string monitor;
   // Consumes the monitor's output up to and including the next prompt, whose text is 7 characters
   // long. The buffer is searched before each read because one read may bring more than was
   // needed; what follows the prompt is kept for the next call.
   auto prompt = [&] {
      for (int i = 0; i < 1000; i++) {
         size_t at = monitor.find("(qemu) ");
         if (at != std::string::npos) {
            monitor.erase(0, at + 7);
            return true;
         }
         char b[4096];
         struct pollfd pfd = {out[0], POLLIN, 0};
         ssize_t r;
         if (poll(&pfd, 1, 20000) <= 0 || (r = read(out[0], b, sizeof b)) <= 0) {
            return false;
         }
         monitor.append(b, size_t(r));
      }
      return false;
   };
   // Returns true once the prompt after the command has arrived, which is how the test knows that
   // the monitor has finished with it.
   auto command = [&](const std::string &c) {
      std::string l = c + "\n";
      return WriteAll(in[1], l.data(), l.size()) && prompt();
   };
   // The prompt shown at startup has to be taken first; otherwise the first command would match it
   // and return before its own work was done.
   ASSERT_TRUE(prompt());
   struct Case {
      const char *name;
      std::initializer_list<int32> list;
   } cases[] = {{"raw", {0}}, {"hextile", {5, 0}}, {"zrle", {16, 0}}};
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      int fd = ConnectLoopback(port, 15000);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(Shim(fd));
      Session s(fd);
      ASSERT_TRUE(s.WaitInit());
      ASSERT_EQ(s.mode.bpp, 32u);
      s.SetEncodings(c.list);
      // Removing the last dump keeps a failed screendump from being compared against the file of
      // the case before.
      unlink(dump.c_str());
      ASSERT_TRUE(command("screendump " + dump));
      std::ifstream f(dump, std::ios::binary);
      std::string magic;
      uint32 w = 0, h = 0, maxv = 0;
      f >> magic >> w >> h >> maxv;
      // Exactly one whitespace character separates the PPM header from the pixels; skipping more
      // could swallow pixel bytes of the same value.
      f.get();
      ASSERT_EQ(magic, "P6");
      ASSERT_EQ(w, s.mode.width);
      ASSERT_EQ(h, s.mode.height);
      std::vector<uint8> rgb(size_t(w) * h * 3);
      f.read(reinterpret_cast<char *>(rgb.data()), std::streamsize(rgb.size()));
      // Reading exactly the expected size leaves the stream good, whereas a shorter file sets
      // eofbit and failbit.
      ASSERT_TRUE(f.good());
      // The notice is text on a background: a picture with something to get wrong.
      ASSERT_NE(std::count(rgb.begin(), rgb.end(), rgb[0]), std::ptrdiff_t(rgb.size()));
      s.Request(false);
      bool same = false;
      for (int round = 0; round < 20 && !same; round++) {
         ASSERT_TRUE(s.WaitUpdate(20000));
         ASSERT_EQ(s.error, VNC_SUCCESS);
         same = true;
         for (uint32 y = 0; y < h && same; y++) {
            for (uint32 x = 0; x < w; x++) {
               // PPM stores red, green and blue as bytes in that order; they are packed the way
               // the decoder's pixel is read, so 1, 2, 3 becomes 0x010203.
               const uint8 *p = &rgb[(size_t(y) * w + x) * 3];
               uint32 want = uint32(p[0]) << 16 | uint32(p[1]) << 8 | p[2], got;
               memcpy(&got, s.fb.data() + y * s.mode.bytesPerLine + x * 4, 4);
               if ((got & 0xffffff) != want) {
                  same = false;
                  break;
               }
            }
         }
         if (!same) {
            s.Request(false);
         }
      }
      EXPECT_TRUE(same);
      close(fd);
   }
   std::string quit = "quit\n";
   // Written directly and not through command, since no prompt follows a quit.
   WriteAll(in[1], quit.data(), quit.size());
   close(in[1]);
   Stop(qemu);
   close(out[0]);
   // The file goes before the directory because rmdir removes only empty directories.
   unlink(dump.c_str());
   rmdir(dir);
}

/* The libvncserver test server, driven a scene a line through pipes. */
struct ServerPeer {
   pid_t pid = -1;
   // to is the server's stdin and from its stdout; both stay -1 if the pipes could not be made.
   int to = -1, from = -1;
   // Bytes read but not yet consumed. Reply lines and raw pixels share one pipe, so all reading
   // goes through this buffer and each reader must remove just what it used.
   std::string buf;
   ServerPeer(int port, int w, int h, bool colourMapped)
   {
      int in[2], out[2];
      if (pipe(in) != 0 || pipe(out) != 0) {
         return;
      }
      // The child end and the parent end are separated as for QEMU: each side closes what it does
      // not use, so that closing one end is seen as end of file at the other.
      pid = fork();
      if (pid == 0) {
         dup2(in[0], 0);
         dup2(out[1], 1);
         close(in[1]);
         close(out[0]);
         int devnull = open("/dev/null", O_WRONLY);
         dup2(devnull, 2);
         std::string p = std::to_string(port), ws = std::to_string(w), hs = std::to_string(h);
         const char *peer = ZV_BINARY_DIR "/tests/vnc/vncserver-peer";
         execl(peer, peer, p.c_str(), ws.c_str(), hs.c_str(), colourMapped ? "8" : "32", (char *)NULL);
         _exit(127);
      }
      close(in[0]);
      close(out[1]);
      to = in[1];
      from = out[0];
   }
   ~ServerPeer()
   {
      if (to >= 0) {
         close(to);   /* end of input ends it */
      }
      Stop(pid);
      if (from >= 0) {
         close(from);
      }
   }
   bool Fill(size_t n)
   {
      // Reads until buf holds at least n bytes, and often more. Each wait is limited to 20 s; end
      // of file and errors give false.
      while (buf.size() < n) {
         char b[65536];
         struct pollfd p = {from, POLLIN, 0};
         ssize_t r;
         if (poll(&p, 1, 20000) <= 0 || (r = read(from, b, sizeof b)) <= 0) {
            return false;
         }
         buf.append(b, size_t(r));
      }
      return true;
   }
   std::string Line()
   {
      // Asking for one byte more than is buffered means "whatever comes next". A failure returns
      // an empty string, which matches none of the replies the test expects.
      for (int i = 0; i < 1000 && buf.find('\n') == std::string::npos; i++) {
         if (!Fill(buf.size() + 1)) {
            return "";
         }
      }
      size_t nl = buf.find('\n');
      if (nl == std::string::npos) {
         return "";
      }
      std::string l = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      return l;
   }
   std::string Ask(const std::string &cmd)
   {
      // One command, one reply line. Replies carry no tag, so the earlier ones must have been read
      // already or the answers would be off by one.
      std::string l = cmd + "\n";
      return WriteAll(to, l.data(), l.size()) ? Line() : "";
   }
   /* The server's own frame buffer: width, height, bytes a pixel and the pixels. */
   bool Dump(uint32 *w, uint32 *h, uint32 *bytes, std::vector<uint8> *pixels)
   {
      std::string l = Ask("dump");
      // The reply line is followed at once by the pixels: "ok 96 64 4" announces 96 * 64 * 4 =
      // 24576 bytes. sscanf comes first because Fill needs the three values it stores.
      if (sscanf(l.c_str(), "ok %u %u %u", w, h, bytes) != 3 || !Fill(size_t(*w) * *h * *bytes)) {
         return false;
      }
      pixels->assign(buf.begin(), buf.begin() + long(size_t(*w) * *h * *bytes));
      // Removes the pixels so that the next Line starts at the next reply.
      buf.erase(0, pixels->size());
      return true;
   }
};

/* Whether the decoder's buffer holds the server's picture (only the channels in 32 bits). */
bool SameAsServer(Session &s, ServerPeer &peer)
{
   uint32 w, h, bytes;
   std::vector<uint8> px;
   // A size that differs counts as "not the same", which also keeps the loops below within the
   // decoder's picture.
   if (!peer.Dump(&w, &h, &bytes, &px) || w != s.mode.width || h != s.mode.height) {
      return false;
   }
   for (uint32 y = 0; y < h; y++) {
      for (uint32 x = 0; x < w; x++) {
         uint32 got = 0, want = 0;
         // Only bytes bytes are copied into a zeroed word, so the same code handles pixels of one
         // and of four bytes.
         memcpy(&got, s.fb.data() + y * s.mode.bytesPerLine + x * bytes, bytes);
         memcpy(&want, &px[(size_t(y) * w + x) * bytes], bytes);
         uint32 mask = bytes == 4 ? 0xffffffu : 0xffu;
         if ((got & mask) != (want & mask)) {
            return false;
         }
      }
   }
   return true;
}

/* Asks for updates until the decoder's buffer is the server's picture, bounded. */
bool Converges(Session &s, ServerPeer &peer, bool incremental)
{
   // Only the first request may be incremental. The caller must have changed the scene before
   // that, or the server may have nothing to answer with; the repeats are full requests, which do
   // not wait for a change.
   s.Request(incremental);
   for (int round = 0; round < 20; round++) {
      if (!s.WaitUpdate(20000) || s.error != VNC_SUCCESS) {
         ADD_FAILURE() << "no update, error " << s.error << " after " << s.updates;
         return false;
      }
      if (SameAsServer(s, peer)) {
         return true;
      }
      s.Request(false);
   }
   return false;
}

/*
 * Our decoder against a libvncserver test server through the shim, scene by scene: the
 * first picture, paints, a CopyRect move, cut text, a bell, a DesktopSize change (the
 * decoder takes the new size and the picture follows), in each encoding; and a
 * colour-mapped 8-bit server whose colour map arrives before its pixels.
 */
TEST(VNCPeers, DecoderMatchesLibvncserverScenes)
{
   if (access(ZV_BINARY_DIR "/tests/vnc/vncserver-peer", X_OK) != 0) {
      GTEST_SKIP() << "libvncserver is not installed (libvncserver-dev)";
   }
   // -223 is the DesktopSize pseudo-encoding: a client must list it to be told of the resize at
   // the end of the scenes.
   struct Case {
      const char *name;
      bool colourMapped;
      std::initializer_list<int32> list;
   } cases[] = {
      {"raw", false, {0, -223}},
      {"hextile+copyrect", false, {5, 1, -223}},
      {"zrle+copyrect", false, {16, 1, -223}},
      {"8-bit colour map, hextile", true, {5, 1, -223}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      int port = FreePort();
      // Each case gets a new server, because the scenes change the picture and the size.
      ServerPeer peer(port, 96, 64, c.colourMapped);
      // Taking this line first keeps the replies to the later commands in step.
      ASSERT_EQ(peer.Line(), "ready");
      // Twelve strips of 8 pixels cover the width of 96, with heights from 64 down to 20. The last
      // colours are 231 and 0xe81fd9, so they fit in 8 and 24 bits.
      for (int i = 0; i < 12; i++) {
         char cmd[64];
         snprintf(cmd, sizeof cmd, "fill %d %d %d %d %x", i * 8, 0, 8, 64 - i * 4,
                  c.colourMapped ? unsigned(i * 21) : unsigned(i * 0x151a2b));
         ASSERT_EQ(peer.Ask(cmd), "ok");
      }
      int fd = ConnectLoopback(port, 15000);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(Shim(fd));
      Session s(fd);
      ASSERT_TRUE(s.WaitInit());
      ASSERT_EQ(s.mode.bpp, c.colourMapped ? 8u : 32u);
      s.SetEncodings(c.list);
      ASSERT_TRUE(Converges(s, peer, false));
      if (c.colourMapped) {
         // The server's 3-3-2 map, each channel's top byte: 255 is white, 0x24 red and green at 1/7.
         EXPECT_EQ(std::vector<uint16>(s.palette.begin() + 3 * 255, s.palette.end()),
                   (std::vector<uint16>{255, 255, 255}));
         // In 3-3-2, 0x24 is 001 001 00: red and green are 1 of 7, and 255 / 7 gives 36, while
         // blue is 0.
         EXPECT_EQ(std::vector<uint16>(s.palette.begin() + 3 * 0x24, s.palette.begin() + 3 * 0x25),
                   (std::vector<uint16>{36, 36, 0}));
      }
      ASSERT_EQ(peer.Ask("fill 40 20 30 25 ff"), "ok");
      ASSERT_TRUE(Converges(s, peer, true));
      ASSERT_EQ(peer.Ask("copy 0 0 40 30 50 30"), "ok");
      ASSERT_TRUE(Converges(s, peer, true));
      ASSERT_EQ(peer.Ask("cut clipboard from the server"), "ok");
      ASSERT_EQ(peer.Ask("bell"), "ok");
      // Cut text and a bell are not picture updates, so this fill gives the incremental request
      // something to answer with. The decoder takes in the other two messages on its way to that
      // update.
      ASSERT_EQ(peer.Ask("fill 0 60 96 4 0"), "ok");
      ASSERT_TRUE(Converges(s, peer, true));
      EXPECT_EQ(s.cut, "clipboard from the server");
      ASSERT_EQ(peer.Ask("resize 80 72"), "ok");
      s.Request(true);
      // Updates are taken until the desktopSize callback has recorded a width.
      for (int i = 0; i < 20 && s.newW == 0; i++) {
         ASSERT_TRUE(s.WaitUpdate(20000));
      }
      ASSERT_EQ(s.newW, 80u);
      ASSERT_EQ(s.newH, 72u);
      // The test has to hand the new size to the decoder itself. The stride changes with it, to 80
      // * 4 = 320 bytes at 32 bits or 80 at 8 bits.
      s.mode.width = s.newW;
      s.mode.height = s.newH;
      s.mode.bytesPerLine = s.newW * s.mode.bpp / 8;
      ASSERT_EQ(VNCDecode_SetMode(s.dec, &s.mode), VNC_SUCCESS);
      // A full request, because the pixels already in the buffer were laid out with the old
      // stride.
      ASSERT_TRUE(Converges(s, peer, false));
      close(fd);
   }
}


/*
 * Our encoder served over loopback TCP (RFB 3.8, security None) to a python client of
 * the test's own that decodes every rectangle itself: after scenes of paint, scrolls
 * and fills its frame buffer equals ours byte for byte.
 */
struct Served {
   // The encoder's output callback gets the address of this object, so it must stay in place, with
   // fd set, while the encoder is in use.
   int fd = -1;
   VNCEncoder *enc = nullptr;
   std::vector<uint8> fb;
   MKSModeInfo mode = {};
};

// Takes over the block b and releases it with free, so the encoder's buffers must come from
// malloc.
void WriteToSocket(void *d, void *b, size_t n)
{
   WriteAll(static_cast<Served *>(d)->fd, b, n);
   free(b);
}

TEST(VNCPeers, PythonClientDecodesOurEncoder)
{
   struct Case {
      const char *name;
      uint32 depth, bpp;
      std::vector<int32> encodings;
      // Text the client's output must contain; in the first mask row f0 is 11110000, the opaque
      // left half of the cursor. Null marks the cases that list no cursor encoding, where the
      // cursor is expected in the pixels instead.
      const char *expectEvent;
   } cases[] = {
      {"raw32", 24, 32, {0}, nullptr},
      {"hextile32", 24, 32, {5, 1}, nullptr},
      {"zrle32-cursor", 24, 32, {16, 1, -239, VNC_ENC_CURSOR_STATE},
       "cursor 8x8 mask f0f0f0f0f0f0f0f0"},
      {"zrle24", 24, 24, {16, 1}, nullptr},
      {"hextile16", 16, 16, {5, 1}, nullptr},
      {"seekable16", 16, 16,
       {VNC_ENC_SEEKABLE_ZRLE, VNC_ENC_ROP_FILL, 1, VNC_ENC_MODE_CHANGE2, VNC_ENC_DEFINE_CURSOR,
        VNC_ENC_CURSOR_STATE},
       "reset"},
   };
   std::string script = std::string(ZV_TEST_DIR) + "/rfb_client.py";
   char dir[] = "/tmp/vncPeersXXXXXX";
   ASSERT_NE(mkdtemp(dir), nullptr);
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      int ls = socket(AF_INET, SOCK_STREAM, 0);
      struct sockaddr_in a = {};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
      // The socket listens before the client is started, so its connection waits in the queue
      // until accept and no retry is needed.
      ASSERT_EQ(listen(ls, 1), 0);
      socklen_t len = sizeof a;
      getsockname(ls, reinterpret_cast<sockaddr *>(&a), &len);
      // The client is told this number on its command line and the serving loop stops at the same
      // one; the two must agree.
      const int updates = 8;
      std::string out = std::string(dir) + "/fb";
      std::vector<std::string> args = {"python3", script, std::to_string(ntohs(a.sin_port)), out,
                                       std::to_string(updates)};
      for (int32 e : c.encodings) {
         args.push_back(std::to_string(e));
      }
      int logPipe[2];
      ASSERT_EQ(pipe(logPipe), 0);
      pid_t py = Spawn(args, logPipe[1]);
      // Leaves the client holding the write end, so that the log read further down ends when the
      // client exits.
      close(logPipe[1]);
      ASSERT_GT(py, 0);
      struct pollfd pfd = {ls, POLLIN, 0};
      // accept alone would block for good if the client failed to start.
      ASSERT_EQ(poll(&pfd, 1, 15000), 1);
      Served sv;
      sv.fd = accept(ls, nullptr, nullptr);
      close(ls);
      ASSERT_GE(sv.fd, 0);
      /* Handshake. */
      char version[12];
      // The server side of the handshake. The two bytes 1, 1 offer one security type, None, and
      // the four zeros are the result "accepted"; their length is passed explicitly because the
      // literals are not read as C strings.
      WriteAll(sv.fd, "RFB 003.008\n", 12);
      ASSERT_TRUE(ReadAll(sv.fd, version, 12));
      WriteAll(sv.fd, "\x01\x01", 2);
      uint8 choice, shared;
      ASSERT_TRUE(ReadAll(sv.fd, &choice, 1));
      WriteAll(sv.fd, "\0\0\0\0", 4);
      ASSERT_TRUE(ReadAll(sv.fd, &shared, 1));

      sv.mode.width = 100;
      sv.mode.height = 70;
      sv.mode.depth = c.depth;
      sv.mode.bpp = c.bpp;
      // Packed rows of 400, 300 or 200 bytes for 32, 24 or 16 bits a pixel.
      sv.mode.bytesPerLine = 100 * c.bpp / 8;
      sv.mode.kind = MKS_MODE_KIND_TRUECOLOR;
      Raster_GetChannelMasks(c.depth, &sv.mode.redMask, &sv.mode.greenMask, &sv.mode.blueMask);
      uint32 bpp = c.bpp / 8;
      sv.fb.assign(size_t(sv.mode.bytesPerLine) * 70, 0);
      for (size_t i = 0; i < sv.fb.size(); i++) {
         // The second term changes every 512 bytes, which breaks up the repeat of the first: byte
         // 513 is 0xe07 ^ 1, cut to 0x06.
         sv.fb[i] = uint8((i * 7) ^ (i >> 9));
      }
      // The fourth byte of a 32-bit pixel carries no colour. It is kept zero because the final
      // comparison covers every byte.
      if (c.bpp == 32) {
         for (size_t i = 3; i < sv.fb.size(); i += 4) {
            sv.fb[i] = 0;
         }
      }
      // The mode and the frame buffer are set before ServerInit is sent, since ServerInit tells
      // the client the size and pixel format.
      ASSERT_EQ(VNCEncode_Create(&sv.enc, "peer", WriteToSocket, &sv), VNC_SUCCESS);
      VNCEncode_SetMode(sv.enc, &sv.mode, FALSE);
      VNCSharedFBInfo info = {sv.fb.data(), uint32(sv.fb.size()), 0, -1, 0};
      VNCEncode_SetSharedFBInfo(sv.enc, &info);
      ASSERT_EQ(VNCEncode_SendServerInit(sv.enc), VNC_SUCCESS);
      /* An 8 x 8 colour cursor whose right half is transparent. */
      std::vector<uint8> andPlane(8 * 8 * bpp), xorPlane(8 * 8 * bpp, 0);
      for (uint32 y = 0; y < 8; y++) {
         for (uint32 x = 0; x < 8; x++) {
            // AND 0 with XOR 0x80 replaces the pixel; AND 0xff with XOR 0 leaves the screen as it
            // is, which makes the right half transparent.
            memset(&andPlane[(y * 8 + x) * bpp], x < 4 ? 0 : 0xff, bpp);
            if (x < 4) {
               xorPlane[(y * 8 + x) * bpp] = 0x80;
            }
         }
      }
      SVGACursorData cursor = {};
      cursor.type = SVGA_CURSOR_TYPE_COLOR;
      cursor.width = cursor.height = 8;
      cursor.u.color.depth = c.depth;
      cursor.u.color.bpp = c.bpp;
      cursor.u.color.andMask = andPlane.data();
      cursor.u.color.xorMask = xorPlane.data();

      // The fixed seed makes each case draw the same scenes on each run. The values are reduced
      // with % because the standard distributions may differ between libraries.
      std::mt19937 rng(7);
      // Holds bytes not parsed yet: one read may bring half a message or several at once.
      std::vector<uint8> msg;
      int served = 0;
      bool done = false;
      for (int guard = 0; guard < 100000 && !done; guard++) {
         struct pollfd p = {sv.fd, POLLIN, 0};
         if (poll(&p, 1, 20000) != 1) {
            break;
         }
         uint8 buf[4096];
         ssize_t r = read(sv.fd, buf, sizeof buf);
         if (r <= 0) {
            break;
         }
         msg.insert(msg.end(), buf, buf + r);
         // Parses all complete messages in msg. VNC_IN_PROGRESS means that the rest is incomplete
         // and stays for the next read.
         for (;;) {
            size_t used = 0;
            VNCClientMessage m;
            VNCError e = VNCEncode_ParseClientMessage(sv.enc, msg.data(), msg.size(), &used, &m);
            if (e == VNC_IN_PROGRESS) {
               break;
            }
            ASSERT_EQ(e, VNC_SUCCESS);
            msg.erase(msg.begin(), msg.begin() + long(used));
            if (m.type != VNC_CLI_UPDATE_REQUEST) {
               continue;
            }
            // The cursor appears from the second update on, so the first one is the plain full
            // picture.
            if (served == 1) {
               VNCEncode_DefineCursor(sv.enc, &cursor);
               VNCEncode_ShowCursor(sv.enc, 20, 20);
            }
            if (served > 0) {   /* a scene step: paint, scroll, fill */
               // The rectangle stays on the 100 x 70 screen: x + w is at most 59 + 40 = 99 and y +
               // h at most 39 + 30 = 69.
               uint32 x = rng() % 60, y = rng() % 40, w = 1 + rng() % 40, h = 1 + rng() % 30;
               for (uint32 j = 0; j < h; j++) {
                  for (uint32 i = 0; i < w; i++) {
                     uint8 *px = sv.fb.data() + (y + j) * sv.mode.bytesPerLine + (x + i) * bpp;
                     // At 32 bits a pixel the 24-bit mask also keeps the fourth byte zero, as the
                     // initial picture has it.
                     uint32 v = uint32(rng()) & (c.depth == 16 ? 0xffff : 0xffffff);
                     memcpy(px, &v, bpp);
                  }
               }
               // Each change is made in the frame buffer first and then reported, so that the
               // encoder finds the new pixels there.
               VNCEncode_UpdateRect(sv.enc, VNC_XY(x, y), VNC_XY(w, h));
               Raster_CopyRect(sv.fb.data(), sv.mode.bytesPerLine, sv.fb.data(),
                               sv.mode.bytesPerLine, bpp, 0, 5, 0, 0, 100, 60);
               // The frame buffer has already scrolled up by 5 rows. If the encoder does not
               // accept the copy, the 100 x 60 target is reported as changed pixels, so the client
               // gets the same picture either way.
               if (VNCEncode_CopyRect(sv.enc, 0, 5, 3, 0, VNC_XY(100, 60)) != VNC_SUCCESS) {
                  VNCEncode_UpdateRect(sv.enc, 0, VNC_XY(100, 60));
               }
               // Runs for 24 in 24 and 16 in 16 bits; the cases with depth 24 in 32 bits skip the
               // fill. A fill the encoder does not take is reported as changed pixels too.
               if (c.depth == c.bpp) {
                  Raster_ROPFillRect(sv.fb.data(), sv.mode.bytesPerLine, bpp, 0x1234, 3, 50, 30,
                                     30, 20);
                  if (VNCEncode_ROPFillRect(sv.enc, 0x1234, 3, VNC_XY(50, 30), VNC_XY(30, 20)) !=
                      VNC_SUCCESS) {
                     VNCEncode_UpdateRect(sv.enc, VNC_XY(50, 30), VNC_XY(30, 20));
                  }
               }
            }
            // One pump for each request, before the next message is parsed: the first sends the
            // full picture, the later ones what has changed.
            ASSERT_EQ(VNCEncode_PumpUpdates(sv.enc, 0, VNC_XY(100, 70),
                                            served == 0 ? VNC_PUMP_FULL : VNC_PUMP_INCREMENTAL,
                                            nullptr, nullptr),
                      VNC_SUCCESS);
            // The break leaves just the parsing loop; done ends the outer one.
            if (++served == updates) {
               done = true;
               break;
            }
         }
      }
      int status = -1;
      waitpid(py, &status, 0);
      std::string events;
      char lb[4096];
      for (ssize_t r; (r = read(logPipe[0], lb, sizeof lb)) > 0;) {
         events.append(lb, size_t(r));
      }
      close(logPipe[0]);
      close(sv.fd);
      VNCEncode_Destroy(sv.enc);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << events;
      std::ifstream f(out, std::ios::binary);
      std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      // The client's file has 12 bytes ahead of the pixels, which the comparison skips.
      ASSERT_EQ(got.size(), 12 + sv.fb.size());
      /*
       * Clients without cursor encodings get the cursor drawn into the pixels: its opaque
       * left half (AND 0, XOR 0x80) at the position shown.
       */
      std::vector<uint8> want = sv.fb;
      // The cursor is drawn into the copy alone; sv.fb itself does not contain it.
      if (!c.expectEvent) {
         for (uint32 y = 20; y < 28; y++) {
            for (uint32 x = 20; x < 24; x++) {
               uint8 *px = want.data() + y * sv.mode.bytesPerLine + x * bpp;
               memset(px, 0, bpp);
               px[0] = 0x80;
            }
         }
      }
      size_t diff = 0;
      // Stops at the first byte that differs, so diff reaches the full size only if all are equal.
      // At 32 bits, a diff of 8404 is row 21, column 1.
      while (diff < want.size() && uint8(got[12 + diff]) == want[diff]) {
         diff++;
      }
      EXPECT_EQ(diff, want.size()) << "first difference at byte " << diff << "\n" << events;
      if (c.expectEvent) {
         EXPECT_NE(events.find(c.expectEvent), std::string::npos) << events;
      }
      // Removes the result so that the next case cannot read it as its own, and leaves the
      // directory empty for rmdir.
      unlink(out.c_str());
   }
   rmdir(dir);
}

} // namespace
