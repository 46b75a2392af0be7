// The clipboard exchange: the receive state machine and the file-list filter on their
// own, then guest text served to and host text taken from real X clients (xclip, and a
// python-xlib requestor) on an Xvfb of the test's own.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Bool
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "mksClipboard.h"
#include "xvfb.h"

namespace {

std::vector<std::string> gForwarded;

void
Collect(const char *text, uint32 length)
{
   gForwarded.emplace_back(text, length);
}

TEST(MKSClipboardRecv, WholeAndIncrementalTransfers)
{
   MKSClipboard_SetSendHook(Collect);
   struct Chunk {
      bool incr;
      std::string data;
   };
   const std::string k30(30000, 'x');
   struct {
      const char *what;
      std::vector<Chunk> chunks;
      std::vector<size_t> forwardedLengths;
      bool pendingAfter;
   } cases[] = {
      {"five letters in one piece", {{false, "hello"}}, {5}, false},
      {"one letter", {{false, "a"}}, {1}, false},
      {"a single newline is an empty text", {{false, "\n"}}, {0}, false},
      {"text up to its first NUL", {{false, std::string("ab\0cd", 5)}}, {2}, false},
      {"too long in one piece is cut", {{false, std::string(70000, 'y')}}, {65435}, false},
      {"INCR of 3 x 30,000: 65,435 once; the end clears pending",
       {{true, ""}, {false, k30}, {false, k30}, {false, k30}, {false, ""}}, {65435}, false},
      {"INCR still pending after the cap until its empty chunk",
       {{true, ""}, {false, k30}, {false, k30}, {false, k30}}, {65435}, true},
      {"INCR of two chunks", {{true, ""}, {false, "abc"}, {false, "def"}, {false, ""}},
       {6}, false},
      {"INCR exactly one byte over the cap", {{true, ""}, {false, std::string(65436, 'z')},
       {false, ""}}, {65435}, false},
   };
   for (auto &c : cases) {
      SCOPED_TRACE(c.what);
      gForwarded.clear();
      MKSClipboardRecv *r = MKSClipboard_Recv();
      r->pending = FALSE;
      ASSERT_TRUE(MKSClipboard_BeginRequest(100));
      r->pending = TRUE;
      for (const Chunk &ch : c.chunks) {
         MKSClipboard_OnPropertyData(ch.incr, ch.data.data(), ch.data.size(), 200);
      }
      ASSERT_EQ(gForwarded.size(), c.forwardedLengths.size());
      for (size_t i = 0; i < gForwarded.size(); i++) {
         EXPECT_EQ(gForwarded[i].size(), c.forwardedLengths[i]);
      }
      EXPECT_EQ(r->pending != 0, c.pendingAfter);
   }

   // A new request within 1 s of the last data of a pending one is ignored.
   MKSClipboardRecv *r = MKSClipboard_Recv();
   r->pending = TRUE;
   r->lastData = 5000000;
   EXPECT_FALSE(MKSClipboard_BeginRequest(5999999));
   EXPECT_TRUE(MKSClipboard_BeginRequest(6000000));
   MKSClipboard_SetSendHook(nullptr);
}

TEST(MKSClipboardFilter, FileListsAreNotForwarded)
{
   MKSClipboard_SetSendHook(Collect);
   struct {
      const char *text;
      bool forwarded;
   } cases[] = {
      {"file:///etc/passwd", false},
      {"copy\nfile:///home/a", false},
      {"cut\n \r\n  file:///home/a", false},
      {"copy me", true},
      {"cut\nordinary", true},
      {"copy\n", true},
      {"file:", true},
      {"", true},
   };
   for (auto &c : cases) {
      gForwarded.clear();
      MKSX_SendHostText(c.text, (uint32)strlen(c.text));
      EXPECT_EQ(gForwarded.size() == 1, c.forwarded) << c.text;
   }
   MKSClipboard_SetSendHook(nullptr);
}

// ---- against X clients ----

std::string gGuest;
bool gArriving = false;

const char *
GuestSource(uint32 *length, Bool *arriving)
{
   *length = (uint32)gGuest.size();
   *arriving = gArriving;
   return gGuest.data();
}

class MKSClipboardX : public testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_TRUE(xvfb.Start("320x240x24"));
      dpy = XOpenDisplay(xvfb.Display().c_str());
      ASSERT_NE(dpy, nullptr);
      win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 100, 100, 0, 0, 0);
      XSelectInput(dpy, win, PropertyChangeMask);
      XMapWindow(dpy, win);
      XSync(dpy, False);
      MKSXClipboard_Attach(dpy, win);
      MKSClipboard_SetGuestTextSource(GuestSource);
      MKSClipboard_SetSendHook(Collect);
      gForwarded.clear();
      gArriving = false;
   }
   void TearDown() override
   {
      MKSXClipboard_Attach(nullptr, 0);
      MKSClipboard_SetGuestTextSource(nullptr);
      MKSClipboard_SetSendHook(nullptr);
      if (dpy != nullptr) {
         XCloseDisplay(dpy);
      }
   }
   void Pump(int waitMs)
   {
      XFlush(dpy);
      struct pollfd p = {ConnectionNumber(dpy), POLLIN, 0};
      if (XPending(dpy) == 0) {
         poll(&p, 1, waitMs);
      }
      while (XPending(dpy) > 0) {
         XEvent ev;
         XNextEvent(dpy, &ev);
         MKSXClipboard_HandleEvent(&ev);
      }
   }
   template <class F>
   bool PumpUntil(F done, int maxMs = 5000)
   {
      auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
      while (!done() && std::chrono::steady_clock::now() < end) {
         Pump(20);
      }
      return done();
   }
   // Runs a peer with DISPLAY set, feeding input, serving our events meanwhile; its
   // exit status and what it wrote.
   int RunPeer(std::vector<std::string> argv, const std::string &input, std::string *out,
               bool background = false)
   {
      int in[2], outp[2];
      if (pipe(in) != 0 || pipe(outp) != 0) {
         return -1;
      }
      pid_t pid = fork();
      if (pid == 0) {
         dup2(in[0], 0);
         dup2(outp[1], 1);
         int devnull = open("/dev/null", O_WRONLY);
         dup2(devnull, 2);
         close(in[1]);
         close(outp[0]);
         setenv("DISPLAY", xvfb.Display().c_str(), 1);
         std::vector<char *> args;
         for (auto &a : argv) {
            args.push_back(a.data());
         }
         args.push_back(nullptr);
         execvp(args[0], args.data());
         _exit(127);
      }
      if (pid < 0) {
         // waitpid and kill below would take -1 as "every process".
         for (int fd : {in[0], in[1], outp[0], outp[1]}) {
            close(fd);
         }
         return -1;
      }
      close(in[0]);
      close(outp[1]);
      if (!input.empty()) {
         (void)!write(in[1], input.data(), input.size());
      }
      close(in[1]);
      fcntl(outp[0], F_SETFL, O_NONBLOCK);
      int status = -1;
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      bool exited = false;
      while (!exited && std::chrono::steady_clock::now() < end) {
         Pump(10);
         char buf[4096];
         ssize_t n;
         while ((n = read(outp[0], buf, sizeof buf)) > 0) {
            if (out != nullptr) {
               out->append(buf, n);
            }
         }
         exited = waitpid(pid, &status, WNOHANG) == pid;
      }
      if (!exited) {
         kill(pid, SIGKILL);
         waitpid(pid, &status, 0);
      }
      char buf[4096];
      ssize_t n;
      while ((n = read(outp[0], buf, sizeof buf)) > 0) {
         if (out != nullptr) {
            out->append(buf, n);
         }
      }
      close(outp[0]);
      (void)background;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
   }
   XvfbServer xvfb;
   Display *dpy = nullptr;
   Window win = 0;
};

TEST_F(MKSClipboardX, GuestTextServedToXClients)
{
   gGuest = "gr\xfc\xdf" "e";   // Latin-1, as a VNC client delivers cut text
   MKSX_OfferSelection();
   struct {
      std::vector<std::string> argv;
      int status;
      std::string out;
   } cases[] = {
      {{"xclip", "-o", "-selection", "clipboard", "-target", "STRING"}, 0,
       "gr\xfc\xdf" "e"},
      {{"xclip", "-o", "-selection", "primary", "-target", "STRING"}, 0, "gr\xfc\xdf" "e"},
      // xclip asks for UTF8_STRING by default.
      {{"xclip", "-o", "-selection", "clipboard"}, 0, "gr\xc3\xbc\xc3\x9f" "e"},
      {{"xclip", "-o", "-selection", "clipboard", "-target", "UTF8_STRING"}, 0,
       "gr\xc3\xbc\xc3\x9f" "e"},
      {{"xclip", "-o", "-selection", "clipboard", "-target", "COMPOUND_TEXT"}, 0,
       "gr\xfc\xdf" "e"},
      {{"xclip", "-o", "-selection", "clipboard", "-target", "TARGETS"}, 0,
       "STRING\nUTF8_STRING\nCOMPOUND_TEXT\n"},
      {{"xclip", "-o", "-selection", "clipboard", "-target", "TEXT"}, 1, ""},
   };
   for (auto &c : cases) {
      SCOPED_TRACE(c.argv.back());
      std::string out;
      int status = RunPeer(c.argv, "", &out);
      EXPECT_EQ(status != 0, c.status != 0);
      if (c.status == 0) {
         EXPECT_EQ(out, c.out);
      }
   }

   // While the text is still arriving from the guest it is refused.
   gArriving = true;
   std::string out;
   EXPECT_NE(RunPeer({"xclip", "-o", "-selection", "clipboard"}, "", &out), 0);
   gArriving = false;

   // Emptied: the console gives up both selections.
   gGuest.clear();
   MKSX_OfferSelection();
   Atom clip = XInternAtom(dpy, "CLIPBOARD", False);
   EXPECT_EQ(XGetSelectionOwner(dpy, clip), (Window)None);
   EXPECT_EQ(XGetSelectionOwner(dpy, XA_PRIMARY), (Window)None);
}

TEST_F(MKSClipboardX, RequestorWithoutAProperty)
{
   gGuest = "obsolete";
   MKSX_OfferSelection();
   // An old-style requestor: the answer lands in a property named like the target.
   const char *script =
      "import sys\n"
      "from Xlib import X, display, Xatom\n"
      "d = display.Display()\n"
      "w = d.screen().root.create_window(0, 0, 1, 1, 0, X.CopyFromParent)\n"
      "w.convert_selection(d.intern_atom('CLIPBOARD'), Xatom.STRING, X.NONE, X.CurrentTime)\n"
      "d.flush()\n"
      "while True:\n"
      "    e = d.next_event()\n"
      "    if e.type == X.SelectionNotify:\n"
      "        p = w.get_full_property(e.property, X.AnyPropertyType) if e.property else None\n"
      "        sys.stdout.write('%s %s' % (d.get_atom_name(e.property) if e.property else 'None',\n"
      "                         p.value.decode() if p else ''))\n"
      "        break\n";
   std::string out;
   ASSERT_EQ(RunPeer({"/usr/bin/python3", "-c", script}, "", &out), 0);
   EXPECT_EQ(out, "STRING obsolete");
}

// xclip takes ownership in a child after it returns: wait until it owns the selection.
bool OwnedByPeer(Display *d, Atom selection, Window ours)
{
   Window w = XGetSelectionOwner(d, selection);
   return w != None && w != ours;
}

TEST_F(MKSClipboardX, HostTextReachesTheGuest)
{
   Atom clip = XInternAtom(dpy, "CLIPBOARD", False);
   // A request the owner does not answer within the console's second is dropped; on a
   // loaded machine the peer can be that slow, so a request is made again (bounded).
   auto request = [&](auto done) {
      for (int attempt = 0; attempt < 5; attempt++) {
         MKSClipboard_Recv()->pending = FALSE;
         MKSX_RequestHostSelection();
         if (PumpUntil(done, 3000)) {
            return true;
         }
      }
      return false;
   };
   // xclip -i stays in the background as the owner of PRIMARY.
   std::string out;
   ASSERT_EQ(RunPeer({"xclip", "-i", "-selection", "primary", "-loops", "5"}, "from host",
                     &out), 0);
   ASSERT_TRUE(PumpUntil([&] { return OwnedByPeer(dpy, XA_PRIMARY, win); }));
   ASSERT_TRUE(request([] { return !gForwarded.empty(); }));
   EXPECT_EQ(gForwarded[0], "from host");

   // With the console owning PRIMARY itself the request goes to the CLIPBOARD owner.
   gForwarded.clear();
   gGuest = "guest";
   XSetSelectionOwner(dpy, XA_PRIMARY, win, CurrentTime);
   ASSERT_EQ(RunPeer({"xclip", "-i", "-selection", "clipboard", "-loops", "5"},
                     "from clipboard", &out), 0);
   ASSERT_TRUE(PumpUntil([&] { return OwnedByPeer(dpy, clip, win); }));
   ASSERT_TRUE(request([] { return !gForwarded.empty(); }));
   EXPECT_EQ(gForwarded[0], "from clipboard");

   // A file list copied by a file manager is not forwarded. The xclip before it still
   // runs: the new one must own the selection before the console asks.
   gForwarded.clear();
   Window before = XGetSelectionOwner(dpy, clip);
   ASSERT_EQ(RunPeer({"xclip", "-i", "-selection", "clipboard", "-loops", "5"},
                     "copy\nfile:///home/user/secret", &out), 0);
   ASSERT_TRUE(PumpUntil([&] {
      return OwnedByPeer(dpy, clip, win) && XGetSelectionOwner(dpy, clip) != before;
   }));
   ASSERT_TRUE(request([] { return MKSClipboard_Recv()->pending == 0; }));
   EXPECT_TRUE(gForwarded.empty());
}

}  // namespace
