// The speed test of a roaming VM's storage and the tracking of the cache directory's free
// space: the start rule over a size-limited tmpfs, the averages of earlier sessions, the
// warning and the question loop of the periodic check, and the ring of statistics.
#include <fcntl.h>

#include "msg.h"
#include "roamingFixture.h"

using namespace roamfix;

namespace {

struct Seen {
   std::vector<std::string> posts;    // message ids
   std::vector<std::string> questions;
   std::vector<int> answers;          // answers to give, then 0
};
Seen seen;

class SnapshotRoamingSpaceTest : public RoamingTest {
protected:
   void SetUp() override
   {
      RoamingTest::SetUp();
      seen = Seen();
      MsgCallback cb = {};
      cb.post = [](int, const char *id, const char *) { seen.posts.push_back(id); };
      cb.question = [](char const *const *, int, const char *id, const char *) {
         seen.questions.push_back(id);
         if (seen.answers.empty()) {
            return 0;
         }
         int a = seen.answers.front();
         seen.answers.erase(seen.answers.begin());
         return a;
      };
      cb.progress = [](const char *, const char *, int, Bool) { return 0; };
      Msg_SetCallback(&cb);
   }
   // Runs fn with HOME (so the cache directory) on a tmpfs of the given size.
   int OnTmpfsHome(const std::string &size, const std::function<int()> &fn)
   {
      return InMountNamespace([&]() {
         if (mount("tmpfs", P("home").c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
            return 77;
         }
         return fn();
      });
   }
   static bool Posted(const std::string &id)
   {
      for (auto &p : seen.posts) {
         if (p == "msg.snapshot.roamingVM.diskSpace." + id) {
            return true;
         }
      }
      return false;
   }
};

#define SKIP_IF_REFUSED(rc)                                              \
   if ((rc) == 77) {                                                     \
      GTEST_SKIP() << "no private mount namespace with tmpfs here";      \
   }

TEST_F(SnapshotRoamingSpaceTest, SpeedTestReportsARate)
{
   int rc = OnTmpfsHome("64m", [&]() {
      std::string file = P("home/vm.kyrn");
      // Whether this file system takes unbuffered files decides the warning.
      int fd = open(P("home/probe").c_str(), O_CREAT | O_RDWR | O_DIRECT, 0600);
      bool direct = fd >= 0;
      if (fd >= 0) {
         close(fd);
      }
      unlink(P("home/probe").c_str());
      int32 kbps = -1;
      if (!RoamingVMSpeedTest(file.c_str(), 300, 0, &kbps) || kbps <= 0) {
         return 1;
      }
      if (!direct && !Warned("Speed test: Unbuf open failed; retrying buffered")) {
         return 2;
      }
      // Reading part of the time; and a test that ends at once still answers.
      if (!RoamingVMSpeedTest(file.c_str(), 300, 50, &kbps) || kbps <= 0) {
         return 3;
      }
      if (!RoamingVMSpeedTest(file.c_str(), 0, 0, &kbps) || kbps != 0) {
         return 4;
      }
      // No test file is left behind.
      return oracle::Shell("ls " + Q(P("home"))).find("speedtest") == std::string::npos ? 0 : 5;
   });
   SKIP_IF_REFUSED(rc);
   EXPECT_EQ(rc, 0);
}

TEST_F(SnapshotRoamingSpaceTest, FastEnoughWithoutATestForAnOrdinaryVM)
{
   MakeVm(kOneDisk, "", "16M", master_);
   // A directory that cannot hold the test file would fail any test that ran.
   std::string missing = P("nowhere/vm.kyrn");
   EXPECT_FALSE(Snapshot_IsFastEnoughForRoamingVM(missing.c_str(), FALSE));
   EXPECT_TRUE(Snapshot_IsFastEnoughForRoamingVM(MCfg().c_str(), TRUE));
}

// The start rule measures the cache directory: a first session needs the 50 MB margin.
TEST_F(SnapshotRoamingSpaceTest, FirstSessionNeedsTheMargin)
{
   struct Case {
      const char *size;
      int type;
   } cases[] = {{"40m", SNAPSHOT_ERROR_MEM}, {"60m", SNAPSHOT_ERROR_SUCCESS}};
   MakeMaster(kOneDisk);
   for (auto &k : cases) {
      SCOPED_TRACE(k.size);
      int rc = OnTmpfsHome(k.size, [&]() {
         RoamingVMCache *c = Open();
         if (c == nullptr) {
            return 1;
         }
         SnapshotError e = Snapshot_InitDiskSpaceTracking(c, ROAMINGVM_POLICY_COMMIT);
         Snapshot_FreeRoamingVMCache(c);
         if (e.type != k.type) {
            return 2;
         }
         if (Posted("noSession") != (k.type != SNAPSHOT_ERROR_SUCCESS)) {
            return 3;
         }
         return (gDiskSpaceTrackingData != nullptr) == (k.type == SNAPSHOT_ERROR_SUCCESS) ? 0 : 4;
      });
      SKIP_IF_REFUSED(rc);
      EXPECT_EQ(rc, 0);
   }
}

// Averages over the entries that are not empty; then the periodic check posts the warning
// in the ten-minute band and asks below the one-minute limit until the user stops.
TEST_F(SnapshotRoamingSpaceTest, AveragesWarningsAndTheQuestionLoop)
{
   MakeMaster(kOneDisk, "roamingVM.session.count = \"0\"\n");
   RoamingVMCache *c = nullptr;
   int rc = OnTmpfsHome("1g", [&]() {
      c = Open();
      if (c == nullptr || !Snapshot_IsSuccess(Snapshot_SessionShadow(c, 1, nullptr, nullptr))) {
         return 3;
      }
      SetKeys(SCfg(), {{"roamingVM.diskStats0.start", "104857600"},
                       {"roamingVM.diskStats3.start", "314572800"},
                       {"roamingVM.diskStats3.powerOff", "1000"},
                       {"roamingVM.diskStats3.suspend", "3000"}});
      if (!Snapshot_IsSuccess(Snapshot_InitDiskSpaceTracking(c, ROAMINGVM_POLICY_COMMIT))) {
         return 1;
      }
      DiskSpaceTrackingData *t = gDiskSpaceTrackingData;
      if (t == nullptr || t->avgStart != 209715200 || t->avgEnd != 1500 ||
          t->margin != 52428800) {
         return 2;
      }
      Snapshot_ResetDiskSpaceTracking();
      struct Step {
         uint32 policy;
         int64 headroom;           // free space above margin + avgEnd, in rates
         std::vector<int> answers; // to the question
         Bool stop, powerOff;
         const char *post;
         size_t asked;
      } steps[] = {
         {ROAMINGVM_POLICY_COMMIT, 100, {}, FALSE, FALSE, "warningLimitCommit", 0},
         {ROAMINGVM_POLICY_DISCARD, 100, {}, FALSE, FALSE, "warningLimitDiscard", 0},
         {ROAMINGVM_POLICY_KEEP, 100, {}, FALSE, FALSE, "warningLimitKeep", 0},
         {ROAMINGVM_POLICY_COMMIT, 1000, {}, FALSE, FALSE, nullptr, 0},
         {ROAMINGVM_POLICY_COMMIT, 10, {1, 1, 0}, TRUE, TRUE, nullptr, 3},
         {ROAMINGVM_POLICY_KEEP, 10, {1, 0}, TRUE, FALSE, nullptr, 2},
         {ROAMINGVM_POLICY_DISCARD, 10, {1, 5}, FALSE, FALSE, nullptr, 2},
      };
      const uint64 rate = 1000000; // bytes per second from earlier sessions
      int n = 0;
      for (auto &s : steps) {
         n++;
         seen.posts.clear();
         seen.questions.clear();
         seen.answers = s.answers;
         t->policy = s.policy;
         t->avgRuntime = 3 * rate; // nothing used yet: the rate is a third of it
         uint64 freeNow = FreeBytes(P("home"));
         t->avgEnd = freeNow - t->margin - (uint64)s.headroom * rate;
         Bool powerOff = 7;
         Bool stop = Snapshot_CheckDiskSpace(&powerOff);
         if (stop != s.stop || powerOff != s.powerOff) {
            return 10 + n;
         }
         if (seen.questions.size() != s.asked ||
             (s.post != nullptr) != !seen.posts.empty() || (s.post && !Posted(s.post))) {
            return 30 + n;
         }
      }
      Snapshot_FreeRoamingVMCache(c);
      return 0;
   });
   SKIP_IF_REFUSED(rc);
   EXPECT_EQ(rc, 0);
}

// The statistics ring: the next entry is written and the index wraps from 4 to 0.
TEST_F(SnapshotRoamingSpaceTest, RecordedStatisticsWrapAround)
{
   MakeMaster(kOneDisk);
   // A private file system, so that no other process changes the space measured.
   int rc = OnTmpfsHome("64m", [&]() {
      RoamingVMCache *c = Open();
      if (c == nullptr || !Snapshot_IsSuccess(Snapshot_SessionShadow(c, 2, nullptr, nullptr))) {
         return 1;
      }
      SetKeys(SCfg(), {{"roamingVM.diskStats.oldestDiskStats", "4"}});
      // A second set-up replaces the first record and frees it (the leak checker would
      // see it otherwise).
      for (int i = 0; i < 2; i++) {
         if (!Snapshot_IsSuccess(Snapshot_InitDiskSpaceTracking(c, ROAMINGVM_POLICY_COMMIT))) {
            return 2;
         }
      }
      Snapshot_ResetDiskSpaceTracking();
      gDiskSpaceTrackingData->freeAtInit = gDiskSpaceTrackingData->freeAtStart + 4096;
      SnapshotError e = Snapshot_RecordDiskStats();
      Snapshot_FreeRoamingVMCache(c);
      if (!Snapshot_IsSuccess(e) || gDiskSpaceTrackingData != nullptr) {
         return 3;
      }
      return Key(SCfg(), "roamingVM.diskStats.oldestDiskStats") == "0" &&
                   Key(SCfg(), "roamingVM.diskStats4.start") == "4096" &&
                   Key(SCfg(), "roamingVM.diskStats4.powerOff") == "0" &&
                   Key(SCfg(), "roamingVM.diskStats4.suspend") == "<none>"
                ? 0
                : 4;
   });
   SKIP_IF_REFUSED(rc);
   EXPECT_EQ(rc, 0);
}

} // namespace
