// File locks between processes: exclusion and sharing with real second processes,
// stale members of killed holders, members of other hosts, damaged lock directories,
// the member record byte for byte (checked with python), the implicit shared lock of a
// read-only place, and the lock cleaners and legacy lock files.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "fileIO.h"
#include "fileLock.h"
#include "fileLockInt.h"

namespace {

// Drives the lock calls and the lock cleaners against a real lock directory under /tmp and judges
// them by what is left on disk. The fixture makes a fresh directory for each test; members get
// into the lock directory either through real locks or as hand-made records. Contention comes from
// forked processes: Peer steers one with single bytes over two pipes, and Locker supplies the
// handler that turns those bytes into lock calls. A record names its owner by machine ID, process
// ID and start time, so StartTime and ForeignMachineID supply the parts that make a planted member
// look live, dead or foreign.
std::string
RunPython(const std::string &script)
{
   // The script stands between single quotes in the shell command, so it may contain double quotes
   // but no single quote, which would end the argument early.
   std::string cmd = "python3 -c '" + script + "'";
   FILE *p = popen(cmd.c_str(), "r");
   EXPECT_NE(p, nullptr);
   std::string out;
   char buf[4096];
   size_t n;
   while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
      out.append(buf, n);
   }
   // pclose returns the wait status of the shell, so an uncaught python exception shows up here as
   // a nonzero value, with the script as the message.
   EXPECT_EQ(pclose(p), 0) << script;
   // print ends its output with a newline, which would otherwise get into the middle of the
   // records built from this text.
   while (!out.empty() && out.back() == '\n') {
      out.pop_back();
   }
   return out;
}

// Returns the entry names without "." and "..", sorted because readdir promises no order. A
// directory that cannot be opened gives an empty list, the same answer as an empty directory, so a
// test that must tell the two apart asks Exists as well.
std::vector<std::string>
List(const std::string &dir)
{
   std::vector<std::string> names;
   DIR *d = opendir(dir.c_str());
   if (d == nullptr) {
      return names;
   }
   while (struct dirent *e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
         names.push_back(e->d_name);
      }
   }
   closedir(d);
   std::sort(names.begin(), names.end());
   return names;
}

// lstat looks at the entry itself, so a dangling symbolic link counts as existing.
bool
Exists(const std::string &p)
{
   struct stat st;
   return lstat(p.c_str(), &st) == 0;
}

// Binary mode and rdbuf keep NUL padding intact. A file that cannot be opened reads as an empty
// string, just like an empty file.
std::string
ReadFile(const std::string &p)
{
   std::ifstream f(p, std::ios::binary);
   std::stringstream ss;
   ss << f.rdbuf();
   return ss.str();
}

// Truncates an existing file before writing. The temporary stream is flushed and closed at the end
// of the statement, so other processes can read the data once the call returns.
void
WriteFile(const std::string &p, const std::string &data)
{
   std::ofstream(p, std::ios::binary).write(data.data(), (std::streamsize)data.size());
}

// A member record as another writer would leave it: the text, NUL padding to 512.
std::string
Member(const std::string &text, size_t size = 512)
{
   std::string s = text;
   // resize pads short text and cuts long text, so a size of 511 or 513 gives a record one byte
   // off the normal length, as the damaged entries further down need.
   s.resize(size, '\0');
   return s;
}

// Reads field 22 of /proc/<pid>/stat, the start time of the process. Field 2, the command name in
// parentheses, may itself contain spaces or ")", so the text is cut after the last ")". What
// remains begins with field 3, which puts field 22 at index 19.
std::string
StartTime(pid_t pid)
{
   return RunPython("print(open(\"/proc/" + std::to_string(pid) +
                    "/stat\").read().rsplit(\")\",1)[1].split()[19])");
}

// Some other host's old-style machine ID: ours with different hardware bytes.
std::string
ForeignMachineID()
{
   uint8 raw[12];
   EXPECT_TRUE(FileLockDecodeMachineID(FileLockGetMachineID(), raw));
   // XOR with a nonzero mask changes each of bytes 4 to 11 for sure, while bytes 0 to 3 stay ours.
   // The MachineIDMatch test does the reverse, changing byte 0 and keeping the hardware bytes.
   for (int i = 4; i < 12; i++) {
      raw[i] ^= 0x5a;
   }
   return FileLockEncodeMachineID(raw);
}

// A second process that obeys one-byte commands on a pipe and answers on another.
class Peer {
public:
   // Forks a child that runs handler on each byte it reads and writes back the byte handler
   // returns. The handler works on the child's own copy of memory, so whatever it stores, such as
   // a lock token, is out of the parent's reach.
   explicit Peer(std::function<char(char)> handler)
   {
      int toChild[2], toParent[2];
      EXPECT_EQ(pipe(toChild), 0);
      EXPECT_EQ(pipe(toParent), 0);
      pid_ = fork();
      if (pid_ == 0) {
         // The child drops its copies of the parent's ends. If it kept toChild[1] open, its own
         // read below could not see end of file after the parent closes the pipe.
         close(toChild[1]);
         close(toParent[0]);
         alarm(60);   // never outlive a broken test
         char c;
         while (read(toChild[0], &c, 1) == 1) {
            char r = handler(c);
            // The reply goes out before 'q' is looked at, so a parent that asks the child to quit
            // still gets its answer.
            if (write(toParent[1], &r, 1) != 1 || c == 'q') {
               break;
            }
         }
         // _exit keeps the child from returning into the rest of the test and skips the exit
         // handlers and stdio buffers it inherited from the test program.
         _exit(0);
      }
      // With toParent[1] closed here, a read in Ask returns 0 bytes once the child is gone instead
      // of blocking.
      close(toChild[0]);
      close(toParent[1]);
      out_ = toChild[1];
      in_ = toParent[0];
   }
   // Closing the pipes is not enough to end the child: a Peer forked later inherits this out_ and
   // keeps that pipe open. Hence the SIGKILL, followed by waitpid to leave no zombie. Both are
   // skipped when Kill has already reaped the child.
   ~Peer()
   {
      close(out_);
      close(in_);
      if (pid_ > 0) {
         kill(pid_, SIGKILL);
         waitpid(pid_, nullptr, 0);
      }
   }
   // Sends one command and blocks until the answer is there, so the child has finished its lock
   // operation when this returns. If the child ends without answering, r stays 0, which is neither
   // 'y' nor 'n'.
   char Ask(char c)
   {
      char r = 0;
      EXPECT_EQ(write(out_, &c, 1), 1);
      EXPECT_EQ(read(in_, &r, 1), 1);
      return r;
   }
   // SIGKILL cannot be caught, so the child gets no chance to unlock and its member file stays
   // behind. Reaping matters too: until waitpid returns, the dead child is a zombie whose process
   // ID still exists.
   void Kill()
   {
      ASSERT_GT(pid_, 0);   // a kill of -1 would reach every process
      kill(pid_, SIGKILL);
      int status;
      EXPECT_EQ(waitpid(pid_, &status, 0), pid_);
      // The number may be given to another process from now on, so the destructor must not signal
      // it.
      pid_ = -1;
   }
   pid_t pid() const { return pid_; }

private:
   // Process ID of the child, or -1 after Kill or a failed fork.
   pid_t pid_;
   // The parent's pipe ends: commands leave through out_, answers arrive through in_.
   int out_, in_;
};

// A peer that locks path on 'x' (exclusive) or 's' (shared) and unlocks on 'u'.
std::function<char(char)>
Locker(const std::string &path)
{
   // The lambda captures by value and std::function may copy it, so the token lives behind a
   // shared_ptr: 'u' then finds what 'x' or 's' stored. There is room for one token, so each lock
   // command should be followed by 'u' before the next.
   auto token = std::make_shared<FileLockToken *>(nullptr);
   return [path, token](char c) -> char {
      int err = -1;
      if (c == 'x' || c == 's') {
         *token = FileLock_Lock(path.c_str(), c == 's', 20000, &err);
         return *token != nullptr ? 'y' : 'n';
      }
      if (c == 'u') {
         return FileLock_Unlock(path.c_str(), *token) == 0 ? 'y' : 'n';
      }
      // Any other byte, 'q' included, is acknowledged without touching the lock.
      return 'y';
   };
}

// Gives each test its own directory with one file to lock. The lock directory is not made here; it
// appears with the first Lock or Plant. A test may change file_, but must then set lockDir_ to
// file_ plus ".lck" again, because the helpers use the two as a pair.
class FileLockTest : public testing::Test {
protected:
   void SetUp() override
   {
      // mkdtemp replaces the X characters in place, so the template has to be a writable array,
      // and dir_ is read from it afterwards.
      char tmpl[] = "/tmp/filelocktestXXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      dir_ = tmpl;
      file_ = dir_ + "/vm.kyrn";
      lockDir_ = file_ + ".lck";
      WriteFile(file_, "config\n");
   }
   void TearDown() override
   {
      // Tests take permissions away from directories, and rm needs write and search rights to
      // empty them. dir_ is reopened first, then the recursive chmod does the same for what lies
      // inside.
      chmod(dir_.c_str(), 0700);
      std::string cmd = "chmod -R u+rwx '" + dir_ + "' && rm -rf '" + dir_ + "'";
      ASSERT_EQ(system(cmd.c_str()), 0);
   }

   // err starts at -1, so a later check for 0 proves that FileLock_Lock set it. The tests tell two
   // failures apart by it: nullptr with 0 means the lock was busy, nullptr with an errno value
   // means it could not be tried.
   FileLockToken *Lock(bool readOnly, uint32 wait, int *err)
   {
      *err = -1;
      return FileLock_Lock(file_.c_str(), readOnly, wait, err);
   }

   // The lock directory with one hand-made member in it.
   void Plant(const std::string &name, const std::string &content)
   {
      // The result of mkdir is ignored because the directory may be left from an earlier case. A
      // member already there under the same name is overwritten.
      mkdir(lockDir_.c_str(), 0777);
      WriteFile(lockDir_ + "/" + name, content);
   }

   std::string dir_, file_, lockDir_;
};

// Checks a member written by a real lock, then the numbering of two shared ones. The unlock
// between the halves matters: it removes the directory, so s1 is the first member again and s2 is
// expected to carry number 2.
TEST_F(FileLockTest, MemberRecordIsTheInterchangeFormat)
{
   // A name with bytes above 0x7f: the location checksum counts them as signed.
   file_ = dir_ + "/v\xc3\xa9m.kyrn";
   lockDir_ = file_ + ".lck";
   int err;
   FileLockToken *x = Lock(false, 0, &err);
   ASSERT_NE(x, nullptr);
   EXPECT_EQ(err, 0);

   std::vector<std::string> names = List(lockDir_);
   ASSERT_EQ(names.size(), 1u);
   const std::string member = lockDir_ + "/" + names[0];
   EXPECT_TRUE(FileLockValidName(names[0].c_str()));
   EXPECT_EQ(names[0][0], 'M');
   // The token names the holder's member file.
   EXPECT_STREQ(reinterpret_cast<const char *>(x), member.c_str());

   struct stat st;
   ASSERT_EQ(stat(member.c_str(), &st), 0);
   EXPECT_EQ(st.st_size, 512);
   // The umask can be read only by setting it, so a dummy value goes in and the old one straight
   // back. With a umask of 022 the member must have mode 0644, with 077 it must have 0600.
   mode_t mask = umask(022);
   umask(mask);
   EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
   ASSERT_EQ(stat(lockDir_.c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 0777, 0777u);   // whatever the umask

   std::string data = ReadFile(member);
   size_t textLen = strlen(data.c_str());
   EXPECT_EQ(data.find_first_not_of('\0', textLen), std::string::npos) << "NUL padding";

   // The oracle: python splits the record and recomputes every derived field.
   std::string script =
      "import base64,sys\n"
      "t=open(sys.argv[1],\"rb\").read()\n"
      "f=t.rstrip(b\"\\0\").decode().split(\" \")\n"
      "raw=base64.b64decode(f[0].replace(\"-\",\"/\"),validate=True)\n"
      "h=5381\n"
      "for b in sys.argv[2].encode(\"utf-8\",\"surrogateescape\"):\n"
      " h=(h*33+(b-256 if b>127 else b))&0xffffffff\n"
      "st=open(\"/proc/%s/stat\"%f[1]).read().rsplit(\")\",1)[1].split()[19]\n"
      "print(len(f),len(f[0]),len(raw),f[1],f[2],f[3],f[4]==\"pc=\"+st,f[5]==\"lc=%d\"%h)\n";
   // argv[1] is the member and argv[2] the lock directory, whose bytes go into the checksum.
   // "surrogateescape" turns arguments that python could not decode back into their raw bytes. The
   // two bytes above 0x7f count as 0xc3 - 256 = -61 and 0xa9 - 256 = -87.
   std::string cmd = "python3 -c '" + script + "' '" + member + "' '" + lockDir_ + "'";
   FILE *p = popen(cmd.c_str(), "r");
   ASSERT_NE(p, nullptr);
   char out[256] = {0};
   ASSERT_NE(fgets(out, sizeof out, p), nullptr);
   EXPECT_EQ(pclose(p), 0);
   // Expected: six fields, a machine ID of 16 characters that decodes to 12 bytes, our process ID,
   // number 1, type X, and agreement on start time and checksum.
   EXPECT_EQ(std::string(out),
             "6 16 12 " + std::to_string(getpid()) + " 1 X True True\n");

   // A shared lock of another process goes after it with the next number, type S.
   EXPECT_EQ(FileLock_Unlock(file_.c_str(), x), 0);
   EXPECT_FALSE(Exists(lockDir_)) << "the last holder removes the directory";
   FileLockToken *s1 = Lock(true, 0, &err);
   FileLockToken *s2 = Lock(true, 0, &err);
   ASSERT_NE(s1, nullptr);
   ASSERT_NE(s2, nullptr);
   char buf[513];
   // As checked above for x, a token reads as the path of its member. Cutting off lockDir_ and one
   // slash leaves the bare name that FileLockMemberValues takes.
   std::string second = reinterpret_cast<const char *>(s2);
   LockValues v;
   ASSERT_EQ(FileLockMemberValues(lockDir_, second.substr(lockDir_.size() + 1).c_str(),
                                  buf, &v), 0);
   EXPECT_STREQ(v.lockType, "S");
   EXPECT_EQ(v.lamportNumber, 2u);
   EXPECT_EQ(FileLock_Unlock(file_.c_str(), s1), 0);
   EXPECT_EQ(FileLock_Unlock(file_.c_str(), s2), 0);
}

TEST_F(FileLockTest, ExclusiveLockBlocksAnotherProcessUntilReleased)
{
   Peer peer(Locker(file_));
   ASSERT_EQ(peer.Ask('x'), 'y');

   int err;
   EXPECT_EQ(Lock(false, FILELOCK_TRY_ONCE, &err), nullptr);
   EXPECT_EQ(err, 0);
   EXPECT_EQ(Lock(true, 300, &err), nullptr);   // a shared lock waits too, then gives up
   EXPECT_EQ(err, 0);
   // A failed attempt leaves nothing of its own behind.
   EXPECT_EQ(List(lockDir_).size(), 1u);

   // The holder lets go while this process waits for it.
   std::thread release([&peer] {
      // Gives the main thread time to enter FileLock_Lock, so that the release happens during the
      // wait and not before it.
      usleep(300 * 1000);
      EXPECT_EQ(peer.Ask('u'), 'y');
   });
   FileLockToken *t = Lock(false, 20000, &err);
   // Joined ahead of the ASSERT: leaving the test with a joinable std::thread would end the whole
   // program through std::terminate.
   release.join();
   ASSERT_NE(t, nullptr);
   EXPECT_EQ(err, 0);
   EXPECT_EQ(FileLock_Unlock(file_.c_str(), t), 0);
}

TEST_F(FileLockTest, ExclusionHoldsUnderContention)
{
   // Several processes, and two threads in each, take turns on one counter file; a
   // marker created with O_EXCL inside the critical section shows any overlap.
   const int kProcs = 3, kThreads = 2, kRounds = 3;
   const std::string counter = dir_ + "/counter";
   const std::string inside = dir_ + "/inside";
   WriteFile(counter, "0");
   std::vector<pid_t> pids;
   for (int p = 0; p < kProcs; p++) {
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
         // A child that hangs is ended by SIGALRM, which makes WIFEXITED false in the parent and
         // fails the test.
         alarm(60);
         bool ok = true;
         auto work = [&] {
            for (int r = 0; r < kRounds; r++) {
               int err;
               FileLockToken *t = FileLock_Lock(file_.c_str(), FALSE, 30000, &err);
               if (t == nullptr) {
                  ok = false;
                  return;
               }
               int fd = open(inside.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
               if (fd < 0) {
                  ok = false;
               } else {
                  close(fd);
               }
               int n = std::stoi(ReadFile(counter));
               // Keeps the read and the write of the counter apart, so two holders at once would
               // very likely lose an update as well as collide on the marker.
               usleep(2000);
               WriteFile(counter, std::to_string(n + 1));
               unlink(inside.c_str());
               if (FileLock_Unlock(file_.c_str(), t) != 0) {
                  ok = false;
               }
            }
         };
         std::vector<std::thread> threads;
         for (int i = 0; i < kThreads; i++) {
            threads.emplace_back(work);
         }
         for (auto &t : threads) {
            t.join();
         }
         // Results travel as the exit status, because gtest failures recorded in a forked child
         // would stay in the child's memory.
         _exit(ok ? 0 : 1);
      }
      pids.push_back(pid);
   }
   for (pid_t pid : pids) {
      int status;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
   }
   // 3 processes x 2 threads x 3 rounds make 18; each lost update would leave the count lower.
   EXPECT_EQ(ReadFile(counter), std::to_string(kProcs * kThreads * kRounds));
   EXPECT_FALSE(Exists(lockDir_));
}

TEST_F(FileLockTest, MemberNameTakenOverByANewcomerIsNotWaitedFor)
{
   // A member ahead of us leaves, and a later chooser draws the same number: the name
   // is there again, but its record is the newcomer's, which is behind us and would in
   // turn wait for us.
   const std::string host = FileLockGetMachineID();
   // Process 1 is alive and its start time is the true one, so the member counts as held. The text
   // still contains %u and serves as the format in record(), which fills in the number: 7 gives
   // "... 1 7 X pc=...".
   const std::string live = host + " 1 %u X pc=" + StartTime(1) + " lc=1";
   auto record = [&](unsigned n) {
      char text[256];
      snprintf(text, sizeof text, live.c_str(), n);
      return Member(text);
   };
   Plant("M00007.lck", record(7));
   FileLockToken *got = nullptr;
   int err = -1;
   // Lock runs in a thread so that this one can swap the file meanwhile. A waiter that took the
   // newcomer for its old predecessor would run into the timeout and leave got null.
   std::thread waiter([&] { got = Lock(false, 120000, &err); });
   // Once our own member is there, the waiter is about to meet the record of "M00007";
   // give it a moment to read it, so that the takeover happens while it waits.
   auto members = [&] {
      auto names = List(lockDir_);
      return std::count_if(names.begin(), names.end(),
                           [](const std::string &n) { return n[0] == 'M'; });
   };
   // The two M names are the planted member and the waiter's own. Counting by first letter leaves
   // out other entries that a lock attempt may put there while it chooses its number.
   while (members() < 2) {
      usleep(1000);
   }
   usleep(300 * 1000);
   WriteFile(dir_ + "/newcomer", record(100));
   // rename swaps the file in one step, so the waiter reads either the whole old record or the
   // whole new one. Writing in place would let it see a truncated record, which counts as damaged
   // and is removed.
   ASSERT_EQ(rename((dir_ + "/newcomer").c_str(), (lockDir_ + "/M00007.lck").c_str()), 0);
   waiter.join();
   ASSERT_NE(got, nullptr);
   EXPECT_EQ(err, 0);
   EXPECT_EQ(ReadFile(lockDir_ + "/M00007.lck"), record(100));   // the newcomer's, kept
   EXPECT_EQ(FileLock_Unlock(file_.c_str(), got), 0);
}

// Two peers and this process hold shared locks side by side. A writer is refused while even one
// reader remains, and gets in at the first attempt once both peers have unlocked.
TEST_F(FileLockTest, SharedLocksCoexistAndHoldOffAWriter)
{
   Peer a(Locker(file_));
   Peer b(Locker(file_));
   ASSERT_EQ(a.Ask('s'), 'y');
   ASSERT_EQ(b.Ask('s'), 'y');

   int err;
   FileLockToken *mine = Lock(true, FILELOCK_TRY_ONCE, &err);
   ASSERT_NE(mine, nullptr);
   EXPECT_EQ(FileLock_Unlock(file_.c_str(), mine), 0);

   EXPECT_EQ(Lock(false, FILELOCK_TRY_ONCE, &err), nullptr);
   EXPECT_EQ(err, 0);
   ASSERT_EQ(a.Ask('u'), 'y');
   EXPECT_EQ(Lock(false, 200, &err), nullptr);   // one reader is still there
   EXPECT_EQ(err, 0);
   ASSERT_EQ(b.Ask('u'), 'y');
   FileLockToken *x = Lock(false, FILELOCK_TRY_ONCE, &err);
   ASSERT_NE(x, nullptr);
   EXPECT_EQ(FileLock_Unlock(file_.c_str(), x), 0);
}

TEST_F(FileLockTest, KilledHolderIsStaleAndCleanedWithoutWaiting)
{
   Peer peer(Locker(file_));
   ASSERT_EQ(peer.Ask('x'), 'y');
   // The name is noted before the kill, to check later that this very file was deleted and not
   // merely ignored.
   std::vector<std::string> before = List(lockDir_);
   ASSERT_EQ(before.size(), 1u);
   peer.Kill();

   int err;
   // A single attempt is enough to show that the dead member is judged at once rather than waited
   // out.
   FileLockToken *t = Lock(false, FILELOCK_TRY_ONCE, &err);
   ASSERT_NE(t, nullptr) << "the dead holder's member must not count";
   EXPECT_EQ(err, 0);
   EXPECT_FALSE(Exists(lockDir_ + "/" + before[0]));
   EXPECT_EQ(FileLock_Unlock(file_.c_str(), t), 0);
}

TEST_F(FileLockTest, OwnerChecksOfHandMadeMembers)
{
   // A live process id is alive only while its recorded start time agrees; a member of
   // another host is never judged, only waited for.
   const std::string host = FileLockGetMachineID();
   const std::string initStart = StartTime(1);
   struct {
      const char *what;
      std::string record;
      bool respected;
   } cases[] = {
      {"live pid, matching start time", host + " 1 7 X pc=" + initStart + " lc=1", true},
      {"reused pid, other start time", host + " 1 7 X pc=1" + initStart + " lc=1", false},
      {"live pid, bare payload of an old writer", host + " 1 7 X " + initStart, true},
      {"live pid, unreadable payload", host + " 1 7 X pc=soon", true},
      {"dead pid", host + " 999999999 7 X pc=5", false},
      {"foreign host, dead pid", ForeignMachineID() + " 999999999 7 X [", true},
      {"host named by uuid", "uuid=4c4c4544-0031-3810-804b-b7c04f303332 999999999 7 S [ "
                              "lc=5 other=x", true},
   };
   // A respected member makes Lock give up and stays on disk; one judged stale is deleted and Lock
   // succeeds. The requests are exclusive, so even the S record of the last case blocks them. The
   // reused-pid case puts a "1" before the real start time, turning for example 25 into 125, so
   // the process is alive but the times differ.
   for (auto &c : cases) {
      SCOPED_TRACE(c.what);
      Plant("M00007.lck", Member(c.record));
      int err;
      FileLockToken *t = Lock(false, 250, &err);
      EXPECT_EQ(t != nullptr, !c.respected);
      EXPECT_EQ(err, 0);
      EXPECT_EQ(Exists(lockDir_ + "/M00007.lck"), c.respected);
      if (t != nullptr) {
         EXPECT_EQ(FileLock_Unlock(file_.c_str(), t), 0);
      }
      // A respected member is still there and would decide the next case too. After the other
      // cases there is nothing left to remove and unlink simply fails.
      unlink((lockDir_ + "/M00007.lck").c_str());
   }
}

TEST_F(FileLockTest, OwnMemberOfAMovedLockDirectoryIsDiscarded)
{
   // Process ID and start time are truly ours, so by its owner the member is alive. The lc= field
   // alone decides whether the record belongs to this directory.
   const std::string rec = std::string(FileLockGetMachineID()) + " " +
                           std::to_string(getpid()) + " 3 X pc=" + StartTime(getpid());
   Plant("M00003.lck", Member(rec + " lc=12345"));
   int err;
   FileLockToken *t = Lock(false, FILELOCK_TRY_ONCE, &err);
   ASSERT_NE(t, nullptr);
   EXPECT_FALSE(Exists(lockDir_ + "/M00003.lck"));
   EXPECT_EQ(FileLock_Unlock(file_.c_str(), t), 0);

   // With the right checksum it is this process's own other lock, and it is waited for.
   Plant("M00003.lck", Member(rec + " lc=" + FileLockLocationChecksum(lockDir_)));
   // Being the owner gives no free pass: a second exclusive request from the same process is
   // refused like one from a stranger.
   EXPECT_EQ(Lock(false, FILELOCK_TRY_ONCE, &err), nullptr);
   EXPECT_EQ(err, 0);
   EXPECT_TRUE(Exists(lockDir_ + "/M00003.lck"));
}

TEST_F(FileLockTest, DamagedEntriesAreRemovedByTheNextScan)
{
   const std::string host = FileLockGetMachineID();
   // This record belongs to the live process 1 and would block the lock if intact, so a successful
   // lock below shows that the damage alone got the entry removed.
   const std::string good = host + " 1 4 X pc=" + StartTime(1);
   struct {
      const char *name;
      std::string content;
   } cases[] = {
      {"M00004.lck", Member(good, 511)},
      {"M00004.lck", Member(good, 513)},
      {"M00004.lck", Member(host + " 1 4 x")},
      {"M00004.lck", Member(host + " 1 4a X")},
      {"M00004.lck", Member(host + " 1 4294967296 X")},
      {"M00004.lck", Member(host + " 1 4")},
      {"M00004.lck", Member(good + " =v")},
      {"M00004.lck", Member(good + " lc=")},
      {"M00004.lck", Member(good + " a b c d e f g h i j k l")},   // 17 fields
      {"M1234.lck", Member(good)},
      {"junk", "x"},
      {"M00004.lock", Member(good)},
   };
   for (auto &c : cases) {
      // c_str() ends at the first NUL, which keeps the padding out of the trace. Among the cases,
      // 4294967296 is 2^32, one more than a 32-bit number can hold, and the longest record has the
      // 5 fields of good plus 12 more.
      SCOPED_TRACE(std::string(c.name) + ": " + c.content.c_str());
      Plant(c.name, c.content);
      int err;
      FileLockToken *t = Lock(false, FILELOCK_TRY_ONCE, &err);
      ASSERT_NE(t, nullptr);
      EXPECT_FALSE(Exists(lockDir_ + "/" + c.name));
      EXPECT_EQ(FileLock_Unlock(file_.c_str(), t), 0);
   }

   // The largest field count that is allowed still holds the lock.
   Plant("M00004.lck", Member(good + " lc=1 a=1 b=2 c=3 d=4 e=5 f=6 g=7 h=8 i=9 j=10"));
   int err;
   // The 5 fields of good, lc= and ten more make 16, one fewer than the record refused above. The
   // member is therefore valid, its owner is alive, and the attempt must fail.
   EXPECT_EQ(Lock(false, FILELOCK_TRY_ONCE, &err), nullptr);
   EXPECT_EQ(err, 0);
}

TEST_F(FileLockTest, AbandonedChooserIsWaitedOutThenRemoved)
{
   // A chooser killed between its entry directory and its member: about 8 s of patience.
   Plant("M00009.lck", Member(ForeignMachineID() + " 1 1 S ["));
   // The M00042 record is an exclusive one of another host, which would normally be left in place;
   // here it has to go together with the D and E entries of the same number.
   mkdir((lockDir_ + "/D00042.lck").c_str(), 0777);
   WriteFile(lockDir_ + "/E00042.lck", "partial");
   WriteFile(lockDir_ + "/M00042.lck", Member(ForeignMachineID() + " 1 9 X ["));

   int err;
   // FILELOCK_TRY_ONCE does not cut short the patience with a chooser, so this call takes seconds
   // and then succeeds. M00009 is shared, as is the request, and does not stand in the way.
   FileLockToken *t = Lock(true, FILELOCK_TRY_ONCE, &err);
   ASSERT_NE(t, nullptr);
   for (const char *n : {"D00042.lck", "E00042.lck", "M00042.lck"}) {
      EXPECT_FALSE(Exists(lockDir_ + "/" + n)) << n;
   }
   EXPECT_TRUE(Exists(lockDir_ + "/M00009.lck")) << "a shared member of another host stays";
   EXPECT_EQ(FileLock_Unlock(file_.c_str(), t), 0);
}

TEST_F(FileLockTest, ReadOnlyPlaceGivesTheImplicitSharedLock)
{
   std::string ro = dir_ + "/ro";
   ASSERT_EQ(mkdir(ro.c_str(), 0755), 0);
   WriteFile(ro + "/disk.vmdk", "x");
   ASSERT_EQ(chmod(ro.c_str(), 0555), 0);
   // mkdtemp creates dir_ with mode 0700. Another user must be able to pass through it to reach ro
   // at all.
   ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);

   // Root writes anywhere: take the part of an ordinary user in a child.
   pid_t pid = fork();
   ASSERT_GE(pid, 0);
   if (pid == 0) {
      // Status 10 is kept apart from the numbers of the failed checks below, so the parent can
      // turn it into a skip.
      if (geteuid() == 0 && setresuid(65534, 65534, 65534) != 0) {
         _exit(10);
      }
      std::string f = ro + "/disk.vmdk";
      int err = -1;
      FileLockToken *s = FileLock_Lock(f.c_str(), TRUE, FILELOCK_TRY_ONCE, &err);
      if (s == nullptr || err != 0) _exit(1);
      if (Exists(f + ".lck")) _exit(2);
      FileLockToken *s2 = FileLock_Lock(f.c_str(), TRUE, FILELOCK_TRY_ONCE, &err);
      if (s2 != s) _exit(3);   // the one distinguished token
      if (FileLock_Unlock(f.c_str(), s) != 0) _exit(4);
      err = 0;
      // There is no implicit form of the exclusive lock. It must fail with a permission error, not
      // with the 0 that a busy lock gives.
      if (FileLock_Lock(f.c_str(), FALSE, FILELOCK_TRY_ONCE, &err) != nullptr) _exit(5);
      if (err != EACCES && err != EROFS) _exit(6);
      _exit(0);
   }
   int status;
   ASSERT_EQ(waitpid(pid, &status, 0), pid);
   ASSERT_TRUE(WIFEXITED(status));
   if (WEXITSTATUS(status) == 10) {
      GTEST_SKIP() << "cannot switch to an unprivileged user here";
   }
   EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(FileLockTest, PlainFileWhereTheLockDirectoryBelongs)
{
   // A plain file at this path counts as a lock that someone holds: both kinds of request give up
   // with err 0 and leave the file as it was.
   WriteFile(lockDir_, "old style lock\n");
   for (bool readOnly : {true, false}) {
      int err;
      EXPECT_EQ(Lock(readOnly, 1000, &err), nullptr);
      EXPECT_EQ(err, 0);
   }
   EXPECT_EQ(ReadFile(lockDir_), "old style lock\n");

   int err = -1;
   // A null path is an error of the caller, not a busy lock, hence an errno value.
   EXPECT_EQ(FileLock_Lock(nullptr, FALSE, 0, &err), nullptr);
   EXPECT_EQ(err, EINVAL);
}

TEST_F(FileLockTest, RelativePathsLockTheSameFile)
{
   char cwd[4096];
   ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
   ASSERT_EQ(chdir(dir_.c_str()), 0);
   int err;
   FileLockToken *t = FileLock_Lock("vm.kyrn", FALSE, 0, &err);
   EXPECT_NE(t, nullptr);
   // The absolute name is tried while the relative one is locked; the refusal shows that both lead
   // to the same lock directory.
   EXPECT_EQ(Lock(false, FILELOCK_TRY_ONCE, &err), nullptr);
   EXPECT_EQ(FileLock_Unlock("vm.kyrn", t), 0);
   // Going back has to wait for the unlock, which is given the relative name again.
   ASSERT_EQ(chdir(cwd), 0);
   EXPECT_FALSE(Exists(lockDir_));
}

TEST_F(FileLockTest, DeleteIfSoleHolder)
{
   int err;
   FileLockToken *a = Lock(true, 0, &err);
   FileLockToken *b = Lock(true, 0, &err);
   // The call returns 0 whether it deletes the file or a second holder stops it, so the verdict
   // has to be read from the file. The caller's own lock survives the deletion and is still
   // released at the end.
   EXPECT_EQ(FileLock_DeleteIfSoleHolder(file_.c_str()), 0);
   EXPECT_TRUE(Exists(file_)) << "two holders";
   EXPECT_EQ(FileLock_Unlock(file_.c_str(), b), 0);
   EXPECT_EQ(FileLock_DeleteIfSoleHolder(file_.c_str()), 0);
   EXPECT_FALSE(Exists(file_));
   EXPECT_EQ(FileLock_Unlock(file_.c_str(), a), 0);
   EXPECT_FALSE(Exists(lockDir_));
}

TEST_F(FileLockTest, FileIOOpenWithTheLockFlag)
{
   // In another process: open with the lock flag, answer the result.
   auto openElsewhere = [this](uint32 access) {
      pid_t pid = fork();
      if (pid == 0) {
         FileIODescriptor fd;
         FileIO_ResetDescriptor(&fd);
         FileIOResult r = FileIO_Open(&fd, file_.c_str(), access, FILEIO_OPEN);
         if (r == FILEIO_SUCCESS) {
            // _exit runs no destructors, so the lock must be given back here; otherwise the child
            // would leave a stale member behind.
            FileIO_Close(&fd);
         }
         _exit(int(r));
      }
      if (pid < 0) {
         return -1;   // waitpid(-1) would reap a peer whose pid is still held
      }
      int status = -1;
      waitpid(pid, &status, 0);
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
   };
   const uint32 readLock = FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_LOCK;
   const uint32 writeLock = readLock | FILEIO_OPEN_ACCESS_WRITE;

   FileIODescriptor reader;
   FileIO_ResetDescriptor(&reader);
   ASSERT_EQ(FileIO_Open(&reader, file_.c_str(), readLock, FILEIO_OPEN), FILEIO_SUCCESS);
   // The token is stored in the descriptor, and FileIO_Close uses up the lock along with it.
   ASSERT_NE(reader.lockToken, nullptr);
   EXPECT_EQ(openElsewhere(readLock), FILEIO_SUCCESS);        // readers share
   EXPECT_EQ(openElsewhere(writeLock), FILEIO_LOCK_FAILED);   // after the 2.5 s wait
   EXPECT_EQ(FileIO_Close(&reader), 0);
   EXPECT_FALSE(Exists(lockDir_)) << "closing releases the lock";

   FileIODescriptor writer;
   FileIO_ResetDescriptor(&writer);
   ASSERT_EQ(FileIO_Open(&writer, file_.c_str(), writeLock, FILEIO_OPEN), FILEIO_SUCCESS);
   char buf[513];
   std::vector<std::string> names = List(lockDir_);
   ASSERT_EQ(names.size(), 1u);
   LockValues v;
   ASSERT_EQ(FileLockMemberValues(lockDir_, names[0].c_str(), buf, &v), 0);
   EXPECT_STREQ(v.lockType, "X");
   EXPECT_EQ(FileIO_Close(&writer), 0);
   EXPECT_EQ(openElsewhere(writeLock), FILEIO_SUCCESS);
}

TEST(FileLockHost, MachineIDMatch)
{
   const std::string host = FileLockGetMachineID();
   uint8 raw[12];
   ASSERT_TRUE(FileLockDecodeMachineID(host.c_str(), raw));
   raw[0] ^= 1;   // another host-name hash, the same hardware
   const std::string sameHardware = FileLockEncodeMachineID(raw);
   struct {
      std::string a, b;
      bool match;
   } cases[] = {
      {host, host, true},
      {host, ForeignMachineID(), false},
      {host, "uuid=1", false},
      {"uuid=abc", "uuid=abc", true},
      {"uuid=abc", "uuid=abd", false},
      {"uuid=abc", sameHardware, true},
      {"uuid=abc", ForeignMachineID(), false},
      {"uuid=abc", "not*base64", false},
   };
   // Two "uuid=" IDs match when their text is equal. "uuid=abc" also matches an old-style ID that
   // carries this machine's hardware bytes, whatever its host-name hash, but not one with other
   // hardware or one that is not base64.
   for (auto &c : cases) {
      EXPECT_EQ(FileLockMachineIDMatch(c.a.c_str(), c.b.c_str()), c.match)
         << c.a << " / " << c.b;
   }
   // 12 bytes make exactly 16 base64 characters, without padding. '/' must not occur; the python
   // check above maps "-" back to "/" before decoding.
   EXPECT_EQ(host.size(), 16u);
   EXPECT_EQ(host.find('/'), std::string::npos);
}

TEST_F(FileLockTest, ForcedCleaningRemovesEverything)
{
   int err;
   FileLockToken *t = Lock(true, 0, &err);
   ASSERT_NE(t, nullptr);
   mkdir((lockDir_ + "/D00001.lck").c_str(), 0777);
   WriteFile(lockDir_ + "/E00001.lck", "x");
   WriteFile(lockDir_ + "/M00002.lck", Member(ForeignMachineID() + " 1 1 X ["));

   // No owner is asked here: our own live lock, a chooser's leftovers and a member of another host
   // all go, and without the wait for an abandoned chooser being needed first.
   EXPECT_EQ(FileLock_DeleteLockDirectory(file_.c_str()), 0);
   EXPECT_FALSE(Exists(lockDir_));
   EXPECT_EQ(FileLock_DeleteLockDirectory(file_.c_str()), 0) << "no lock at all";
   free(t);   // its member went with the directory

   WriteFile(lockDir_, "old style\n");
   EXPECT_EQ(FileLock_DeleteLockDirectory(file_.c_str()), 0);
   EXPECT_FALSE(Exists(lockDir_));

   // A link in place of the directory is not followed into somewhere else.
   std::string elsewhere = dir_ + "/elsewhere";
   mkdir(elsewhere.c_str(), 0755);
   WriteFile(elsewhere + "/precious", "x");
   ASSERT_EQ(symlink(elsewhere.c_str(), lockDir_.c_str()), 0);
   EXPECT_EQ(FileLock_DeleteLockDirectory(file_.c_str()), EINVAL);
   EXPECT_TRUE(Exists(elsewhere + "/precious"));
}

TEST_F(FileLockTest, StaleCleaningKeepsLiveLocalHolders)
{
   int err;
   FileLockToken *t = Lock(false, 0, &err);
   ASSERT_NE(t, nullptr);
   // EBUSY reports that a live local holder was left alone; its member is still there and can be
   // unlocked normally.
   EXPECT_EQ(FileLock_CleanStaleLocks(file_.c_str()), EBUSY);
   EXPECT_EQ(List(lockDir_).size(), 1u);
   EXPECT_EQ(FileLock_Unlock(file_.c_str(), t), 0);

   {
      Peer peer(Locker(file_));
      ASSERT_EQ(peer.Ask('x'), 'y');
      peer.Kill();
   }
   EXPECT_EQ(FileLock_CleanStaleLocks(file_.c_str()), 0);
   EXPECT_TRUE(Exists(lockDir_)) << "the emptied directory stays";
   EXPECT_TRUE(List(lockDir_).empty());

   // Members of another host: removed from every lock directory of the folder.
   std::string other = dir_ + "/disk.vmdk.lck";
   mkdir(other.c_str(), 0777);
   std::string foreign = ForeignMachineID();
   WriteFile(lockDir_ + "/M00005.lck", Member(foreign + " 1 1 X ["));
   WriteFile(other + "/M00006.lck", Member(foreign + " 1 1 S ["));
   EXPECT_EQ(FileLock_CleanStaleLocks(file_.c_str()), 0);
   EXPECT_FALSE(Exists(lockDir_ + "/M00005.lck"));
   EXPECT_FALSE(Exists(other));
}

class LegacyLockTest : public FileLockTest {
protected:
   void SetUp() override
   {
      // The base class runs first because it creates dir_, which the legacy lock files are to use.
      // TearDown goes the other way round and drops the setting before the directory is deleted.
      FileLockTest::SetUp();
      FileLockSetLegacyLockDir(dir_.c_str());
   }
   void TearDown() override
   {
      FileLockSetLegacyLockDir(nullptr);
      FileLockTest::TearDown();
   }
};

TEST_F(LegacyLockTest, CreateAndRemove)
{
   const std::string path = dir_ + "/LCK..ttyS0";
   // A legacy lock file is one line: process ID, a space, machine ID and a newline.
   const std::string mine = std::to_string(getpid()) + " " + FileLockGetMachineID() + "\n";

   // The result is 1 when the lock was made, 0 when another holder keeps it and -1 when the name
   // is refused.
   EXPECT_EQ(FileLock_CreateLckFile("ttyS0"), 1);
   EXPECT_EQ(ReadFile(path), mine);
   EXPECT_EQ(FileLock_CreateLckFile("ttyS0"), 0) << "held by a live process";
   std::vector<std::string> names = List(dir_);
   // rfind with position 0 can match at the start alone, which makes it a prefix test.
   EXPECT_EQ(std::count_if(names.begin(), names.end(),
                           [](const std::string &n) { return n.rfind("LTMP..", 0) == 0; }),
             0) << "no temporary file left";
   EXPECT_TRUE(FileLock_RemoveLckFile("ttyS0"));
   EXPECT_FALSE(FileLock_RemoveLckFile("ttyS0"));

   struct {
      std::string line;
      int result;
   } cases[] = {
      {"999999999 " + std::string(FileLockGetMachineID()) + "\n", 1},   // dead: replaced
      {"999999999 " + ForeignMachineID() + "\n", 0},                     // another host
      {"garbage\n", 1},
      {"", 1},
   };
   for (auto &c : cases) {
      WriteFile(path, c.line);
      // A line that names no readable owner does not hold the lock and is replaced like that of a
      // dead process. The line of another host is left byte for byte, since its process cannot be
      // checked from here.
      EXPECT_EQ(FileLock_CreateLckFile("ttyS0"), c.result) << c.line;
      EXPECT_EQ(ReadFile(path), c.result == 1 ? mine : c.line);
      unlink(path.c_str());
   }

   // The name becomes part of a file name in the lock directory, so slashes, an empty name and the
   // dot names are refused, for creating and removing alike.
   for (const char *bad : {"../ttyS0", "a/b", "", "..", "."}) {
      EXPECT_EQ(FileLock_CreateLckFile(bad), -1) << bad;
      EXPECT_FALSE(FileLock_RemoveLckFile(bad)) << bad;
   }
   EXPECT_EQ(FileLock_CreateLckFile(nullptr), -1);
}

} // namespace
