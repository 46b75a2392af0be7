// The socket tree, registration and the configuration lock, inside a private mount
// namespace (tmpfs on /var/run): modes and owners checked with stat(1), the link name
// checked with md5sum(1) of realpath(1), user directories taken over or refused, live,
// stale and foreign registrations, two registrations at once, and a process directory
// swapped for a link to a decoy, run as root and as a user keeping effective root.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <regex>

#include "cnxTestUtil.h"
#include "fileLock.h"
#include "posix.h"

using namespace cnxtest;

namespace {

const uid_t kUser = 4321;   // has no user entry: its directory is named by the uid

std::string
Stat(const std::string &path)
{
   int st = 0;
   std::string out = oracle::Shell("stat -c '%F %a %u' '" + path + "' 2>/dev/null", &st);
   while (!out.empty() && out.back() == '\n') {
      out.pop_back();
   }
   return st == 0 ? out : "missing";
}

std::string
ProcessDir()
{
   char *p = nullptr;
   CnxGetSocketDir(FALSE, getuid(), nullptr, &p);
   std::string s = p;
   free(p);
   return s;
}

// Real user kUser, effective root: the privileges of the console and the VM process.
bool
BecomeUserKeepingRoot()
{
   return setresgid(kUser, 0, 0) == 0 && setresuid(kUser, 0, 0) == 0;
}

class CnxSocketDir : public testing::Test {
protected:
   void SetUp() override
   {
      std::string why;
      if (!EnterPrivateRun(&why)) {
         GTEST_SKIP() << why;
      }
      umask(022);
      signal(SIGPIPE, SIG_IGN);
      StartCapture();
      cfg = dir.File("a.cfg");
      WriteFile(cfg, "config\n");
   }
   TempDir dir;
   std::string cfg;
};

TEST_F(CnxSocketDir, TreeModesOwnersAndCounting)
{
   ASSERT_TRUE(Cnx_CreateSocketDir(0));
   std::string proc = ProcessDir();
   EXPECT_EQ(Stat("/var/run/zorvik"), "directory 755 0");
   EXPECT_EQ(Stat("/var/run/zorvik/root_0"), "directory 700 0");
   EXPECT_EQ(Stat(proc), "directory 755 0");
   EXPECT_EQ(CnxPidFromLink(proc.c_str()), getpid());
   // Counted: the second creation only counts, the matching last removal removes.
   ASSERT_TRUE(Cnx_CreateSocketDir(0));
   WriteFile(proc + "/leftover", "x");
   EXPECT_TRUE(Cnx_RemoveSocketDir());
   EXPECT_EQ(Stat(proc), "directory 755 0");
   EXPECT_TRUE(Cnx_RemoveSocketDir());
   EXPECT_EQ(Stat(proc), "missing");

   // A user without a user entry, keeping effective root.
   EXPECT_EQ(InChild([] {
                if (!BecomeUserKeepingRoot() || !Cnx_CreateSocketDir(77)) {
                   return 1;
                }
                return CnxPidFromLink(ProcessDir().c_str()) == 77 ? 0 : 2;
             }),
             0);
   EXPECT_EQ(Stat("/var/run/zorvik/4321"), "directory 700 4321");
   std::string listing = oracle::Shell("ls /var/run/zorvik/4321");
   EXPECT_NE(listing.find("_77"), std::string::npos) << listing;
   std::string child = "/var/run/zorvik/4321/" + listing.substr(0, listing.find('\n'));
   EXPECT_EQ(Stat(child), "directory 755 4321");
}

TEST_F(CnxSocketDir, UserDirectoryTakenOverOrRefused)
{
   struct {
      const char *name;
      const char *setup;   // shell commands preparing /var/run/zorvik/4321
      bool ok;
      const char *text;
      const char *after;
   } cases[] = {
      { "owned by root: taken over", "mkdir -m 700 U", true,
        "exists but is owned by root. Attempting to fix it.", "directory 700 4321" },
      { "mode 0755", "mkdir -m 755 U && chown 4321 U", false,
        "has incorrect permissions (0755)", "directory 755 4321" },
      { "another owner", "mkdir -m 700 U && chown 999 U", false, "has the wrong owner",
        "directory 700 999" },
      { "not a directory", "touch U", false, "is not a directory", "regular empty file 644 0" },
      { "a link to a directory", "mkdir -m 700 /var/run/decoy && chown 4321 /var/run/decoy && "
                                 "ln -s /var/run/decoy U", false, "is not a directory",
        "symbolic link 777 0" },
   };
   for (auto &c : cases) {
      SCOPED_TRACE(c.name);
      oracle::Shell("rm -rf /var/run/zorvik /var/run/decoy; mkdir -m 755 /var/run/zorvik");
      int st = 0;
      oracle::Shell(std::string("cd /var/run/zorvik && ") +
                       std::regex_replace(c.setup, std::regex("\\bU\\b"), "4321"), &st);
      ASSERT_EQ(st, 0);
      int rc = InChild([&] {
         StartCapture();
         if (!BecomeUserKeepingRoot()) {
            return 9;
         }
         bool ok = Cnx_CreateSocketDir(0);
         return (ok ? 1 : 0) | (CapturedHas(c.text) ? 2 : 0);
      });
      EXPECT_EQ(rc, (c.ok ? 1 : 0) | 2);
      EXPECT_EQ(Stat("/var/run/zorvik/4321"), c.after);
   }
}

TEST_F(CnxSocketDir, BaseDirectoryRepairedOnlyWhenRootsOwn)
{
   oracle::Shell("rm -rf /var/run/zorvik && mkdir -m 700 /var/run/zorvik");
   ASSERT_TRUE(Cnx_CreateSocketDir(0));
   EXPECT_EQ(Stat("/var/run/zorvik"), "directory 755 0");
   ASSERT_TRUE(Cnx_RemoveSocketDir());

   // A link in its place (to a directory of the user): nothing is changed through it.
   std::string decoy = dir.File("decoy");
   oracle::Shell("rm -rf /var/run/zorvik && mkdir -m 700 " + decoy + " && chown 4321 " + decoy +
                 " && ln -s " + decoy + " /var/run/zorvik");
   EXPECT_FALSE(Cnx_CreateSocketDir(0));
   EXPECT_EQ(Stat(decoy), "directory 700 4321");
   EXPECT_EQ(oracle::Shell("ls -A " + decoy), "");
   unlink("/var/run/zorvik");
}

TEST_F(CnxSocketDir, LinkNameIsTheMd5OfTheRealPath)
{
   std::string alias = dir.File("alias.cfg");
   ASSERT_EQ(symlink(cfg.c_str(), alias.c_str()), 0);
   std::string md5 = oracle::Shell("printf %s \"$(realpath '" + alias + "')\" | md5sum").substr(0, 32);
   char *viaAlias = CnxUnix_HashCfg(alias.c_str());
   char *viaReal = CnxUnix_HashCfg(cfg.c_str());
   EXPECT_EQ(std::string(viaAlias), "/var/run/zorvik/" + md5);
   EXPECT_STREQ(viaAlias, viaReal);
   free(viaAlias);
   free(viaReal);
   // A path that does not exist is hashed as given.
   std::string missing = "/no/such/dir/b.cfg";
   std::string md5Missing = oracle::Shell("printf %s '" + missing + "' | md5sum").substr(0, 32);
   char *h = CnxUnix_HashCfg(missing.c_str());
   EXPECT_EQ(std::string(h), "/var/run/zorvik/" + md5Missing);
   free(h);
   char *lock = CnxUnix_LockPath(missing.c_str());
   EXPECT_EQ(std::string(lock), "/var/run/zorvik/rivur_" + md5Missing);
   free(lock);
}

// A file that is there but whose real path cannot be taken gets no link name at all:
// hashed as given it would meet another name's registration.
TEST_F(CnxSocketDir, FileWithoutARealPathHasNoLinkName)
{
   // A relative name under a working directory deeper than the path limit: stat finds
   // the file, realpath cannot name it.
   char *here = getcwd(nullptr, 0);
   ASSERT_NE(here, nullptr);
   struct Back {
      char *to;
      ~Back()
      {
         (void)!chdir(to);
         free(to);
      }
   } back{ here };
   ASSERT_EQ(chdir(dir.path.c_str()), 0);
   std::string part(200, 'd');
   for (int depth = 0; depth * 201 <= PATH_MAX; depth++) {
      ASSERT_EQ(mkdir(part.c_str(), 0700), 0);
      ASSERT_EQ(chdir(part.c_str()), 0);
   }
   WriteFile("deep.cfg", "config\n");
   struct stat st;
   ASSERT_EQ(stat("deep.cfg", &st), 0);
   char *h = CnxUnix_HashCfg("deep.cfg");
   EXPECT_EQ(h, nullptr) << (h != nullptr ? h : "");
   free(h);
}

// One process's registration: its socket directory, a listener "mks" and the link.
struct Registered {
   CnxAuthParams *params = nullptr;
   CnxConnection *listener = nullptr;
   // fresh: a forked child takes a directory of its own, as a process of its own would.
   bool Listen(bool fresh = false)
   {
      if (fresh) {
         CnxResetSocketDirState();
      }
      if (!Cnx_CreateSocketDir(0)) {
         return false;
      }
      params = CnxUtil_AllocAuthParams();
      CnxUtil_SetLocal(params, "mks", nullptr, nullptr, 1);
      listener = Cnx_NewConnection();
      return Cnx_Listen(params, listener);
   }
   // Stops listening; the socket file stays, so connects to it are refused.
   void Stop()
   {
      Cnx_FreeConnection(listener);
      listener = nullptr;
   }
   ~Registered()
   {
      Cnx_FreeConnection(listener);
      CnxUtil_FreeAuthParams(params);
   }
};

TEST_F(CnxSocketDir, LiveStaleAndForeignRegistrations)
{
   char *link = CnxUnix_HashCfg(cfg.c_str());
   Registered me;
   ASSERT_TRUE(me.Listen());
   ASSERT_TRUE(Cnx_UseConfigFile(cfg.c_str(), TRUE, "mks"));
   EXPECT_EQ(CnxPidFromLink(link), getpid());
   EXPECT_TRUE(CapturedHas("Setup symlink " + std::string(link) + " -> " + ProcessDir()));

   auto otherProcess = [&](bool doRegister) {
      return InChild([&] {
         StartCapture();
         Registered other;
         if (!other.Listen(true)) {
            return 9;
         }
         bool ok = Cnx_UseConfigFile(cfg.c_str(), doRegister, "mks");
         bool told = CapturedHas("Another process is already running for this config file : "
                                 "pid=" + std::to_string(getppid()));
         return (ok ? 1 : 0) | (told ? 2 : 0);
      });
   };
   // Live: refused, link untouched; unregistering from another process leaves it.
   EXPECT_EQ(otherProcess(true), 2);
   EXPECT_EQ(CnxPidFromLink(link), getpid());
   EXPECT_EQ(otherProcess(false), 1);
   EXPECT_EQ(CnxPidFromLink(link), getpid());

   // Stale: the socket refuses, the link is replaced.
   me.Stop();
   EXPECT_EQ(otherProcess(true), 1);
   EXPECT_NE(CnxPidFromLink(link), getpid());

   // Foreign: a link to a directory outside the users' directories is never probed
   // (even with a live socket there) and counts as stale.
   std::string decoy = dir.File("decoy");
   mkdir(decoy.c_str(), 0755);
   CnxConnection fake = {};
   fake.sock = socket(AF_UNIX, SOCK_STREAM, 0);
   sockaddr_un sa = {};
   sa.sun_family = AF_UNIX;
   snprintf(sa.sun_path, sizeof sa.sun_path, "%s/mks-fd", decoy.c_str());
   ASSERT_EQ(bind(fake.sock, (sockaddr *)&sa, sizeof sa), 0);
   ASSERT_EQ(listen(fake.sock, 2), 0);
   unlink(link);
   ASSERT_EQ(symlink(decoy.c_str(), link), 0);
   EXPECT_TRUE(Cnx_UseConfigFile(cfg.c_str(), TRUE, "mks"));
   EXPECT_EQ(CnxPidFromLink(link), getpid());
   close(fake.sock);
   EXPECT_TRUE(Cnx_UseConfigFile(cfg.c_str(), FALSE, "mks"));
   struct stat st;
   EXPECT_NE(lstat(link, &st), 0);
   free(link);
   Cnx_RemoveSocketDir();
}

TEST_F(CnxSocketDir, TwoRegistrationsAtOnceOneWins)
{
   int go[2], results[2], done[2];
   ASSERT_EQ(pipe(go), 0);
   ASSERT_EQ(pipe(results), 0);
   ASSERT_EQ(pipe(done), 0);
   pid_t kids[2];
   for (pid_t &k : kids) {
      k = fork();
      if (k == 0) {
         close(done[1]);
         Registered r;
         char c = r.Listen(true) ? 'L' : 'X';
         char g;
         if (read(go[0], &g, 1) != 1) {
            _exit(1);
         }
         if (c == 'L') {
            c = Cnx_UseConfigFile(cfg.c_str(), TRUE, "mks") ? 'W' : 'R';
         }
         if (write(results[1], &c, 1) != 1) {
            _exit(1);
         }
         // Stay listening until both have tried.
         TimedIO_WaitReadable(done[0], 20000);
         _exit(0);
      }
   }
   ASSERT_EQ(write(go[1], "gg", 2), 2);
   std::string got;
   for (int i = 0; i < 2; i++) {
      char c = '?';
      int n = 0;
      ASSERT_TRUE(TimedIO_ReadAll(results[0], &c, 1, &n, 20000));
      got += c;
   }
   close(done[1]);
   for (pid_t k : kids) {
      waitpid(k, nullptr, 0);
   }
   std::sort(got.begin(), got.end());
   EXPECT_EQ(got, "RW");
}

TEST_F(CnxSocketDir, SwappedProcessDirectoryLeavesTheDecoyAlone)
{
   ASSERT_TRUE(Cnx_CreateSocketDir(0));
   ASSERT_TRUE(Cnx_UseConfigFile(cfg.c_str(), TRUE, "mks"));
   std::string proc = ProcessDir();
   // The configuration link itself, made and removed.
   ASSERT_TRUE(CnxUnix_LinkConfigFile(cfg.c_str(), TRUE));
   char *target = Posix_ReadLink((proc + "/configFile").c_str());
   EXPECT_STREQ(target, cfg.c_str());
   free(target);
   ASSERT_TRUE(CnxUnix_LinkConfigFile(cfg.c_str(), FALSE));
   EXPECT_EQ(Stat(proc + "/configFile"), "missing");

   std::string decoy = dir.File("decoy");
   ASSERT_EQ(mkdir(decoy.c_str(), 0755), 0);
   WriteFile(decoy + "/keep", "precious");
   ASSERT_EQ(rename(proc.c_str(), (proc + ".old").c_str()), 0);
   ASSERT_EQ(symlink(decoy.c_str(), proc.c_str()), 0);
   EXPECT_FALSE(CnxUnix_LinkConfigFile(cfg.c_str(), TRUE));
   EXPECT_FALSE(Cnx_RemoveSocketDir());
   EXPECT_EQ(ReadFile(decoy + "/keep"), "precious");
   EXPECT_EQ(Stat(decoy + "/configFile"), "missing");
   EXPECT_EQ(Stat(decoy), "directory 755 0");
}

TEST_F(CnxSocketDir, ConfigurationLock)
{
   ASSERT_EQ(mkdir("/var/run/zorvik", 0755), 0);
   FileLockToken *t = CnxUnix_AcquireLock(cfg.c_str(), 1);
   ASSERT_NE(t, nullptr);
   EXPECT_TRUE(CapturedHas("Acquired lock for /var/run/zorvik/rivur_"));
   EXPECT_EQ(InChild([&] {
                StartCapture();
                FileLockToken *other = CnxUnix_AcquireLock(cfg.c_str(), 1);
                return other == nullptr && CapturedHas("(reason Lock timed out)") ? 0 : 1;
             }),
             0);
   EXPECT_TRUE(CnxUnix_ReleaseLock(cfg.c_str(), t));
   EXPECT_EQ(InChild([&] {
                FileLockToken *again = CnxUnix_AcquireLock(cfg.c_str(), 1);
                return again != nullptr && CnxUnix_ReleaseLock(cfg.c_str(), again) ? 0 : 1;
             }),
             0);
}

} // namespace
