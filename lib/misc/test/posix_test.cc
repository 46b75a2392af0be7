// The Posix_ layer with a Latin-1 host encoding: names reach the file system in that
// encoding (read back raw with readdir), names it cannot represent are refused with
// EINVAL before the host is called, results come back as UTF-8, and the environment
// cache keeps returned pointers valid for one change.
#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "posix.h"
#include "unicodeTypes.h"

namespace {

// The host encoding is chosen once per process, on first use: pick Latin-1 before then.
const int latin1Host = [] {
   setenv("G_FILENAME_ENCODING", "ISO-8859-1", 1);
   return 0;
}();

const char kEAcute[] = "caf\xC3\xA9";      // "café" in UTF-8
const char kEuro[] = "price\xE2\x82\xAC";  // "price€": no Latin-1 form

class PosixTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      char tmpl[] = "/tmp/zvposixXXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      dir_ = tmpl;
   }
   void TearDown() override { (void)!system(("rm -rf '" + dir_ + "'").c_str()); }

   // Raw names in the directory, as the host stores them.
   std::set<std::string> RawNames()
   {
      std::set<std::string> names;
      DIR *d = opendir(dir_.c_str());
      while (struct dirent *e = readdir(d)) {
         if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.insert(e->d_name);
      }
      closedir(d);
      return names;
   }
   std::string P(const char *name) { return dir_ + "/" + name; }

   std::string dir_;
};

} // namespace

TEST_F(PosixTest, NamesReachTheHostInItsEncoding)
{
   int fd = Posix_Open(P(kEAcute).c_str(), O_CREAT | O_WRONLY, 0600);
   ASSERT_GE(fd, 0);
   close(fd);
   EXPECT_EQ(RawNames(), std::set<std::string>{"caf\xE9"});

   struct stat st;
   EXPECT_EQ(Posix_Stat(P(kEAcute).c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 0777, 0600u);

   // Results come back in UTF-8.
   ASSERT_EQ(Posix_Symlink(kEAcute, P("link").c_str()), 0);
   Unicode target = Posix_ReadLink(P("link").c_str());
   EXPECT_STREQ(target, kEAcute);
   Unicode_Free(target);
   Unicode real = Posix_RealPath(P("link").c_str());
   ASSERT_NE(real, nullptr);
   EXPECT_EQ(std::string(real), P(kEAcute));
   Unicode_Free(real);
}

// Every kind of call refuses a name it cannot convert with EINVAL and its failure
// value, and the host never sees the call (nothing is created).
TEST_F(PosixTest, UnrepresentableNamesFailWithEinvalAndTouchNothing)
{
   std::string bad = P(kEuro);
   std::string good = P("plain");
   int fd = open(good.c_str(), O_CREAT | O_WRONLY, 0600);
   close(fd);
   struct stat st;
   struct statfs sfs;

   struct Case {
      const char *name;
      std::function<bool()> failed;
   } cases[] = {
      {"open", [&] { return Posix_Open(bad.c_str(), O_CREAT | O_WRONLY, 0600) == -1; }},
      {"creat", [&] { return Posix_Creat(bad.c_str(), 0600) == -1; }},
      {"fopen", [&] { return Posix_Fopen(bad.c_str(), "w") == nullptr; }},
      {"mkdir", [&] { return Posix_Mkdir(bad.c_str(), 0700) == -1; }},
      {"mkfifo", [&] { return Posix_Mkfifo(bad.c_str(), 0600) == -1; }},
      {"stat", [&] { return Posix_Stat(bad.c_str(), &st) == -1; }},
      {"lstat", [&] { return Posix_Lstat(bad.c_str(), &st) == -1; }},
      {"statfs", [&] { return Posix_Statfs(bad.c_str(), &sfs) == -1; }},
      {"access", [&] { return Posix_Access(bad.c_str(), F_OK) == -1; }},
      {"readlink", [&] { return Posix_ReadLink(bad.c_str()) == nullptr; }},
      {"realpath", [&] { return Posix_RealPath(bad.c_str()) == nullptr; }},
      {"opendir", [&] { return Posix_OpenDir(bad.c_str()) == nullptr; }},
      // First name bad: the second (which would be created) is never used.
      {"rename", [&] { return Posix_Rename(bad.c_str(), P("x").c_str()) == -1; }},
      {"link to bad", [&] { return Posix_Link(good.c_str(), bad.c_str()) == -1; }},
      {"symlink", [&] { return Posix_Symlink("t", bad.c_str()) == -1; }},
      {"setenv", [&] { return Posix_Setenv("ZV_BAD", kEuro, 1) == -1; }},
      {"getpwnam", [&] { return Posix_Getpwnam(kEuro) == nullptr; }},
      {"execl", [&] { return Posix_Execl("/bin/true", "true", kEuro, (char *)nullptr) == -1; }},
      {"system", [&] { return Posix_System(kEuro) == -1; }},
   };
   for (const Case &c : cases) {
      errno = 0;
      EXPECT_TRUE(c.failed()) << c.name;
      EXPECT_EQ(errno, EINVAL) << c.name;
   }
   EXPECT_EQ(RawNames(), std::set<std::string>{"plain"});
   EXPECT_EQ(getenv("ZV_BAD"), nullptr);

   // A NULL list is passed through as NULL; an unconvertible entry is refused.
   char *argv[] = {(char *)"true", (char *)kEuro, nullptr};
   errno = 0;
   EXPECT_EQ(Posix_Execv("/bin/true", argv), -1);
   EXPECT_EQ(errno, EINVAL);
}

TEST_F(PosixTest, ConvertedCallsKeepTheHostErrno)
{
   errno = 0;
   EXPECT_EQ(Posix_Open(P("missing").c_str(), O_RDONLY), -1);
   EXPECT_EQ(errno, ENOENT);
   errno = 0;
   EXPECT_EQ(Posix_Unlink(P("missing").c_str()), -1);
   EXPECT_EQ(errno, ENOENT);
   // A successful call leaves errno as the caller had it.
   errno = 1234;
   struct stat st;
   EXPECT_EQ(Posix_Stat(dir_.c_str(), &st), 0);
   EXPECT_EQ(errno, 1234);
}

TEST(PosixGetenv, CachedValuesOutliveOneChange)
{
   setenv("ZV_CACHE", "one", 1);
   const char *a = Posix_Getenv("ZV_CACHE");
   const char *b = Posix_Getenv("ZV_CACHE");
   EXPECT_STREQ(a, "one");
   EXPECT_EQ(a, b);  // unchanged variable: the same pointer

   setenv("ZV_CACHE", "two", 1);
   const char *c = Posix_Getenv("ZV_CACHE");
   EXPECT_STREQ(c, "two");
   EXPECT_STREQ(a, "one");  // the old pointer still reads its old value

   setenv("ZV_CACHE", "caf\xE9", 1);  // host bytes in Latin-1
   EXPECT_STREQ(Posix_Getenv("ZV_CACHE"), kEAcute);
   unsetenv("ZV_CACHE");
   EXPECT_EQ(Posix_Getenv("ZV_CACHE"), nullptr);

   ASSERT_EQ(Posix_Setenv("ZV_SET", kEAcute, 1), 0);
   EXPECT_STREQ(getenv("ZV_SET"), "caf\xE9");
   Posix_Unsetenv("ZV_SET");
   EXPECT_EQ(getenv("ZV_SET"), nullptr);
}

TEST(PosixLookups, PasswdAndGroupEntriesMatchTheHost)
{
   struct passwd *host = getpwuid(0);
   ASSERT_NE(host, nullptr);
   std::string name = host->pw_name, dir = host->pw_dir;

   struct passwd *pw = Posix_Getpwuid(0);
   ASSERT_NE(pw, nullptr);
   EXPECT_EQ(pw->pw_name, name);
   EXPECT_EQ(pw->pw_dir, dir);
   pw = Posix_Getpwnam(name.c_str());
   ASSERT_NE(pw, nullptr);
   EXPECT_EQ(pw->pw_uid, 0u);

   struct passwd rec;
   struct passwd *res = nullptr;
   std::vector<char> buf(4096);
   EXPECT_EQ(Posix_Getpwuid_r(0, &rec, buf.data(), buf.size(), &res), 0);
   ASSERT_EQ(res, &rec);
   EXPECT_EQ(rec.pw_name, name);
   EXPECT_GE(rec.pw_name, buf.data());
   EXPECT_LT(rec.pw_shell, buf.data() + buf.size());
   EXPECT_EQ(Posix_Getpwnam_r("zv-no-such-user", &rec, buf.data(), buf.size(), &res), 0);
   EXPECT_EQ(res, nullptr);
   // Too small for the strings: ERANGE, from the host or from the packing.
   std::vector<char> tiny(4);
   EXPECT_EQ(Posix_Getpwuid_r(0, &rec, tiny.data(), tiny.size(), &res), ERANGE);

   struct group *gr = Posix_Getgrnam("root");
   ASSERT_NE(gr, nullptr);
   EXPECT_EQ(gr->gr_gid, 0u);
   struct group grec;
   struct group *gres = nullptr;
   EXPECT_EQ(Posix_Getgrnam_r("root", &grec, buf.data(), buf.size(), &gres), 0);
   ASSERT_EQ(gres, &grec);
   EXPECT_STREQ(grec.gr_name, "root");
   ASSERT_NE(grec.gr_mem, nullptr);
   EXPECT_EQ(Posix_Getgrnam_r(kEuro, &grec, buf.data(), buf.size(), &gres), EINVAL);
   EXPECT_EQ(gres, nullptr);

   // An unconvertible user is at least in the group given.
   gid_t groups[4];
   int n = 4;
   EXPECT_EQ(Posix_Getgrouplist(kEuro, 77, groups, &n), 1);
   EXPECT_EQ(n, 1);
   EXPECT_EQ(groups[0], 77u);
   n = 0;
   EXPECT_EQ(Posix_Getgrouplist(kEuro, 77, groups, &n), -1);
   EXPECT_EQ(n, 1);
}

TEST(PosixLookups, MountEntriesOfProcMounts)
{
   FILE *f = Posix_Setmntent("/proc/self/mounts", "r");
   ASSERT_NE(f, nullptr);
   struct mntent *m = Posix_Getmntent(f);
   ASSERT_NE(m, nullptr);
   EXPECT_NE(m->mnt_dir, nullptr);
   endmntent(f);

   f = Posix_Setmntent("/proc/self/mounts", "r");
   struct mntent rec;
   char buf[4096];
   struct mntent *r = Posix_Getmntent_r(f, &rec, buf, sizeof buf);
   ASSERT_EQ(r, &rec);
   EXPECT_GE(rec.mnt_dir, buf);
   EXPECT_LT(rec.mnt_dir, buf + sizeof buf);
   endmntent(f);
}

TEST(PosixOutput, PrintfWritesTheFormattedTextVerbatim)
{
   char tmpl[] = "/tmp/zvprintfXXXXXX";
   int fd = mkstemp(tmpl);
   ASSERT_GE(fd, 0);
   FILE *f = fdopen(fd, "w+");
   // A "%" inside an argument is data, and UTF-8 text goes out in the host encoding.
   EXPECT_EQ(Posix_Fprintf(f, "%s %d%%", "100%s", 5), 8);
   EXPECT_EQ(Posix_Fprintf(f, "|%s", kEAcute), 5);
   EXPECT_EQ(Posix_Fprintf(f, "%s", kEuro), -1);
   fflush(f);
   rewind(f);
   char buf[64] = {};
   size_t n = fread(buf, 1, sizeof buf, f);
   fclose(f);
   unlink(tmpl);
   EXPECT_EQ(std::string(buf, n), "100%s 5%|caf\xE9");
}
