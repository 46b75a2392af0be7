// The per-user private temporary directory: what counts as safe, the fallbacks when the
// preferred name is taken, and temporary files inside it.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "utilSafeTmp.h"

namespace {

class SafeTmpTest : public testing::Test {
protected:
   void SetUp() override
   {
      char tmpl[] = "/tmp/safetmpXXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      root_ = tmpl;
      const char *old = getenv("TMPDIR");
      saved_ = old ? old : "";
      setenv("TMPDIR", root_.c_str(), 1);
      struct passwd *pw = getpwuid(geteuid());
      ASSERT_NE(pw, nullptr);
      preferred_ = root_ + "/zorvik-" + pw->pw_name;
   }
   void TearDown() override
   {
      if (saved_.empty()) {
         unsetenv("TMPDIR");
      } else {
         setenv("TMPDIR", saved_.c_str(), 1);
      }
      ASSERT_EQ(system(("rm -rf '" + root_ + "'").c_str()), 0);
   }
   std::string Get()
   {
      char *d = Util_GetSafeTmpDir(FALSE);
      std::string s = d ? d : "<NULL>";
      free(d);
      return s;
   }
   static mode_t Mode(const std::string &p)
   {
      struct stat st;
      return lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
   }

   std::string root_, saved_, preferred_;
};

} // namespace

TEST_F(SafeTmpTest, CreatesThePreferredDirectoryPrivately)
{
   EXPECT_EQ(Get(), preferred_);
   EXPECT_EQ(Mode(preferred_), 0700u);
   EXPECT_EQ(Get(), preferred_);   // the cached answer, still safe
}

TEST_F(SafeTmpTest, UnsafePreferredDirectoriesAreNotUsed)
{
   struct Case {
      const char *what;
      void (*make)(const std::string &path);
   } cases[] = {
      {"mode 0755", [](const std::string &p) { mkdir(p.c_str(), 0700); chmod(p.c_str(), 0755); }},
      {"symbolic link", [](const std::string &p) {
          mkdir((p + "-target").c_str(), 0700);
          symlink((p + "-target").c_str(), p.c_str()); }},
      {"plain file", [](const std::string &p) { fclose(fopen(p.c_str(), "w")); }},
      {"owned by another user", [](const std::string &p) {
          mkdir(p.c_str(), 0700);
          if (chown(p.c_str(), 65534, 65534) != 0) { /* not root: no such case */ } }},
   };
   for (const Case &c : cases) {
      if (std::string(c.what) == "owned by another user" && geteuid() != 0) {
         continue;
      }
      c.make(preferred_);
      std::string got = Get();
      EXPECT_NE(got, preferred_) << c.what;
      EXPECT_EQ(got.rfind(preferred_ + "-", 0), 0u) << c.what << ": " << got;
      if (std::string(c.what) != "symbolic link") {
         EXPECT_EQ(Mode(got), 0700u) << c.what;
      }
      TearDown();
      SetUp();
   }
}

TEST_F(SafeTmpTest, ExistingSafeAlternativeIsFoundAndSetGidIsAccepted)
{
   ASSERT_EQ(mkdir(preferred_.c_str(), 0777), 0);
   ASSERT_EQ(chmod(preferred_.c_str(), 0777), 0);
   std::string alt = preferred_ + "-12345";
   ASSERT_EQ(mkdir(alt.c_str(), 0700), 0);
   ASSERT_EQ(chmod(alt.c_str(), 02700), 0);
   EXPECT_EQ(Get(), alt);
}

TEST_F(SafeTmpTest, SafeTempFilesAreCreatedExclusively)
{
   char *path = nullptr;
   int fd = Util_MakeSafeTemp(nullptr, &path);
   ASSERT_GE(fd, 0);
   EXPECT_EQ(std::string(path).rfind(preferred_ + "/zorvik", 0), 0u) << path;
   EXPECT_EQ(Mode(path), 0600u);
   char *second = nullptr;
   int fd2 = Util_MakeSafeTemp(nullptr, &second);
   ASSERT_GE(fd2, 0);
   EXPECT_STRNE(path, second);
   close(fd);
   close(fd2);
   free(path);
   free(second);

   std::string full = root_ + "/given";
   fd = Util_MakeSafeTemp(full.c_str(), &path);
   ASSERT_GE(fd, 0);
   EXPECT_EQ(std::string(path).rfind(full, 0), 0u) << path;
   close(fd);
   free(path);
}
