// FileIO: open actions and access flags as the host sees them (fcntl), whole and
// vectored I/O byte-compared with what the C library reads back, coalescing as strace
// sees it, and the error results with their texts, including the ones that need another
// user, a read-only mount or a full file system.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "fileIO.h"
#include "fileLock.h"
#include "fileTestUtil.h"

using filetest::ReadAll;
using filetest::WriteAll;

// Drives the FileIO calls on real files and checks the outcome through stat, fcntl, ReadAll and
// strace rather than through FileIO alone. The usual path is to reset a descriptor, open it, run
// the calls, close it and then look at the file. Checks that need a changed environment come in
// pairs: the outer test prepares a directory, starts the inner one with filetest::RunInner and
// passes the directory in an environment variable, while IsInner tells each half whether to run or
// skip. EXPECT_PANIC points stdout at stderr in the child, because a death test matches its
// pattern against stderr only.
#define EXPECT_PANIC(stmt, re) EXPECT_DEATH({ dup2(2, 1); stmt; }, re)

// Tests declared with TEST_F on this fixture get P(), which makes a path from a short name, and
// dir_, which the outer halves hand to their inner process. Tests declared with plain TEST have
// neither and must bring their own directory.
class FileIOTest : public filetest::ScratchDir {};

// Pairs each of the five open actions with a present and an absent file, and checks both the
// result and what is left on disk. The content column tells truncation from preservation: "old"
// must survive FILEIO_OPEN_CREATE but become "" under FILEIO_OPEN_CREATE_EMPTY.
TEST_F(FileIOTest, OpenActionsOnExistingAndMissingFiles)
{
   struct Case {
      FileIOOpenAction action;
      bool exists;
      FileIOResult result;
      const char *contentAfter;  // nullptr: the file must not exist
   } cases[] = {
      {FILEIO_OPEN, true, FILEIO_SUCCESS, "old"},
      {FILEIO_OPEN, false, FILEIO_FILE_NOT_FOUND, nullptr},
      {FILEIO_OPEN_EMPTY, true, FILEIO_SUCCESS, ""},
      {FILEIO_OPEN_EMPTY, false, FILEIO_FILE_NOT_FOUND, nullptr},
      {FILEIO_OPEN_CREATE, true, FILEIO_SUCCESS, "old"},
      {FILEIO_OPEN_CREATE, false, FILEIO_SUCCESS, ""},
      {FILEIO_OPEN_CREATE_SAFE, true, FILEIO_OPEN_ERROR_EXIST, "old"},
      {FILEIO_OPEN_CREATE_SAFE, false, FILEIO_SUCCESS, ""},
      {FILEIO_OPEN_CREATE_EMPTY, true, FILEIO_SUCCESS, ""},
      {FILEIO_OPEN_CREATE_EMPTY, false, FILEIO_SUCCESS, ""},
   };
   int i = 0;
   for (const Case &c : cases) {
      // A fresh name per case, f0 to f9, so a file made by one case cannot satisfy the "missing"
      // precondition of the next.
      std::string path = P("f" + std::to_string(i++));
      if (c.exists) {
         WriteAll(path, "old");
      }
      FileIODescriptor fd;
      // The descriptor is an uninitialised local, so it needs the reset before its first open; the
      // failure branch below also relies on known field values.
      FileIO_ResetDescriptor(&fd);
      FileIOResult r = FileIO_Open(&fd, path.c_str(),
                                   FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE, c.action);
      EXPECT_EQ(r, c.result) << "action " << c.action << " exists " << c.exists;
      if (r == FILEIO_SUCCESS) {
         EXPECT_TRUE(FileIO_IsValid(&fd));
         EXPECT_STREQ(fd.fileName, path.c_str());
         EXPECT_EQ(FileIO_Close(&fd), 0);
      } else {
         // A failed open leaves the closed state behind.
         EXPECT_EQ(fd.posix, -1);
         EXPECT_EQ(fd.fileName, nullptr);
         EXPECT_EQ(fd.flags, 0u);
      }
      // Reached after both branches, so a successful close has to put posix back to -1 just as a
      // failed open does.
      EXPECT_EQ(fd.posix, -1);
      if (c.contentAfter == nullptr) {
         EXPECT_FALSE(filetest::Exists(path));
      } else {
         EXPECT_EQ(ReadAll(path), c.contentAfter);
      }
   }
}

TEST_F(FileIOTest, CreatedFilesGetTheModeAndOpenDefaultsTo0600)
{
   // The umask is set so that the modes can be predicted: 022 takes nothing from 0640 or 0600,
   // whereas a umask of 077 would turn 0640 into 0600 and fail the first check. It applies to the
   // whole process and stays set after this test.
   umask(022);
   FileIODescriptor fd;
   FileIO_ResetDescriptor(&fd);
   ASSERT_EQ(FileIO_Create(&fd, P("m").c_str(), FILEIO_OPEN_ACCESS_WRITE,
                           FILEIO_OPEN_CREATE_SAFE, 0640), FILEIO_SUCCESS);
   FileIO_Close(&fd);
   ASSERT_EQ(FileIO_Open(&fd, P("d").c_str(), FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN_CREATE),
             FILEIO_SUCCESS);
   FileIO_Close(&fd);
   struct stat st;
   ASSERT_EQ(stat(P("m").c_str(), &st), 0);
   // The mask drops the file type bits that st_mode also carries.
   EXPECT_EQ(st.st_mode & 0777, 0640u);
   ASSERT_EQ(stat(P("d").c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Opens one existing file with different access words and asks the kernel, through F_GETFL, which
// flags the descriptor really has.
TEST_F(FileIOTest, AccessFlagsBecomeHostOpenFlags)
{
   WriteAll(P("a"), "x");
   struct Case {
      uint32 access;
      int accmode;
      int extra;  // flags that must be set
   } cases[] = {
      {0, O_RDONLY, 0},
      {FILEIO_OPEN_ACCESS_READ, O_RDONLY, 0},
      {FILEIO_OPEN_ACCESS_WRITE, O_WRONLY, 0},
      {FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE, O_RDWR, 0},
      {FILEIO_OPEN_ACCESS_WRITE | FILEIO_OPEN_SYNC, O_WRONLY, O_SYNC},
      {FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_NONBLOCK, O_RDONLY, O_NONBLOCK},
      {FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_UNBUFFERED, O_RDONLY, O_DIRECT},
   };
   for (const Case &c : cases) {
      FileIODescriptor fd;
      FileIO_ResetDescriptor(&fd);
      FileIOResult r = FileIO_Open(&fd, P("a").c_str(), c.access, FILEIO_OPEN);
      // Only the O_DIRECT case may fail, since support for it depends on the file system. A
      // failure in another case still reaches the assertion below.
      if (r != FILEIO_SUCCESS && (c.extra & O_DIRECT)) {
         GTEST_LOG_(INFO) << "file system refuses O_DIRECT; skipping that case";
         continue;
      }
      ASSERT_EQ(r, FILEIO_SUCCESS) << std::hex << c.access;
      int fl = fcntl(fd.posix, F_GETFL);
      // O_RDONLY is zero and cannot be tested as a bit, so the access mode is cut out with
      // O_ACCMODE and compared as a value.
      EXPECT_EQ(fl & O_ACCMODE, c.accmode) << std::hex << c.access;
      // Compared with the whole of extra, not just with non-zero, because O_SYNC on Linux consists
      // of more than one bit.
      EXPECT_EQ(fl & c.extra, c.extra) << std::hex << c.access;
      EXPECT_EQ(FileIO_GetFlags(&fd), c.access);
      FileIO_Close(&fd);
   }

   // Both exclusive bits together mean O_EXCL; one alone means nothing.
   FileIODescriptor fd;
   FileIO_ResetDescriptor(&fd);
   // "a" already exists, so FILEIO_OPEN_CREATE would normally open it. It is the added O_EXCL that
   // turns this into an "exists" error, and the next open shows that a single exclusive bit leaves
   // the normal behaviour in place.
   EXPECT_EQ(FileIO_Open(&fd, P("a").c_str(),
                         FILEIO_OPEN_ACCESS_WRITE | FILEIO_OPEN_EXCLUSIVE_READ |
                            FILEIO_OPEN_EXCLUSIVE_WRITE, FILEIO_OPEN_CREATE),
             FILEIO_OPEN_ERROR_EXIST);
   ASSERT_EQ(FileIO_Open(&fd, P("a").c_str(), FILEIO_OPEN_ACCESS_WRITE | FILEIO_OPEN_EXCLUSIVE_READ,
                         FILEIO_OPEN_CREATE), FILEIO_SUCCESS);
   FileIO_Close(&fd);
}

TEST_F(FileIOTest, DeleteOnOpenLeavesAUsableDescriptorWithoutAName)
{
   FileIODescriptor fd;
   FileIO_ResetDescriptor(&fd);
   ASSERT_EQ(FileIO_Open(&fd, P("gone").c_str(),
                         FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE |
                            FILEIO_OPEN_DELETE_ASAP, FILEIO_OPEN_CREATE), FILEIO_SUCCESS);
   // The name must be gone while the descriptor is still open. The inode lives on until the close,
   // which is why the write and read below still work.
   EXPECT_FALSE(filetest::Exists(P("gone")));
   ASSERT_EQ(FileIO_Write(&fd, "hello", 5, nullptr), FILEIO_SUCCESS);
   char buf[5];
   // The write left the file position at 5, so a plain read would find the end of the file. The
   // positioned read starts at 0 without a seek.
   ASSERT_EQ(FileIO_Pread(&fd, buf, 5, 0), FILEIO_SUCCESS);
   EXPECT_EQ(std::string(buf, 5), "hello");
   FileIO_Close(&fd);
}

// A short read is an error result that still delivers data: asking for 16 bytes of a 7-byte file
// gives FILEIO_READ_ERROR_EOF, a count of 7 and the 7 bytes in the buffer. Callers must look at
// the count as well as at the result.
TEST_F(FileIOTest, ReadAtEndOfFileReportsWhatItGot)
{
   WriteAll(P("short"), "abcdefg");
   FileIODescriptor fd;
   FileIO_ResetDescriptor(&fd);
   ASSERT_EQ(FileIO_Open(&fd, P("short").c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN),
             FILEIO_SUCCESS);
   char buf[16];
   // A value no call here can return, so the 0 expected next proves that the count is written even
   // for an empty request.
   size_t got = 99;
   EXPECT_EQ(FileIO_Read(&fd, buf, 0, &got), FILEIO_SUCCESS);
   EXPECT_EQ(got, 0u);
   EXPECT_EQ(FileIO_Read(&fd, buf, 16, &got), FILEIO_READ_ERROR_EOF);
   EXPECT_EQ(got, 7u);
   EXPECT_EQ(std::string(buf, 7), "abcdefg");
   // The previous read used up the file, so this one gets nothing. The result is the same as for a
   // partial read and only the count tells them apart.
   EXPECT_EQ(FileIO_Read(&fd, buf, 1, &got), FILEIO_READ_ERROR_EOF);
   EXPECT_EQ(got, 0u);
   // Zero entries succeed here even with a null vector, unlike FileIO_Readv, which
   // VectoredReadPastTheEndIsEndOfFile expects to return FILEIO_ERROR for zero entries.
   EXPECT_EQ(FileIO_Preadv(&fd, nullptr, 0, 0, 0), FILEIO_SUCCESS);
   EXPECT_EQ(FileIO_Pread(&fd, buf, 8, 0), FILEIO_READ_ERROR_EOF);
   EXPECT_EQ(FileIO_GetSize(&fd), 7);
   EXPECT_EQ(FileIO_GetSizeByPath(P("short").c_str()), 7);
   EXPECT_EQ(FileIO_GetSizeByPath(P("none").c_str()), -1);
   FileIO_Close(&fd);
}

TEST_F(FileIOTest, SeekTruncateSyncAndSupportsFileSize)
{
   FileIODescriptor fd;
   FileIO_ResetDescriptor(&fd);
   ASSERT_EQ(FileIO_Open(&fd, P("s").c_str(), FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                         FILEIO_OPEN_CREATE), FILEIO_SUCCESS);
   ASSERT_EQ(FileIO_Write(&fd, "0123456789", 10, nullptr), FILEIO_SUCCESS);
   // The seek returns the new absolute position: 10 - 4 = 6 from the end, then 6 + 2 = 8 from the
   // current position, then 1 from the beginning.
   EXPECT_EQ(FileIO_Seek(&fd, -4, FILEIO_SEEK_END), 6);
   EXPECT_EQ(FileIO_Seek(&fd, 2, FILEIO_SEEK_CURRENT), 8);
   EXPECT_EQ(FileIO_Seek(&fd, 1, FILEIO_SEEK_BEGIN), 1);
   // Asks about 4 GiB, one byte more than a 32-bit offset can express. The probe must not disturb
   // the file position, which the next line checks by a seek of zero.
   EXPECT_TRUE(FileIO_SupportsFileSize(&fd, CONST64U(0x100000000)));
   EXPECT_EQ(FileIO_Seek(&fd, 0, FILEIO_SEEK_CURRENT), 1);  // position kept
   EXPECT_TRUE(FileIO_Truncate(&fd, 4));
   EXPECT_EQ(FileIO_Sync(&fd), 0);
   FileIO_Close(&fd);
   EXPECT_EQ(ReadAll(P("s")), "0123");
}

// Vectors of 1 to 64 entries of odd lengths, through every vectored call, compared
// byte for byte with what the C library reads back (and with what was written).
TEST_F(FileIOTest, VectoredIOOfManyShapes)
{
   // The fixed seed gives the same random sequence on every run, so a failure can be repeated.
   std::mt19937 rng(11);
   // Runs through 1 to 8 one by one and then 15, 22 and so on up to 64, dense where the entry
   // count is small.
   for (int entries = 1; entries <= 64; entries += (entries < 8 ? 1 : 7)) {
      for (int mode = 0; mode < 2; mode++) {  // 0: writev/readv, 1: pwritev/preadv
         std::vector<size_t> lens;
         size_t total = 0;
         for (int i = 0; i < entries; i++) {
            // Picks small entries of 1 to 37 bytes or large ones of 1 to 20000, so that one vector
            // mixes both sizes. The added 1 rules out empty entries.
            size_t n = 1 + rng() % (rng() % 2 ? 37 : 20000);
            lens.push_back(n);
            total += n;
         }
         std::string data(total, '\0');
         for (char &c : data) c = (char)rng();
         std::vector<struct iovec> v;
         size_t off = 0;
         for (size_t n : lens) {
            // The entries point into data, which already has its final size. Growing it after this
            // would leave the pointers dangling.
            v.push_back({data.data() + off, n});
            off += n;
         }
         std::string path = P("v" + std::to_string(entries) + "_" + std::to_string(mode));
         FileIODescriptor fd;
         FileIO_ResetDescriptor(&fd);
         ASSERT_EQ(FileIO_Open(&fd, path.c_str(),
                               FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                               FILEIO_OPEN_CREATE_EMPTY), FILEIO_SUCCESS);
         // 4093 is three bytes short of 4096, so the positioned calls start off any block border.
         // The skipped range becomes a hole, which is why the expected file size is base + total
         // and the comparison starts at base.
         const uint64 base = mode ? 4093 : 0;  // an unaligned file offset too
         size_t count = 0;
         if (mode == 0) {
            ASSERT_EQ(FileIO_Writev(&fd, v.data(), entries, total, &count), FILEIO_SUCCESS);
            EXPECT_EQ(count, total);
         } else {
            // FileIO_Pwritev takes the offset before the total, and returns no count, so here the
            // file size checked below is what shows that everything was written.
            ASSERT_EQ(FileIO_Pwritev(&fd, v.data(), entries, base, total), FILEIO_SUCCESS);
         }
         std::string onDisk = ReadAll(path);
         ASSERT_EQ(onDisk.size(), base + total);
         EXPECT_TRUE(onDisk.compare(base, total, data) == 0) << entries << " entries";

         // Read back into a differently cut vector of the same total.
         std::string back(total, '\0');
         std::vector<struct iovec> r;
         for (size_t o = 0; o < total;) {
            // Pieces of 1 to 5000 bytes, the last one cut to what remains, so the lengths add up
            // to exactly total and the loop ends there.
            size_t n = std::min(total - o, (size_t)(1 + rng() % 5000));
            r.push_back({back.data() + o, n});
            o += n;
         }
         if (mode == 0) {
            // FileIO_Writev moved the file position to the end, so reading needs the seek. The
            // positioned variant carries its own offset.
            ASSERT_EQ(FileIO_Seek(&fd, 0, FILEIO_SEEK_BEGIN), 0);
            ASSERT_EQ(FileIO_Readv(&fd, r.data(), (int)r.size(), total, &count), FILEIO_SUCCESS);
            EXPECT_EQ(count, total);
         } else {
            ASSERT_EQ(FileIO_Preadv(&fd, r.data(), (int)r.size(), base, total), FILEIO_SUCCESS);
         }
         EXPECT_EQ(back, data) << entries << " entries, mode " << mode;
         FileIO_Close(&fd);
      }
   }
}

// Unbuffered descriptors need aligned memory; the bounce buffer gives it to entries that
// are not aligned themselves.
TEST_F(FileIOTest, UnbufferedVectoredIOThroughTheAlignedBounceBuffer)
{
   FileIODescriptor fd;
   FileIO_ResetDescriptor(&fd);
   if (FileIO_Open(&fd, P("direct").c_str(),
                   FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE | FILEIO_OPEN_UNBUFFERED,
                   FILEIO_OPEN_CREATE) != FILEIO_SUCCESS) {
      GTEST_SKIP() << "this file system refuses O_DIRECT";
   }
   // Three pages leave ample room for 4096 bytes starting at the odd address.
   std::vector<char> mem(3 * 4096);
   char *odd = mem.data() + 3;  // deliberately misaligned
   // 13 is odd, so the pattern runs through all 256 byte values before it repeats. Data shifted by
   // a few bytes would show up in the comparisons.
   for (int i = 0; i < 4096; i++) odd[i] = (char)(i * 13);
   // No entry meets direct I/O alignment on its own, but 1000 + 3000 + 96 = 4096. Together with
   // the file offset of 4096 the whole request is aligned once it has been gathered into one
   // buffer.
   struct iovec w[3] = {{odd, 1000}, {odd + 1000, 3000}, {odd + 4000, 96}};
   ASSERT_EQ(FileIO_Pwritev(&fd, w, 3, 4096, 4096), FILEIO_SUCCESS);

   std::vector<char> back(4096 + 7);
   char *b = back.data() + 5;
   // Cut as 1 + 4095 bytes at another odd address, so scattering out of the bounce buffer is
   // tested with different borders from gathering into it.
   struct iovec r[2] = {{b, 1}, {b + 1, 4095}};
   ASSERT_EQ(FileIO_Preadv(&fd, r, 2, 4096, 4096), FILEIO_SUCCESS);
   EXPECT_EQ(memcmp(b, odd, 4096), 0);
   FileIO_Close(&fd);
   std::string onDisk = ReadAll(P("direct"));
   // One page of hole and one page of data: the write began at 4096 and was 4096 long.
   ASSERT_EQ(onDisk.size(), 8192u);
   EXPECT_EQ(memcmp(onDisk.data() + 4096, odd, 4096), 0);
}

// Asks for 120 bytes of a 100-byte file: the first entry takes 60, the second gets the remaining
// 40, and the result is end of file with a count of 100.
TEST_F(FileIOTest, VectoredReadPastTheEndIsEndOfFile)
{
   WriteAll(P("e"), std::string(100, 'e'));
   FileIODescriptor fd;
   FileIO_ResetDescriptor(&fd);
   ASSERT_EQ(FileIO_Open(&fd, P("e").c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN),
             FILEIO_SUCCESS);
   char a[60], b[60];
   struct iovec v[] = {{a, 60}, {b, 60}};
   size_t count = 0;
   EXPECT_EQ(FileIO_Readv(&fd, v, 2, 120, &count), FILEIO_READ_ERROR_EOF);
   EXPECT_EQ(count, 100u);
   EXPECT_EQ(std::string(b, 40), std::string(40, 'e'));
   EXPECT_EQ(FileIO_Readv(&fd, v, 0, 0, &count), FILEIO_ERROR);
   // Only 50 bytes lie behind offset 50, so the positioned read reports end of file as well.
   EXPECT_EQ(FileIO_Preadv(&fd, v, 2, 50, 120), FILEIO_READ_ERROR_EOF);
   FileIO_Close(&fd);
}

// The calls that the coalescing rules choose, as the kernel sees them.
TEST(FileIOCoalescing, WritesAsStraceSeesThem)
{
   // The inner process is a further run of the tests, and this guard keeps it from starting
   // another strace of its own.
   if (filetest::IsInner()) {
      GTEST_SKIP() << "outer half only";
   }
   if (!filetest::HaveCommand("strace")) {
      GTEST_SKIP() << "strace is not installed";
   }
   // A writable array and not a pointer to a literal, because mkdtemp replaces the X characters in
   // place.
   char tmpl[] = "/tmp/zvcoalXXXXXX";
   ASSERT_NE(mkdtemp(tmpl), nullptr);
   std::string dir = tmpl;
   std::string out;
   // The trace goes to its own file so that it does not mix with the test output in out. Leak
   // detection is turned off because LeakSanitizer does not work in a process that is being
   // traced.
   int st = filetest::RunInner("strace -f -e trace=writev,pwrite64 -o '" + dir + "/trace'",
                               "FileIOCoalescingInner.Writes",
                               "ASAN_OPTIONS=detect_leaks=0 ZV_COAL_DIR='" + dir + "'", &out);
   // Has to be read before the next line removes the directory that holds it.
   std::string trace = ReadAll(dir + "/trace");
   (void)!system(("rm -rf '" + dir + "'").c_str());
   // A failure with an empty trace is taken to mean that strace could not attach, and skips. A
   // failure with trace lines present is a real one and is caught by the assertion.
   if (st != 0 && trace.empty()) {
      GTEST_SKIP() << "strace cannot trace here: " << out;
   }
   ASSERT_EQ(st, 0) << out;

   // Lines of the trace that contain every one of the given pieces.
   auto countOf = [&](std::initializer_list<const char *> pieces) {
      int n = 0;
      std::istringstream lines(trace);
      for (std::string line; std::getline(lines, line);) {
         bool all = true;
         for (const char *p : pieces) all = all && line.find(p) != std::string::npos;
         n += all;
      }
      return n;
   };
   // 6 x 1000 bytes: gathered into one 6000-byte entry.
   EXPECT_EQ(countOf({"writev(", "iov_len=6000}], 1) = 6000"}), 1) << trace;
   // 5 x 1000: too few entries, passed as they are.
   EXPECT_EQ(countOf({"writev(", "iov_len=1000}], 5) = 5000"}), 1) << trace;
   // 6 x 20000: entries too large on average, passed as they are.
   EXPECT_EQ(countOf({"writev(", "iov_len=20000}], 6) = 120000"}), 1) << trace;
   // Positioned writes of several entries always go out as one pwrite64.
   EXPECT_EQ(countOf({"pwrite64(", ", 3000, 512) = 3000"}), 1) << trace;
   // Counts every pwrite64 in the trace, so three separate writes of 1000 bytes would fail here.
   EXPECT_EQ(countOf({"pwrite64("}), 1) << trace;
}

// Issues four writes in known shapes and leaves the judging to the outer test, which sees them in
// the trace. Here only their success is checked.
TEST(FileIOCoalescingInner, Writes)
{
   if (!filetest::IsInner()) {
      GTEST_SKIP() << "runs under strace from FileIOCoalescing.WritesAsStraceSeesThem";
   }
   std::string dir = getenv("ZV_COAL_DIR");
   std::vector<char> buf(120000, 'c');
   FileIODescriptor fd;
   FileIO_ResetDescriptor(&fd);
   ASSERT_EQ(FileIO_Open(&fd, (dir + "/w").c_str(), FILEIO_OPEN_ACCESS_WRITE,
                         FILEIO_OPEN_CREATE_EMPTY), FILEIO_SUCCESS);
   // Builds n entries over neighbouring slices of buf. The largest shape, 6 x 20000, uses exactly
   // its 120000 bytes.
   auto shape = [&](int n, size_t len) {
      std::vector<struct iovec> v;
      for (int i = 0; i < n; i++) v.push_back({buf.data() + i * len, len});
      return v;
   };
   auto v6 = shape(6, 1000), v5 = shape(5, 1000), big = shape(6, 20000), p3 = shape(3, 1000);
   ASSERT_EQ(FileIO_Writev(&fd, v6.data(), 6, 6000, nullptr), FILEIO_SUCCESS);
   ASSERT_EQ(FileIO_Writev(&fd, v5.data(), 5, 5000, nullptr), FILEIO_SUCCESS);
   ASSERT_EQ(FileIO_Writev(&fd, big.data(), 6, 120000, nullptr), FILEIO_SUCCESS);
   // Offset 512 and length 3000 appear in the trace in the reverse order, as pwrite64 takes the
   // length first.
   ASSERT_EQ(FileIO_Pwritev(&fd, p3.data(), 3, 512, 3000), FILEIO_SUCCESS);
   FileIO_Close(&fd);
}

// Pins down the text for each listed code. The literals are compared whole, including the message
// id in brackets, so changing an id fails here just as changing the wording does.
TEST(FileIOResultTexts, EveryCodeHasItsLiteral)
{
   struct {
      FileIOResult r;
      const char *literal;
   } cases[] = {
      {FILEIO_SUCCESS, "@&!*@*@(msg.fileio.success)Success"},
      {FILEIO_CANCELLED, "@&!*@*@(msg.fileio.cancel)The operation was cancelled by the user"},
      {FILEIO_ERROR, "@&!*@*@(msg.fileio.generic)Generic error"},
      {FILEIO_OPEN_ERROR_EXIST, "@&!*@*@(msg.fileio.exists)The file already exists"},
      {FILEIO_LOCK_FAILED, "@&!*@*@(msg.fileio.lock)Failed to lock the file"},
      {FILEIO_READ_ERROR_EOF, "@&!*@*@(msg.fileio.eof)Tried to read beyond the end of the file"},
      {FILEIO_FILE_NOT_FOUND, "@&!*@*@(msg.fileio.notfound)Could not find the file"},
      {FILEIO_NO_PERMISSION,
       "@&!*@*@(msg.fileio.noPerm)Insufficient permissions to access the file"},
      {FILEIO_FILE_NAME_TOO_LONG, "@&!*@*@(msg.fileio.namelong)The file name is too long"},
      {FILEIO_WRITE_ERROR_FBIG, "@&!*@*@(msg.fileio.fBig)The file is too large"},
      {FILEIO_WRITE_ERROR_NOSPC, "@&!*@*@(msg.fileio.noSpc)There is no space left on the device"},
      {FILEIO_WRITE_ERROR_DQUOT, "@&!*@*@(msg.fileio.dQuot)There is no space left on the device"},
      {(FileIOResult)99, "@&!*@*@(msg.fileio.unknown)Unknown error"},
   };
   for (const auto &c : cases) {
      EXPECT_STREQ(FileIO_MsgError(c.r), c.literal);
      // The English text is what follows the first closing bracket of the literal:
      // "(msg.fileio.success)Success" gives "Success".
      EXPECT_STREQ(FileIO_ErrorEnglish(c.r), strchr(c.literal, ')') + 1);
   }
   EXPECT_STREQ(FileIO_ErrorEnglish(FILEIO_LOCK_FAILED), "Failed to lock the file");
   // FILEIO_ERROR_LAST is an end marker and not a result, so it must stop the process, whereas the
   // unlisted value 99 above merely gives "Unknown error".
   EXPECT_PANIC(FileIO_MsgError(FILEIO_ERROR_LAST), "NOT_IMPLEMENTED lib/file/fileIO:");
}

// One descriptor goes through a row of failing opens without a reset in between, which works only
// because a failed open leaves it closed. The last check confirms that.
TEST_F(FileIOTest, PlainErrorResults)
{
   FileIODescriptor fd;
   FileIO_ResetDescriptor(&fd);
   WriteAll(P("there"), "x");
   EXPECT_EQ(FileIO_Open(&fd, P("there").c_str(), FILEIO_OPEN_ACCESS_WRITE,
                         FILEIO_OPEN_CREATE_SAFE), FILEIO_OPEN_ERROR_EXIST);
   // Callers may read errno after a failed open, so the cleanup on the error path must not
   // overwrite it.
   EXPECT_EQ(errno, EEXIST);
   // 300 characters in a single component exceed the 255-byte limit that Linux file systems
   // commonly have for a name.
   std::string longName = P(std::string(300, 'n'));
   EXPECT_EQ(FileIO_Open(&fd, longName.c_str(), FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN_CREATE),
             FILEIO_FILE_NAME_TOO_LONG);
   // A missing parent directory gives the same result as a missing file.
   EXPECT_EQ(FileIO_Open(&fd, P("no/such").c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN),
             FILEIO_FILE_NOT_FOUND);
   // Cleared first, so that EFAULT can only come from the call with the null path.
   errno = 0;
   EXPECT_EQ(FileIO_Open(&fd, nullptr, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN), FILEIO_ERROR);
   EXPECT_EQ(errno, EFAULT);
   EXPECT_EQ(FileIO_CheckAccess(nullptr, FILEIO_ACCESS_EXISTS), FILEIO_ERROR);
   EXPECT_EQ(fd.posix, -1);
}

// A locked open that cannot get its lock is refused cleanly: the lock result, nothing
// opened, nothing created, no name kept.
TEST_F(FileIOTest, LockedOpenFailsCleanly)
{
   int err;
   // The lock is taken on a path that has no file. The open below asks for creation too, so the
   // file staying absent shows that a refused lock stops the open before anything is created.
   FileLockToken *held = FileLock_Lock(P("locked").c_str(), FALSE, 0, &err);
   ASSERT_NE(held, nullptr);
   FileIODescriptor fd;
   FileIO_ResetDescriptor(&fd);
   EXPECT_EQ(FileIO_Open(&fd, P("locked").c_str(),
                         FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE | FILEIO_OPEN_LOCK,
                         FILEIO_OPEN_CREATE), FILEIO_LOCK_FAILED);
   EXPECT_EQ(fd.posix, -1);
   EXPECT_EQ(fd.fileName, nullptr);
   EXPECT_EQ(fd.lockToken, nullptr);
   EXPECT_FALSE(filetest::Exists(P("locked")));
   EXPECT_EQ(FileLock_Unlock(P("locked").c_str(), held), 0);
}

// The mapping is not the exact reverse of FileIO_Open: FILEIO_OPEN_ACCESS_READ becomes O_RDONLY
// there, but O_RDONLY comes back here as 0. The read bit appears only with O_RDWR.
TEST(FileIOFromDescriptor, HostFlagsBecomeAccessFlags)
{
   struct {
      int host;
      uint32 access;
   } cases[] = {
      {O_RDONLY, 0},
      {O_WRONLY, FILEIO_OPEN_ACCESS_WRITE},
      {O_RDWR, FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE},
      {O_RDWR | O_SYNC, FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE | FILEIO_OPEN_SYNC},
   };
   for (const auto &c : cases) {
      // 42 is just a number to be stored, not a descriptor opened here, so it must not be closed.
      FileIODescriptor fd = FileIO_FromDescriptor(42, c.host);
      EXPECT_EQ(fd.posix, 42);
      EXPECT_EQ(fd.flags, c.access);
      EXPECT_EQ(fd.fileName, nullptr);
      EXPECT_EQ(fd.lockToken, nullptr);
   }
}

// ---------------------------------------------------------------------------------------
// Errors that need another user, a read-only mount or a full file system. The outer test
// prepares and re-runs the inner one under setpriv or unshare.

TEST_F(FileIOTest, NoPermissionAsAnUnprivilegedUser)
{
   if (filetest::IsInner()) {
      GTEST_SKIP() << "outer half only";
   }
   // Root is needed to change to another user id, and root itself would pass the permission checks
   // that this test wants to see fail.
   if (geteuid() != 0 || !filetest::HaveCommand("setpriv")) {
      GTEST_SKIP() << "needs root and setpriv to run a part as another user";
   }
   WriteAll(P("secret"), "s", 0600);
   WriteAll(P("visible"), "v", 0000);
   ASSERT_EQ(mkdir(P("closed").c_str(), 0755), 0);
   // Set separately because the mode given to mkdir is reduced by the umask. Without write
   // permission on the directory no new name can be created in it.
   chmod(P("closed").c_str(), 0555);
   std::string out;
   // Supplementary groups are dropped as well, since they could otherwise still grant access.
   int st = filetest::RunInner("setpriv --reuid=65534 --regid=65534 --clear-groups",
                               "FileIOInner.NoPermission", "ZV_DIR='" + dir_ + "'", &out);
   ASSERT_EQ(st, 0) << out;
   // A skipped test, or a filter that matches nothing, also exits with 0. Only this line of output
   // proves that the inner test really ran and passed.
   EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
   EXPECT_FALSE(filetest::Exists(P("closed/new")));
}

TEST(FileIOInner, NoPermission)
{
   if (!filetest::IsInner()) {
      GTEST_SKIP() << "runs from FileIOTest.NoPermissionAsAnUnprivilegedUser";
   }
   // Makes sure the change of user took effect, as the results below would be different for root.
   ASSERT_NE(geteuid(), 0u);
   std::string dir = getenv("ZV_DIR");
   FileIODescriptor fd;
   FileIO_ResetDescriptor(&fd);
   EXPECT_EQ(FileIO_Open(&fd, (dir + "/secret").c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN),
             FILEIO_NO_PERMISSION);
   EXPECT_EQ(FileIO_Open(&fd, (dir + "/closed/new").c_str(), FILEIO_OPEN_ACCESS_WRITE,
                         FILEIO_OPEN_CREATE), FILEIO_NO_PERMISSION);
   EXPECT_STREQ(FileIO_ErrorEnglish(FILEIO_NO_PERMISSION),
                "Insufficient permissions to access the file");
   // "Exists" is answered without read permission.
   EXPECT_EQ(FileIO_CheckAccess((dir + "/visible").c_str(), FILEIO_ACCESS_EXISTS),
             FILEIO_SUCCESS);
   EXPECT_EQ(FileIO_CheckAccess((dir + "/visible").c_str(), FILEIO_ACCESS_READ), FILEIO_ERROR);
   EXPECT_EQ(fd.posix, -1);
}

TEST_F(FileIOTest, ReadOnlyMountAndFullFileSystem)
{
   if (filetest::IsInner()) {
      GTEST_SKIP() << "outer half only";
   }
   if (!filetest::HaveCommand("unshare")) {
      GTEST_SKIP() << "unshare is not installed";
   }
   int probe;
   // Tries a harmless command in a private mount namespace first, so that a machine that forbids
   // this skips instead of failing.
   filetest::Run("unshare -m --propagation private true 2>/dev/null", &probe);
   if (probe != 0) {
      GTEST_SKIP() << "this machine refuses private mount namespaces";
   }
   WriteAll(P("keep"), "old contents");
   std::string out;
   // Private propagation keeps the inner mounts away from the rest of the system, and they vanish
   // with the namespace. That is why the inner test never unmounts anything.
   int st = filetest::RunInner("unshare -m --propagation private", "FileIOInner.Mounts",
                               "ZV_DIR='" + dir_ + "'", &out);
   // Looked at before the result, because the inner test returns normally after printing this
   // marker and would count as passed.
   if (out.find("SKIP-MOUNT") != std::string::npos) {
      GTEST_SKIP() << "mount refused inside the namespace";
   }
   ASSERT_EQ(st, 0) << out;
   EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
   // Read through the original, writable path: the inner FILEIO_OPEN_EMPTY on the read-only view
   // must not have truncated the file.
   EXPECT_EQ(ReadAll(P("keep")), "old contents");
}

TEST(FileIOInner, Mounts)
{
   if (!filetest::IsInner()) {
      GTEST_SKIP() << "runs from FileIOTest.ReadOnlyMountAndFullFileSystem";
   }
   std::string dir = getenv("ZV_DIR");
   std::string ro = dir + "/ro", full = dir + "/full";
   // Both mount points have to be made before the bind mount, which then shows dir, with its
   // "keep" file, a second time under ro.
   ASSERT_EQ(mkdir(ro.c_str(), 0755), 0);
   ASSERT_EQ(mkdir(full.c_str(), 0755), 0);
   if (mount(dir.c_str(), ro.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
       mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0 ||
       mount("tmpfs", full.c_str(), "tmpfs", 0, "size=64k") != 0) {
      printf("SKIP-MOUNT %s\n", strerror(errno));
      return;
   }

   // Read-only: no create, no write access, the old file untouched.
   FileIODescriptor fd;
   FileIO_ResetDescriptor(&fd);
   EXPECT_EQ(FileIO_Open(&fd, (ro + "/new").c_str(), FILEIO_OPEN_ACCESS_WRITE,
                         FILEIO_OPEN_CREATE), FILEIO_ERROR);
   // EROFS has no result code of its own, so callers see the generic error and find the reason
   // only in errno.
   EXPECT_EQ(errno, EROFS);
   EXPECT_EQ(FileIO_Open(&fd, (ro + "/keep").c_str(), FILEIO_OPEN_ACCESS_WRITE,
                         FILEIO_OPEN_EMPTY), FILEIO_ERROR);
   EXPECT_EQ(FileIO_Open(&fd, (ro + "/keep").c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN),
             FILEIO_SUCCESS);
   FileIO_Close(&fd);

   // No space: every write call reports no space, with the count that did get written.
   std::vector<char> big(200 * 1024, 'z');
   struct Case {
      const char *name;
      std::function<FileIOResult(FileIODescriptor *, size_t *)> write;
   } cases[] = {
      {"write", [&](FileIODescriptor *f, size_t *n) {
          return FileIO_Write(f, big.data(), big.size(), n); }},
      {"writev", [&](FileIODescriptor *f, size_t *n) {
          // Both entries use the same memory, which is fine for a write and keeps the buffer
          // small.
          struct iovec v[2] = {{big.data(), 100 * 1024}, {big.data(), 100 * 1024}};
          return FileIO_Writev(f, v, 2, big.size(), n); }},
      {"pwritev", [&](FileIODescriptor *f, size_t *n) {
          struct iovec v[3] = {{big.data(), 1000}, {big.data(), 1000}, {big.data(), 198 * 1024}};
          *n = 0;
          // FileIO_Pwritev has no count to hand back, so n is simply zero and the result code is
          // what this case tests.
          return FileIO_Pwritev(f, v, 3, 0, big.size()); }},
   };
   for (const Case &c : cases) {
      std::string path = full + "/" + c.name;
      ASSERT_EQ(FileIO_Open(&fd, path.c_str(), FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN_CREATE_EMPTY),
                FILEIO_SUCCESS);
      size_t n = 0;
      EXPECT_EQ(c.write(&fd, &n), FILEIO_WRITE_ERROR_NOSPC) << c.name;
      EXPECT_LT(n, big.size()) << c.name;
      FileIO_Close(&fd);
      // Together with the close before it this frees the space, so each case starts on an empty
      // file system and not on one filled by the case before.
      unlink(path.c_str());
   }
   EXPECT_STREQ(FileIO_ErrorEnglish(FILEIO_WRITE_ERROR_NOSPC),
                "There is no space left on the device");
}
