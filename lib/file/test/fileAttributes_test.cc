// File attributes and file-system queries against outside oracles: coreutils stat and
// stat -f, findmnt, and python's datetime for the 1601-based file times.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "file.h"
#include "fileTestUtil.h"

namespace {
std::string Sh(const std::string &cmd, int *status = nullptr) { return filetest::Run(cmd, status); }
}
using filetest::Trim;
using filetest::WriteAll;

namespace {

// Takes over a string returned by the library and frees it. NULL turns into "(null)", so a failed
// call shows up as a readable mismatch and not as a crash.
std::string
Take(char *s)
{
   std::string r = s != nullptr ? s : "(null)";
   free(s);
   return r;
}

// strtoll() stops at the first character that is not a digit, so the newline after the command's
// output does no harm.
int64
Num(const std::string &s)
{
   return strtoll(s.c_str(), nullptr, 10);
}

} // namespace

// The tests below work inside dir_ and name files in it with P(). The two FileAttributesInner
// tests have no fixture; they run in a second process and receive the directory through ZV_DIR.
class FileAttributesTest : public filetest::ScratchDir {};

TEST_F(FileAttributesTest, AttributesMatchStat)
{
   WriteAll(P("f"), std::string(12345, 'a'), 0640);
   // An explicit chmod() is not subject to the umask, so the mode is exactly 0640 whatever the
   // environment sets.
   chmod(P("f").c_str(), 0640);
   ASSERT_EQ(mkdir(P("d").c_str(), 0711), 0);
   ASSERT_EQ(symlink("f", P("l").c_str()), 0);
   struct {
      std::string path;
      FileType type;
   } cases[] = {
      {P("f"), FILE_TYPE_REGULAR},
      {P("d"), FILE_TYPE_DIRECTORY},
      {P("l"), FILE_TYPE_REGULAR},  // followed
      {"/dev/null", FILE_TYPE_CHARDEVICE},
   };
   for (const auto &c : cases) {
      FileData fd;
      ASSERT_EQ(FileAttributes(c.path.c_str(), &fd), 0) << c.path;
      // The -L option makes stat follow links, as FileAttributes does, so the case for the link
      // compares the target on both sides. %f prints the whole mode in hexadecimal: a regular file
      // with 0640 shows as 81a0, hence base 16 below.
      std::istringstream st(Sh("stat -L -c '%s %f %u %g %X %Y %Z' '" + c.path + "'"));
      uint64 size;
      std::string modeHex;
      uid_t uid;
      gid_t gid;
      int64 at, mt, ct;
      st >> size >> modeHex >> uid >> gid >> at >> mt >> ct;
      EXPECT_EQ(fd.fileType, c.type) << c.path;
      EXPECT_EQ(fd.fileMode, (mode_t)strtoul(modeHex.c_str(), nullptr, 16)) << c.path;
      EXPECT_EQ(fd.fileOwner, uid);
      EXPECT_EQ(fd.fileGroup, gid);
      EXPECT_EQ(fd.fileAccessTime, at);
      EXPECT_EQ(fd.fileModificationTime, mt);
      EXPECT_EQ(fd.fileStatusChangeTime, ct);
      // Only a regular file has a size that is the length of its contents, here 12345 bytes behind
      // both "f" and "l".
      if (c.type == FILE_TYPE_REGULAR) {
         EXPECT_EQ(fd.fileSize, size);
      }
   }
   // The error must come back before the NULL pointer matters.
   EXPECT_EQ(FileAttributes(P("missing").c_str(), nullptr), ENOENT);

   int mode = 0;
   EXPECT_EQ(File_GetFilePermissions(P("f").c_str(), &mode), 0);
   // The mask removes the type bits, since the raw value for this file is 0100640.
   EXPECT_EQ(mode & 07777, 0640);
   EXPECT_TRUE(File_SetFilePermissions(P("f").c_str(), 0604));
   EXPECT_EQ(Trim(Sh("stat -c %a '" + P("f") + "'")), "604");
   EXPECT_FALSE(File_SetFilePermissions(P("missing").c_str(), 0600));
   EXPECT_TRUE(File_SetExecutableMode(P("f").c_str()));
   EXPECT_EQ(Trim(Sh("stat -c %a '" + P("f") + "'")), "755");

   EXPECT_EQ(File_GetModTime(P("f").c_str()), Num(Sh("stat -c %Y '" + P("f") + "'")));
   EXPECT_EQ(File_GetModTime(P("missing").c_str()), -1);
   time_t mt = (time_t)File_GetModTime(P("f").c_str());
   std::string ct = ctime(&mt);
   // ctime() ends its text with a newline, which File_GetModTimeString is expected to leave out.
   ct.pop_back();
   EXPECT_EQ(Take(File_GetModTimeString(P("f").c_str())), ct);
}

// 100-nanosecond counts since 1601, as python computes them from the same stat.
TEST_F(FileAttributesTest, TimesAreFileTimesAsPythonComputesThem)
{
   WriteAll(P("t"), "t");
   ASSERT_EQ(symlink("t", P("link").c_str()), 0);
   // Distinct times on the link itself, so following it would show.
   Sh("touch -h -d '2001-02-03 04:05:06.7891234' '" + P("link") + "'");
   // The fractions have more digits than a microsecond holds, which shows that the 100-nanosecond
   // digit survives: .123456789 must arrive as 1234567 units, with the last 89 ns dropped.
   Sh("touch -d '2011-12-13 14:15:16.123456789' '" + P("t") + "'");

   for (const std::string &path : {P("t"), P("link")}) {
      int64 create, access, write, change;
      ASSERT_TRUE(File_GetTimes(path.c_str(), &create, &access, &write, &change));
      EXPECT_EQ(create, -1);
      // The script uses whole numbers throughout, because a count of this size would lose its last
      // digits in floating point. Its own assert checks the formula against the known value for
      // the start of 1970 before anything is printed.
      std::string py = Sh(
         "python3 -c \"import os,datetime,sys\n"
         "st=os.lstat(sys.argv[1])\n"
         "e=datetime.datetime(1601,1,1,tzinfo=datetime.timezone.utc)\n"
         "def ft(ns):\n"
         "  t=datetime.datetime.fromtimestamp(ns//10**9,datetime.timezone.utc)\n"
         "  d=t-e\n"
         "  return (d.days*86400+d.seconds)*10**7+(ns%10**9)//100\n"
         "assert ft(0)==116444736000000000\n"
         "print(ft(st.st_atime_ns),ft(st.st_mtime_ns),ft(st.st_ctime_ns))\" '" + path + "'");
      std::istringstream in(py);
      int64 pa, pm, pc;
      // If python3 is absent or its assert fails, there are no numbers to read, and the test stops
      // here with the output shown.
      ASSERT_TRUE(in >> pa >> pm >> pc) << py;
      EXPECT_EQ(access, pa) << path;
      EXPECT_EQ(write, pm) << path;
      EXPECT_EQ(change, pc) << path;
   }

   // The variables start out uninitialized, so finding -1 in them proves that the failing call
   // wrote them.
   int64 c, a, w, ch;
   EXPECT_FALSE(File_GetTimes(P("missing").c_str(), &c, &a, &w, &ch));
   EXPECT_EQ(a, -1);
   EXPECT_EQ(w, -1);
}

TEST_F(FileAttributesTest, SetTimesChangesOnlyWhatIsGiven)
{
   WriteAll(P("s"), "s");
   // Both times start at the same round value, so a time that should have been left alone is easy
   // to recognize.
   Sh("touch -d '@1000000000' '" + P("s") + "'");
   const int64 offset = CONST64(116444736000000000);
   // 1234567 units of 100 ns are 0.1234567 s. Microseconds keep .123456 of that. The text before
   // the point, such as "2017-07-14 02:40:00", is 19 characters long, so the fraction is looked
   // for at position 19.
   int64 write = CONST64(1500000000) * 10000000 + 1234567 + offset;  // 0.1234567 s
   // An access time of 0 means not given, so %X must still show the starting value.
   EXPECT_TRUE(File_SetTimes(P("s").c_str(), -1, 0, write));
   EXPECT_EQ(Trim(Sh("stat -c '%X %Y' '" + P("s") + "'")), "1000000000 1500000000");
   // Microseconds reach the file system.
   EXPECT_EQ(Trim(Sh("stat -c %y '" + P("s") + "'")).find(".123456"), 19u);

   int64 access = CONST64(1600000000) * 10000000 + offset;
   // Now the write time is the one left out, this time as -1, and must keep the seconds set by the
   // call before.
   EXPECT_TRUE(File_SetTimes(P("s").c_str(), 5, access, -1));
   EXPECT_EQ(Trim(Sh("stat -c '%X %Y' '" + P("s") + "'")), "1600000000 1500000000");
   EXPECT_FALSE(File_SetTimes(P("missing").c_str(), 0, access, write));
   EXPECT_FALSE(File_SetTimes(nullptr, 0, access, write));
}

TEST_F(FileAttributesTest, SameFileRemoteAndWritableDirectories)
{
   WriteAll(P("one"), "x");
   // A hard link shares the inode, so the two names are one file. The copy has the same contents
   // but its own inode, and must be told apart.
   ASSERT_EQ(link(P("one").c_str(), P("two").c_str()), 0);
   WriteAll(P("copy"), "x");
   EXPECT_TRUE(File_IsSameFile(P("one").c_str(), P("two").c_str()));
   EXPECT_TRUE(File_IsSameFile(P("one").c_str(), P("one").c_str()));
   EXPECT_FALSE(File_IsSameFile(P("one").c_str(), P("copy").c_str()));
   EXPECT_FALSE(File_IsSameFile(P("one").c_str(), P("missing").c_str()));

   // statfs fails for a missing name, and File_IsRemote counts that as remote.
   EXPECT_TRUE(File_IsRemote(P("missing/deeper").c_str()));
   std::string type = Trim(Sh("stat -f -c %T '" + dir_ + "'"));
   EXPECT_EQ(File_IsRemote(dir_.c_str()), type == "nfs" || type == "smb") << type;

   EXPECT_TRUE(FileIsWritableDir(dir_.c_str()));
   EXPECT_FALSE(FileIsWritableDir(P("one").c_str()));
   // Cleared first, so that the EFAULT seen afterwards can only come from this call.
   errno = 0;
   EXPECT_FALSE(FileIsWritableDir(nullptr));
   EXPECT_EQ(errno, EFAULT);
}

TEST_F(FileAttributesTest, CapacityAndFreeSpaceMatchStatF)
{
   // %a is the number of blocks open to ordinary users, which matches the f_bavail used by
   // File_GetFreeSpace.
   std::istringstream in(Sh("stat -f -c '%S %b %a' '" + dir_ + "'"));
   int64 bsize, blocks, avail;
   ASSERT_TRUE(in >> bsize >> blocks >> avail);
   // The total size does not move with writes, so it is compared exactly.
   EXPECT_EQ(File_GetCapacity(dir_.c_str()), blocks * bsize);
   // Free space moves with other writers; allow what a busy disk does in a moment.
   int64 free1 = File_GetFreeSpace(dir_.c_str());
   // The margin is 64 MiB in either direction.
   EXPECT_NEAR((double)free1, (double)(avail * bsize), 64.0 * 1024 * 1024);
   // A name that does not exist yet is answered for the file system that would hold it.
   int64 free2 = File_GetFreeSpace(P("not/yet/there").c_str());
   EXPECT_NEAR((double)free2, (double)free1, 64.0 * 1024 * 1024);
   EXPECT_EQ(File_GetCapacity(P("not/yet/there").c_str()), blocks * bsize);
}

TEST_F(FileAttributesTest, BlockDeviceMatchesFindmnt)
{
   // Without the outside command there is nothing to compare with, so the test is skipped and not
   // failed.
   if (!filetest::HaveCommand("findmnt")) {
      GTEST_SKIP() << "findmnt is not installed";
   }
   WriteAll(P("f"), "x");
   // A name that does not exist yet belongs to the mount of its nearest existing parent.
   std::pair<std::string, std::string> cases[] = {
      {P("f"), P("f")}, {dir_, dir_}, {P("missing/file"), dir_}, {"/", "/"}};
   // The second name of each pair is the one given to findmnt. For the missing file it is dir_,
   // the parent that File_GetBlockDevice should arrive at by itself.
   for (const auto &[path, oracle] : cases) {
      std::string src = Trim(Sh("findmnt -n -o SOURCE -T '" + oracle + "' | head -1"));
      // findmnt shows the part of a bind-mounted source in brackets; mtab does not.
      src = src.substr(0, src.find('['));
      EXPECT_EQ(Take(File_GetBlockDevice(path.c_str())), src) << path;
   }
}

// A file under a bind mount of A onto B resolves to the device that holds A.
TEST_F(FileAttributesTest, BlockDeviceThroughABindMount)
{
   // The outer half starts the inner one in a new process, so it must not run there again.
   if (filetest::IsInner()) {
      GTEST_SKIP() << "outer half only";
   }
   int probe;
   // Running "true" in a new namespace first separates a machine that refuses this from a real
   // failure of the test. With private propagation the mounts made inside stay out of the rest of
   // the system.
   Sh("unshare -m --propagation private true 2>/dev/null", &probe);
   if (probe != 0) {
      GTEST_SKIP() << "this machine refuses private mount namespaces";
   }
   std::string out;
   int st = filetest::RunInner("unshare -m --propagation private", "FileAttributesInner.Bind",
                               "ZV_DIR='" + dir_ + "'", &out);
   // This is checked before the result, because the inner test returns normally when its mount is
   // refused and would otherwise count as passed.
   if (out.find("SKIP-MOUNT") != std::string::npos) {
      GTEST_SKIP() << "mount refused inside the namespace";
   }
   ASSERT_EQ(st, 0) << out;
   // An exit status of 0 is not enough: a run in which the inner test was skipped, or not found,
   // also ends with 0. The line for one passed test shows that it really ran.
   EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

TEST(FileAttributesInner, Bind)
{
   if (!filetest::IsInner()) {
      GTEST_SKIP() << "runs from FileAttributesTest.BlockDeviceThroughABindMount";
   }
   std::string dir = getenv("ZV_DIR");
   std::string data = dir + "/data", mnt = dir + "/mnt/data";
   ASSERT_EQ(mkdir(data.c_str(), 0755), 0);
   ASSERT_EQ(mkdir((dir + "/mnt").c_str(), 0755), 0);
   ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
   // A tmpfs needs no device, so its source may be any name. A made-up one can't be confused with
   // a real device of the machine.
   if (mount("zvdatadev", data.c_str(), "tmpfs", 0, "size=1m") != 0) {
      // The outer half searches the output for this marker.
      printf("SKIP-MOUNT %s\n", strerror(errno));
      return;
   }
   ASSERT_EQ(mkdir((data + "/sub").c_str(), 0755), 0);
   WriteAll(data + "/sub/file", "x");
   // From here on the same tree can be reached through both data and mnt.
   ASSERT_EQ(mount(data.c_str(), mnt.c_str(), nullptr, MS_BIND, nullptr), 0);
   EXPECT_EQ(Take(File_GetBlockDevice((mnt + "/sub/file").c_str())), "zvdatadev");
   // The file does not exist, so the lookup has to go up to "sub" before it can search for the
   // mount.
   EXPECT_EQ(Take(File_GetBlockDevice((mnt + "/sub/new-name").c_str())), "zvdatadev");
   EXPECT_EQ(Take(File_GetBlockDevice(data.c_str())), "zvdatadev");
}

TEST_F(FileAttributesTest, SupportsFileSize)
{
   // Below 2 GiB nothing is asked of the disk, even where there is no disk.
   EXPECT_TRUE(File_SupportsFileSize("/no/such/dir/file", 0x7FFFFFFF));
   // 0x80000000 is the first size past the shortcut, and "probe" does not exist, so the answer has
   // to come from a temporary file.
   EXPECT_TRUE(File_SupportsFileSize(P("probe").c_str(), CONST64U(0x80000000)));
   EXPECT_TRUE(File_SupportsLargeFiles(P("probe").c_str()));
   WriteAll(P("existing"), "e");
   // This time the file exists, so it is opened and asked directly.
   EXPECT_TRUE(File_SupportsFileSize(P("existing").c_str(), CONST64U(0x100000000)));
   // The probe leaves nothing behind.
   char **names = nullptr;
   // One entry means that the temporary files of the calls above are gone.
   EXPECT_EQ(File_ListDirectory(dir_.c_str(), &names), 1);
   EXPECT_STREQ(names[0], "existing");
   // Each name is released on its own, and then the array that held them.
   free(names[0]);
   free(names);
}

TEST_F(FileAttributesTest, SupportsFileSizeNeedsAWritableDirectory)
{
   if (filetest::IsInner()) {
      GTEST_SKIP() << "outer half only";
   }
   // Root would pass the permission checks that this test is about, so the inner half must run as
   // somebody else, and only root can switch to another user.
   if (geteuid() != 0 || !filetest::HaveCommand("setpriv")) {
      GTEST_SKIP() << "needs root and setpriv to run a part as another user";
   }
   // The directory belongs to root, so with 0755 user 65534 may enter and list it but not create
   // files in it.
   ASSERT_EQ(mkdir(P("ro").c_str(), 0755), 0);
   std::string out;
   // Supplementary groups are cleared too, so that no group inherited from root can take part in
   // the check.
   int st = filetest::RunInner("setpriv --reuid=65534 --regid=65534 --clear-groups",
                               "FileAttributesInner.ReadOnlyDirectory", "ZV_DIR='" + dir_ + "'",
                               &out);
   ASSERT_EQ(st, 0) << out;
   EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

TEST(FileAttributesInner, ReadOnlyDirectory)
{
   if (!filetest::IsInner()) {
      GTEST_SKIP() << "runs from FileAttributesTest.SupportsFileSizeNeedsAWritableDirectory";
   }
   std::string dir = getenv("ZV_DIR");
   // The file is missing and no temporary file can be created beside it, so the answer is FALSE
   // whatever the file system could hold.
   EXPECT_FALSE(File_SupportsFileSize((dir + "/ro/missing").c_str(), CONST64U(0x80000000)));
   EXPECT_FALSE(FileIsWritableDir((dir + "/ro").c_str()));
}
