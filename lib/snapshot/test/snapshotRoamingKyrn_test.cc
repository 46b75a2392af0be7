// A running roaming VM works on its own shadow in process mode: the stand-in VM process,
// started on the shadow configuration in the shadow directory, opens the cache, starts a
// session (registered in the master, caches beside its configuration), copies the
// run-time state and resets its caches.
#include <poll.h>

#include "roamingFixture.h"

using namespace roamfix;

namespace {

const char *kStandin = ZV_BINARY_DIR "/tests/support/kyrn-standin/kyrn-standin";

// The stand-in with pipes on its standard input and output, run in dir; reads are bounded.
class Standin {
public:
   Standin(const std::string &cfg, const std::string &dir)
   {
      int in[2], out[2];
      if (pipe(in) != 0 || pipe(out) != 0) {
         return;
      }
      pid_ = fork();
      if (pid_ == 0) {
         dup2(in[0], 0);
         dup2(out[1], 1);
         close(in[1]);
         close(out[0]);
         if (chdir(dir.c_str()) != 0) {
            _exit(126);
         }
         execl(kStandin, kStandin, cfg.c_str(), (char *)NULL);
         _exit(127);
      }
      close(in[0]);
      close(out[1]);
      to_ = in[1];
      from_ = out[0];
   }
   ~Standin()
   {
      if (to_ >= 0) {
         close(to_);
      }
      if (pid_ > 0) {
         int st;
         for (int i = 0; i < 100 && waitpid(pid_, &st, WNOHANG) != pid_; i++) {
            poll(nullptr, 0, 50);
         }
         kill(pid_, SIGKILL);
         waitpid(pid_, nullptr, 0);
      }
      if (from_ >= 0) {
         close(from_);
      }
   }
   // The reply line, or "" after 30 s or at the end of output.
   std::string Ask(const std::string &command)
   {
      if (!command.empty()) {
         std::string l = command + "\n";
         if (write(to_, l.data(), l.size()) != (ssize_t)l.size()) {
            return "";
         }
      }
      while (buf_.find('\n') == std::string::npos) {
         struct pollfd p = {from_, POLLIN, 0};
         if (poll(&p, 1, 30000) <= 0) {
            return "";
         }
         char b[512];
         ssize_t n = read(from_, b, sizeof b);
         if (n <= 0) {
            return "";
         }
         buf_.append(b, (size_t)n);
      }
      size_t nl = buf_.find('\n');
      std::string l = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return l;
   }

private:
   pid_t pid_ = -1;
   int to_ = -1, from_ = -1;
   std::string buf_;
};

class SnapshotRoamingKyrnTest : public RoamingTest {};

TEST_F(SnapshotRoamingKyrnTest, RunningVMStartsItsSessionInProcess)
{
   MakeMaster(kOneDisk, "nvram = \"vm.nvram\"\n");
   WriteFile(M("vm.nvram"), "firmware settings");
   RoamingVMCache *c = Open();
   ASSERT_NE(c, nullptr);
   ASSERT_TRUE(Snapshot_IsSuccess(Snapshot_SessionShadow(c, 2, nullptr, nullptr)));
   Snapshot_FreeRoamingVMCache(c);

   {
      Standin vm(SCfg(), SDir());
      ASSERT_EQ(vm.Ask(""), "ready");
      EXPECT_EQ(vm.Ask("roam-open"), "ok level 2");
      EXPECT_EQ(vm.Ask("roam-shadow 4"), "ok level 4");
      EXPECT_EQ(Key(MCfg(), "roamingVM.session.count"), "1");
      EXPECT_TRUE(Exists(S("vm.cache.vmdk")));
      EXPECT_TRUE(Exists(S("vm.change.vmdk")));
      EXPECT_EQ(ReadFile(S("vm.nvram")), "firmware settings");
      EXPECT_EQ(BackingOf(S("vm.change.vmdk")), S("vm.cache.vmdk"));
      ASSERT_TRUE(DiskWrite(S("vm.change.vmdk"), 0, 64, 3));
      // Reset: the write cache starts empty again on a fresh read cache.
      EXPECT_EQ(vm.Ask("roam-reset"), "ok level 4");
      ASSERT_TRUE(LibRaw(M("vm.vmdk"), P("master.raw")));
      EXPECT_TRUE(LibSame(S("vm.change.vmdk"), P("master.raw")));
      EXPECT_EQ(vm.Ask("roam-close"), "ok");
      EXPECT_EQ(vm.Ask("quit"), "ok");
   }
}

} // namespace
