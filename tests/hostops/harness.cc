/*
 * Gives tests a running MKS core and a searchable copy of its log. The process-wide set-up runs
 * once, before the first MKS_Init: it chooses a home directory, starts preferences and threads,
 * points both log functions at Capture and installs the poll loop. After that each test empties
 * the captured lines, powers on, adds memory leaves and powers off again. Lines, Logged and
 * ClearLines share one list with Capture, guarded by one lock.
 */
#include "harness.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <mutex>

#include "log.h"
#include "pollDefault.h"
#include "preference.h"
#include "vthread.h"

namespace harness {

// Plug-in timers and console threads log while the test thread reads: every
// touch of the captured lines holds this lock.
static std::mutex linesLock;

// The caller must hold linesLock for as long as it uses the reference.
static std::vector<std::string> &
Store()
{
   static std::vector<std::string> lines;
   return lines;
}

std::vector<std::string>
Lines()
{
   std::lock_guard<std::mutex> hold(linesLock);
   return Store();
}

void
ClearLines()
{
   std::lock_guard<std::mutex> hold(linesLock);
   Store().clear();
}

bool
Logged(const std::string &needle)
{
   std::lock_guard<std::mutex> hold(linesLock);
   for (const auto &l : Store()) {
      if (l.find(needle) != std::string::npos) {
         return true;
      }
   }
   return false;
}

// Formats before taking the lock; a line longer than 2047 characters is cut.
static void
Capture(const char *fmt, va_list ap)
{
   char buf[2048];
   vsnprintf(buf, sizeof buf, fmt, ap);
   std::lock_guard<std::mutex> hold(linesLock);
   Store().push_back(buf);
}

void
Pass(int timeoutUS)
{
   Poll_LoopTimeout(FALSE, nullptr, 0, timeoutUS);
}

MKSModeInfo
Mode(uint32 w, uint32 h, uint32 bpp)
{
   MKSModeInfo m{};
   m.width = w;
   m.height = h;
   m.bpp = bpp;
   MKS_FillInMode(&m, MKS_MODE_BPP_GIVEN);
   return m;
}

}  // namespace harness

void
Powered::SetUpTestSuite()
{
   // The framework calls this for each test suite that uses the fixture, but the steps below
   // belong to the process.
   static bool once;
   if (once) {
      return;
   }
   once = true;
   // An empty home of our own: no user preferences are read or written there. A
   // death test's child process runs in its parent's and leaves it alone.
   if (const char *inherited = getenv("ZV_HOSTOPS_HOME")) {
      setenv("HOME", inherited, 1);
   } else {
      static char tmpl[] = "/tmp/zvhostopsXXXXXX";
      if (mkdtemp(tmpl) != nullptr) {
         setenv("HOME", tmpl, 1);
         setenv("ZV_HOSTOPS_HOME", tmpl, 1);
         atexit([] { rmdir(tmpl); });
      }
   }
   Preference_DisableUserPreferences();
   Preference_IDontWantPoll();
   Preference_Init();
   VThread_Init(1, "mks");
   logState.logFunc = harness::Capture;
   logState.warningFunc = harness::Capture;
   PollDefault_Install();
   MKS_SetRemote(TRUE);
}

void
Powered::SetUp()
{
   harness::ClearLines();
   ASSERT_TRUE(MKS_Init());
   ASSERT_TRUE(MKS_PowerOn());
}

void
Powered::TearDown()
{
   MKS_PowerOff();
   MKS_Exit();
}

// Returns null when the front end refuses the leaf. The backend then still belongs to this
// function, which destroys and frees it.
MemLeaf *
Powered::AddLeaf(const MemLeafCaps &caps, MKSHostOpsBackend **backend)
{
   MemLeaf *l = nullptr;
   MKSHostOpsBackend *b = MemLeaf_New(caps, &l);
   MKSHostOpsBackend *added = MKSHostOps_AddOutput(b, MKSHOSTOPS_KIND_VNC);
   if (added == nullptr) {
      b->destroy(b);
      free(b);
      return nullptr;
   }
   if (backend != nullptr) {
      *backend = b;
   }
   return l;
}
