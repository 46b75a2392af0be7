// File_ names, directories, deletion, copies, moves and replacement. Outcomes are read
// back through the C library; symbolic links are never followed when deleting.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "file.h"
#include "fileIO.h"
#include "fileTestUtil.h"
#include "msg.h"

using filetest::Exists;
using filetest::ReadAll;
using filetest::WriteAll;

namespace {

// Exercises name splitting, search paths, temporary files, directory trees, deletion, copying,
// moving and replacement. Strings that the library returns go through Take, which copies and frees
// them, so an expectation fits on one line without a leak. Error texts collect in the message
// module; PendingMessages fetches and clears them, and is also called just to drop older text
// before a step whose messages matter. Some tests change state of the whole process, such as the
// current directory, TMPDIR or the message callbacks, and put it back at their end.
std::string
Take(char *s)
{
   std::string r = s != nullptr ? s : "(null)";
   free(s);
   return r;
}

// Messages appended since the last call, as one text.
std::string
PendingMessages()
{
   const char *m = Msg_GetMessagesAndReset();
   return m != nullptr ? m : "";
}

} // namespace

TEST(FileNames, SplitAndPathName)
{
   struct {
      const char *path, *dir, *base, *pathDir;
   } cases[] = {
      {"/vm/a.cfg", "/vm/", "a.cfg", "/vm"},
      {"a.cfg", "", "a.cfg", ""},
      {"/a.cfg", "/", "a.cfg", ""},
      {"/etc", "/", "etc", ""},
      {"a//b", "a//", "b", "a"},
      {"//x", "//", "x", ""},
      {"dir/", "dir/", "", "dir"},
   };
   // File_SplitName leaves the slashes on the directory and File_GetPathName drops them: "a//b"
   // gives "a//" from the first and "a" from the second. For "/a.cfg" the second therefore returns
   // "", the same as for plain "a.cfg", so a caller cannot tell the root from no directory by it.
   for (const auto &c : cases) {
      char *vol, *dir, *base;
      File_SplitName(c.path, &vol, &dir, &base);
      EXPECT_EQ(Take(vol), "");
      EXPECT_EQ(Take(dir), c.dir) << c.path;
      EXPECT_EQ(Take(base), c.base) << c.path;
      File_GetPathName(c.path, &dir, &base);
      EXPECT_EQ(Take(dir), c.pathDir) << c.path;
      EXPECT_EQ(Take(base), c.base) << c.path;
   }
   struct {
      const char *in, *out;
   } strip[] = {{"/a/b//", "/a/b"}, {"/", ""}, {"a", "a"}, {"/a/b", "/a/b"}};
   // Slashes at the end go even when they are the whole path, so "/" becomes an empty string.
   for (const auto &c : strip) {
      EXPECT_EQ(Take(File_StripSlashes(c.in)), c.out) << c.in;
   }
   EXPECT_TRUE(File_IsFullPath("/x"));
   EXPECT_FALSE(File_IsFullPath("x"));
   EXPECT_FALSE(File_IsFullPath(nullptr));
}

TEST(FileNames, ReplaceExtensionAndSearchPaths)
{
   EXPECT_EQ(Take(File_ReplaceExtension("/vm/disk.tmp", ".cfg", 0)), "/vm/disk.cfg");
   // The number says how many extensions follow. With 0 the old extension is cut whatever it is;
   // otherwise it is cut only if it is listed. ".tmp" is not ".bak", so here the new one is
   // appended.
   EXPECT_EQ(Take(File_ReplaceExtension("/vm/disk.tmp", ".cfg", 1, ".bak")), "/vm/disk.tmp.cfg");
   EXPECT_EQ(Take(File_ReplaceExtension("/vm/disk.tmp", ".cfg", 2, ".bak", ".tmp")),
             "/vm/disk.cfg");
   EXPECT_EQ(Take(File_ReplaceExtension("disk", ".cfg", 0)), "disk.cfg");
   // A name directly under the root stays absolute.
   EXPECT_EQ(Take(File_ReplaceExtension("/disk.tmp", ".cfg", 0)), "/disk.cfg");

   struct {
      const char *path, *elem, *out;
   } prepend[] = {
      {"a;b;c", "b", "b;a;c"},
      {"a", "x", "x;a"},
      {"a;b;b", "b", "b;a;b"},  // only the first later copy goes
      {"b", "b", "b"},
      {"a;c;b", "b", "b;a;c"},
      {"ab;a", "a", "a;ab"},   // whole entries only
   };
   // The element moves to the front, and the first entry equal to it is dropped from the rest, so
   // a path that consists of just that element stays as it is.
   for (const auto &c : prepend) {
      EXPECT_EQ(Take(File_PrependToSearchPath(c.path, c.elem)), c.out) << c.path << " + " << c.elem;
   }
}

class FileTest : public filetest::ScratchDir {};

TEST_F(FileTest, FullPathCollapsesSlashesAndResolvesRelativeNames)
{
   EXPECT_EQ(Take(File_FullPath("//tmp//x")), "/tmp/x");
   EXPECT_EQ(Take(File_FullPath("/a/./b/../c/")), "/a/./b/../c/");  // absolute: not resolved

   char *cwd = getcwd(nullptr, 0);
   ASSERT_EQ(chdir(dir_.c_str()), 0);
   // Read back with getcwd and not taken from dir_, because the scratch path may itself run
   // through a symbolic link, which getcwd shows resolved.
   char *here = getcwd(nullptr, 0);
   ASSERT_EQ(mkdir("real", 0755), 0);
   ASSERT_EQ(symlink("real", "alias"), 0);
   // A relative name that does not exist is joined to the current directory; an existing one, such
   // as "alias" below, is resolved through its links.
   EXPECT_EQ(Take(File_FullPath("not-yet")), std::string(here) + "/not-yet");
   EXPECT_EQ(Take(File_FullPath("alias")), std::string(here) + "/real");
   EXPECT_EQ(Take(File_FullPath("")), here);
   EXPECT_EQ(Take(File_FullPath(nullptr)), here);
   EXPECT_EQ(Take(File_Cwd(nullptr)), here);
   ASSERT_EQ(chdir(cwd), 0);
   free(cwd);
   free(here);
}

TEST_F(FileTest, CwdOfADeletedDirectoryFailsWithAMessage)
{
   // Has to be fetched now: once the process stands in the deleted directory, there is nothing to
   // ask for the way back.
   char *cwd = getcwd(nullptr, 0);
   ASSERT_EQ(mkdir(P("doomed").c_str(), 0755), 0);
   ASSERT_EQ(chdir(P("doomed").c_str()), 0);
   // Linux allows the current directory of a process to be removed; from then on getcwd fails.
   ASSERT_EQ(rmdir(P("doomed").c_str()), 0);
   PendingMessages();
   EXPECT_EQ(File_Cwd(nullptr), nullptr);
   EXPECT_EQ(File_FullPath("relative"), nullptr);
   EXPECT_EQ(Take(File_FullPath("/abs//ok")), "/abs/ok");  // needs no current directory
   ASSERT_EQ(chdir(cwd), 0);
   free(cwd);
   std::string msgs = PendingMessages();
   EXPECT_NE(msgs.find("Unable to retrieve the current working directory: "), std::string::npos)
      << msgs;
}

TEST_F(FileTest, FindFileInSearchPath)
{
   ASSERT_EQ(mkdir(P("sub").c_str(), 0755), 0);
   ASSERT_EQ(mkdir(P("abs").c_str(), 0755), 0);
   WriteAll(P("sub/one"), "1");
   WriteAll(P("abs/two"), "2");
   WriteAll(P("three"), "3");
   char *found = nullptr;
   // Relative entries are looked up under the third argument, so "sub" means dir_/sub, while an
   // absolute entry is used as it stands. "x" does not exist and is passed over.
   EXPECT_TRUE(File_FindFileInSearchPath("one", ("x;sub;" + P("abs")).c_str(), dir_.c_str(), &found));
   EXPECT_EQ(Take(found), P("sub/one"));
   // The directory part of the wanted name is ignored: "dir/two" is searched for as "two".
   EXPECT_TRUE(File_FindFileInSearchPath("dir/two", ("sub;" + P("abs")).c_str(), dir_.c_str(), &found));
   EXPECT_EQ(Take(found), P("abs/two"));
   // With an empty search path the base directory itself is searched. The result pointer may be
   // null when the caller needs just yes or no.
   EXPECT_TRUE(File_FindFileInSearchPath("three", "", dir_.c_str(), nullptr));
   EXPECT_TRUE(File_FindFileInSearchPath("x/three", "sub;.", dir_.c_str(), nullptr));
   EXPECT_FALSE(File_FindFileInSearchPath("four", "sub;.", dir_.c_str(), &found));
}

TEST_F(FileTest, TemporaryFilesCountUpInTheTemporaryDirectory)
{
   // Copied into a string before setenv, which may invalidate the pointer from getenv. An empty
   // value here also stands for an unset variable, and the last line then unsets it.
   std::string saved = getenv("TMPDIR") ? getenv("TMPDIR") : "";
   setenv("TMPDIR", dir_.c_str(), 1);
   EXPECT_EQ(Take(File_GetTmpDir(TRUE)), dir_);

   char *name0 = nullptr, *name1 = nullptr;
   int fd0 = File_MakeTemp(nullptr, &name0);
   // The second call finds number 0 taken and moves on to 1.
   int fd1 = File_MakeTemp(nullptr, &name1);
   ASSERT_GE(fd0, 0);
   ASSERT_GE(fd1, 0);
   EXPECT_EQ(Take(name0), P("zorvik0"));
   EXPECT_EQ(Take(name1), P("zorvik1"));
   close(fd0);
   close(fd1);
   struct stat st;
   ASSERT_EQ(stat(P("zorvik0").c_str(), &st), 0);
   // Exactly 0600: a temporary file is closed to group and others.
   EXPECT_EQ(st.st_mode & 0777, 0600u);

   ASSERT_EQ(mkdir(P("d").c_str(), 0755), 0);
   char *name = nullptr;
   // A directory in the tag takes the place of TMPDIR, and numbering starts at 0 there.
   int fd = File_MakeTemp(P("d/tag").c_str(), &name);
   ASSERT_GE(fd, 0);
   close(fd);
   EXPECT_EQ(Take(name), P("d/tag0"));

   errno = 0;
   // A missing directory must end the search for a free number at once, with the errno of the
   // failed creation still readable.
   EXPECT_EQ(File_MakeTempEx(P("missing").c_str(), "x", &name), -1);
   EXPECT_EQ(errno, ENOENT);
   EXPECT_NE(PendingMessages().find("Failed to create temporary file"), std::string::npos);
   EXPECT_EQ(File_MakeTempEx(nullptr, "x", &name), -1);
   EXPECT_EQ(errno, EFAULT);

   // A TMPDIR that is not a directory is passed over.
   setenv("TMPDIR", P("zorvik0").c_str(), 1);
   EXPECT_EQ(Take(File_GetTmpDir(FALSE)), "/tmp");
   EXPECT_EQ(Take(File_ExpandWritableDir((dir_ + "/").c_str())), dir_);
   if (saved.empty()) unsetenv("TMPDIR"); else setenv("TMPDIR", saved.c_str(), 1);
}

TEST_F(FileTest, DirectoriesAndTests)
{
   std::string deep = P("x/y/z");
   EXPECT_TRUE(File_CreateDirectoryHierarchy(deep.c_str()));
   EXPECT_TRUE(File_IsDirectory(deep.c_str()));
   EXPECT_TRUE(File_CreateDirectoryHierarchy(deep.c_str()));  // already there
   EXPECT_TRUE(File_CreateDirectoryHierarchy(""));
   WriteAll(P("plain"), "p");
   // A plain file in the middle of the path cannot hold a subdirectory, so the hierarchy fails
   // there.
   EXPECT_FALSE(File_CreateDirectoryHierarchy(P("plain/sub").c_str()));

   // File_CreateDirectory takes an existing directory as a failure, File_EnsureDirectory as
   // success.
   EXPECT_FALSE(File_CreateDirectory(P("x").c_str()));
   EXPECT_TRUE(File_EnsureDirectory(P("x").c_str()));
   EXPECT_TRUE(File_IsEmptyDirectory(deep.c_str()));
   EXPECT_FALSE(File_IsEmptyDirectory(P("x").c_str()));
   EXPECT_FALSE(File_IsEmptyDirectory(P("plain").c_str()));
   EXPECT_TRUE(File_DeleteEmptyDirectory(deep.c_str()));
   EXPECT_FALSE(File_DeleteEmptyDirectory(P("x").c_str()));

   // A bogus nonnull value shows that listing an empty directory really sets the pointer to
   // nullptr. x/y is empty because z was deleted above.
   char **names = (char **)1;
   EXPECT_EQ(File_ListDirectory(P("x/y").c_str(), &names), 0);
   EXPECT_EQ(names, nullptr);
   EXPECT_EQ(File_ListDirectory(dir_.c_str(), &names), 2);
   // The listing has no fixed order, so it is sorted before comparing. The array and each name are
   // separate allocations that the caller frees.
   std::vector<std::string> got = {names[0], names[1]};
   std::sort(got.begin(), got.end());
   EXPECT_EQ(got, (std::vector<std::string>{"plain", "x"}));
   free(names[0]);
   free(names[1]);
   free(names);
   EXPECT_EQ(File_ListDirectory(P("nope").c_str(), nullptr), -1);

   ASSERT_EQ(symlink("plain", P("ln").c_str()), 0);
   EXPECT_TRUE(File_IsFile(P("ln").c_str()));  // links followed
   EXPECT_TRUE(File_IsSymLink(P("ln").c_str()));
   EXPECT_FALSE(File_IsSymLink(P("plain").c_str()));
   EXPECT_TRUE(File_IsCharDevice("/dev/null"));
   EXPECT_TRUE(File_Exists(P("plain").c_str()));
   EXPECT_FALSE(File_Exists(P("nope").c_str()));
   EXPECT_EQ(File_GetSize(P("plain").c_str()), 1);
   EXPECT_EQ(File_GetSizeEx(P("plain").c_str()), 1);
   EXPECT_EQ(File_GetSizeByPath(P("plain").c_str()), 1);
   // -1 stands for failure, since 0 is the true size of an empty file.
   EXPECT_EQ(File_GetSize(P("nope").c_str()), -1);
   EXPECT_EQ(File_GetSize(nullptr), -1);
}

// Deleting a link deletes the link: the file or directory it names stays.
TEST_F(FileTest, DeletingNeverFollowsSymbolicLinks)
{
   WriteAll(P("target"), "keep me");
   ASSERT_EQ(symlink(P("target").c_str(), P("link").c_str()), 0);
   EXPECT_EQ(File_Unlink(P("link").c_str()), 0);
   EXPECT_FALSE(Exists(P("link")));
   EXPECT_EQ(ReadAll(P("target")), "keep me");

   // A check that followed the link would find nothing and report the file as missing, yet the
   // link itself is there and must go.
   ASSERT_EQ(symlink(P("gone").c_str(), P("dangling").c_str()), 0);
   EXPECT_EQ(File_Unlink(P("dangling").c_str()), 0);
   EXPECT_FALSE(Exists(P("dangling")));

   // For a missing file File_Unlink fails, while File_UnlinkIfExists counts it as done.
   EXPECT_EQ(File_Unlink(P("nothing").c_str()), -1);
   EXPECT_EQ(File_UnlinkIfExists(P("nothing").c_str()), 0);
   EXPECT_EQ(File_UnlinkIfExists(P("target").c_str()), 0);
   EXPECT_FALSE(Exists(P("target")));
}

TEST_F(FileTest, DeletingATreeLeavesWhatItsLinksPointAt)
{
   ASSERT_EQ(mkdir(P("outside").c_str(), 0755), 0);
   WriteAll(P("outside/file"), "outside file");
   WriteAll(P("lonely"), "lonely file");
   ASSERT_TRUE(File_CreateDirectoryHierarchy(P("tree/a/b").c_str()));
   WriteAll(P("tree/a/b/f"), "f");
   WriteAll(P("tree/g"), "g");
   // Four links are set as traps: to a directory and a file outside, to nothing, and back to the
   // tree's own root. Following the first would empty "outside", following "loop" would lead round
   // in circles.
   ASSERT_EQ(symlink(P("outside").c_str(), P("tree/a/dirlink").c_str()), 0);
   ASSERT_EQ(symlink(P("lonely").c_str(), P("tree/filelink").c_str()), 0);
   ASSERT_EQ(symlink("/no/such", P("tree/a/b/dangling").c_str()), 0);
   ASSERT_EQ(symlink(P("tree").c_str(), P("tree/a/loop").c_str()), 0);

   EXPECT_TRUE(File_DeleteDirectoryTree(P("tree").c_str()));
   EXPECT_FALSE(Exists(P("tree")));
   EXPECT_EQ(ReadAll(P("outside/file")), "outside file");
   EXPECT_EQ(ReadAll(P("lonely")), "lonely file");

   // The tree named through a link: only the link goes.
   ASSERT_EQ(symlink(P("outside").c_str(), P("via").c_str()), 0);
   EXPECT_TRUE(File_DeleteDirectoryTree(P("via").c_str()));
   EXPECT_FALSE(Exists(P("via")));
   EXPECT_EQ(ReadAll(P("outside/file")), "outside file");

   // A tree that is not there counts as deleted.
   EXPECT_TRUE(File_DeleteDirectoryTree(P("never-was").c_str()));
}

TEST_F(FileTest, CopyHonoursOverwriteAndReportsFailures)
{
   // The odd length leaves a short last piece for any power-of-two buffer size. The term i >> 12
   // shifts the pattern from one 4096-byte block to the next, byte 0 being 0 and byte 4096 being
   // 1, so neighbouring blocks in the wrong order would show.
   std::string data(3 * 1024 * 1024 + 17, '\0');
   for (size_t i = 0; i < data.size(); i++) data[i] = (char)(i * 31 + (i >> 12));
   WriteAll(P("src"), data);
   EXPECT_TRUE(File_Copy(P("src").c_str(), P("dst").c_str(), FALSE));
   EXPECT_EQ(ReadAll(P("dst")), data);

   WriteAll(P("dst"), "older");
   PendingMessages();
   EXPECT_FALSE(File_Copy(P("src").c_str(), P("dst").c_str(), FALSE));
   EXPECT_EQ(ReadAll(P("dst")), "older");
   std::string msgs = PendingMessages();
   EXPECT_NE(msgs.find("Unable to create a new '" + P("dst") + "' file: The file already exists"),
             std::string::npos) << msgs;
   EXPECT_TRUE(File_Copy(P("src").c_str(), P("dst").c_str(), TRUE));
   EXPECT_EQ(ReadAll(P("dst")), data);

   EXPECT_FALSE(File_Copy(P("missing").c_str(), P("other").c_str(), TRUE));
   msgs = PendingMessages();
   EXPECT_NE(msgs.find("Unable to open the '" + P("missing") + "' file for read access: Could "
                       "not find the file"), std::string::npos) << msgs;
   // A source that cannot be opened must not leave an empty destination behind.
   EXPECT_FALSE(Exists(P("other")));

   WriteAll(P("empty"), "");
   // The fixed answer 2 means cancel, but it is not needed because the destination does not exist,
   // and the copy goes ahead.
   EXPECT_TRUE(File_CopyFromNameToName(P("empty").c_str(), P("empty2").c_str(), 2));
   EXPECT_EQ(ReadAll(P("empty2")), "");
}

namespace {
// Counts the prompts. It and the answer below are globals because the callback has no parameter
// for data of its own.
int questionsAsked;
int questionAnswer;
int
CountingQuestion(char const *const *choices, int defaultAnswer, const char *id, const char *text)
{
   questionsAsked++;
   return questionAnswer;
}
} // namespace

TEST_F(FileTest, CreatePromptAsksOnlyWhenTheFileExists)
{
   MsgCallback saved;
   // The callbacks belong to the whole process, so the current set is saved here and restored at
   // the end for the tests that follow.
   Msg_GetCallback(&saved);
   MsgCallback cb = saved;
   cb.question = CountingQuestion;
   cb.questionList = nullptr;
   Msg_SetCallback(&cb);

   FileIODescriptor fd;
   FileIO_ResetDescriptor(&fd);
   questionsAsked = 0;
   // -1 leaves the decision to the user, but with no file in the way there is nothing to ask.
   EXPECT_EQ(File_CreatePrompt(&fd, P("p").c_str(), 0, -1), FILEIO_SUCCESS);
   EXPECT_EQ(questionsAsked, 0);
   FileIO_Write(&fd, "first", 5, nullptr);
   FileIO_Close(&fd);

   questionAnswer = 2;  // Cancel
   EXPECT_EQ(File_CreatePrompt(&fd, P("p").c_str(), 0, -1), FILEIO_CANCELLED);
   EXPECT_EQ(questionsAsked, 1);
   EXPECT_EQ(ReadAll(P("p")), "first");

   questionAnswer = 1;  // Overwrite: the file is emptied
   EXPECT_EQ(File_CreatePrompt(&fd, P("p").c_str(), 0, -1), FILEIO_SUCCESS);
   EXPECT_EQ(questionsAsked, 2);
   FileIO_Close(&fd);
   EXPECT_EQ(ReadAll(P("p")), "");

   // A fixed answer is used without asking; a cancelled copy appends no message.
   WriteAll(P("src"), "new");
   PendingMessages();
   // Source and destination are the same file, so the destination surely exists; the answer 2
   // cancels before anything is written.
   EXPECT_FALSE(File_CopyFromNameToName(P("src").c_str(), P("src").c_str(), 2));
   EXPECT_EQ(PendingMessages(), "");
   EXPECT_TRUE(File_CopyFromNameToName(P("src").c_str(), P("p").c_str(), 1));
   EXPECT_EQ(ReadAll(P("p")), "new");
   EXPECT_EQ(questionsAsked, 2);
   Msg_SetCallback(&saved);
}

TEST_F(FileTest, ReplaceKeepsTheOldPermissionBits)
{
   WriteAll(P("cfg"), "old", 0640);
   // The mode given to open is reduced by the umask, so chmod sets the exact bits that the test
   // compares.
   chmod(P("cfg").c_str(), 0640);
   WriteAll(P("cfg.new"), "new", 0600);
   chmod(P("cfg.new").c_str(), 0600);
   // A leftover value shows that a successful File_Replace sets errno to 0 itself.
   errno = 99;
   EXPECT_TRUE(File_Replace(P("cfg").c_str(), P("cfg.new").c_str()));
   EXPECT_EQ(errno, 0);
   EXPECT_EQ(ReadAll(P("cfg")), "new");
   EXPECT_FALSE(Exists(P("cfg.new")));
   struct stat st;
   ASSERT_EQ(stat(P("cfg").c_str(), &st), 0);
   // The replacement had 0600 and takes over 0640 from the file it replaced.
   EXPECT_EQ(st.st_mode & 07777, 0640u);

   // No old file: the new one keeps its own mode.
   WriteAll(P("fresh.new"), "f", 0600);
   EXPECT_TRUE(File_Replace(P("fresh").c_str(), P("fresh.new").c_str()));
   EXPECT_EQ(ReadAll(P("fresh")), "f");

   // A missing new file: failure, the old file untouched, the reason in a message.
   PendingMessages();
   // Copying the permissions comes before the rename, so a missing new file is noticed while the
   // old one is still in place.
   EXPECT_FALSE(File_Replace(P("cfg").c_str(), P("absent").c_str()));
   EXPECT_EQ(errno, ENOENT);
   EXPECT_EQ(ReadAll(P("cfg")), "new");
   EXPECT_NE(PendingMessages().find("Failed to duplicate file permissions"), std::string::npos);
}

TEST_F(FileTest, MoveRenamesOrCopiesAcrossFileSystems)
{
   WriteAll(P("a"), "moved");
   EXPECT_TRUE(File_Move(P("a").c_str(), P("b").c_str()));
   EXPECT_FALSE(Exists(P("a")));
   EXPECT_EQ(ReadAll(P("b")), "moved");

   // /dev/shm is another file system here when it exists: rename fails with EXDEV.
   struct stat a, b;
   if (stat("/dev/shm", &a) == 0 && stat(dir_.c_str(), &b) == 0 && a.st_dev != b.st_dev &&
       access("/dev/shm", W_OK) == 0) {
      // The process ID in the name keeps test runs at the same time from using the same file.
      std::string other = "/dev/shm/zvmove" + std::to_string(getpid());
      EXPECT_TRUE(File_Move(P("b").c_str(), other.c_str()));
      EXPECT_FALSE(Exists(P("b")));
      EXPECT_EQ(ReadAll(other), "moved");
      unlink(other.c_str());
   }
   EXPECT_FALSE(File_Move(P("none").c_str(), P("c").c_str()));
}

// A move whose source cannot be removed after the copy is not reported as done.
TEST_F(FileTest, MoveFailsWhenTheSourceStays)
{
   // The marker is set for the whole rerun program, so this stops the outer half from starting yet
   // another run from within it.
   if (filetest::IsInner()) {
      GTEST_SKIP() << "outer half only";
   }
   if (geteuid() != 0 || !filetest::HaveCommand("setpriv")) {
      GTEST_SKIP() << "needs root and setpriv to run a part as another user";
   }
   ASSERT_EQ(mkdir(P("ro").c_str(), 0755), 0);
   ASSERT_EQ(mkdir(P("rw").c_str(), 0777), 0);
   // mkdir reduces its mode by the umask; the other user needs the full 0777 to write here.
   chmod(P("rw").c_str(), 0777);
   WriteAll(P("ro/src"), "data", 0644);
   std::string out;
   int st = filetest::RunInner("setpriv --reuid=65534 --regid=65534 --clear-groups",
                               "FileInner.MoveFromReadOnlyDirectory", "ZV_DIR='" + dir_ + "'",
                               &out);
   ASSERT_EQ(st, 0) << out;
   // Exit status 0 alone proves little, since a skipped test or a filter that matches nothing also
   // gives 0. This line shows that one test really ran.
   EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
   EXPECT_EQ(ReadAll(P("ro/src")), "data");
}

TEST(FileInner, MoveFromReadOnlyDirectory)
{
   if (!filetest::IsInner()) {
      GTEST_SKIP() << "runs from FileTest.MoveFailsWhenTheSourceStays";
   }
   std::string dir = getenv("ZV_DIR");
   // src is readable and rw is writable, so the copy works, but removing src needs write
   // permission on ro, which this user lacks. The move must therefore return false although dst is
   // complete.
   EXPECT_FALSE(File_Move((dir + "/ro/src").c_str(), (dir + "/rw/dst").c_str()));
   EXPECT_EQ(ReadAll(dir + "/rw/dst"), "data");  // the copy is there, nothing lost
}
