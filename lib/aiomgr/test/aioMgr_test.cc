// The I/O managers: choosing by name, completion inside the queueing call, end of file,
// ioctls and the result texts.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "aioMgr.h"
#include "err.h"
#include "fileIO.h"

namespace {

// Each test gets its own 3000-byte file of 'q' characters and an initialised manager module. The
// offsets and end-of-file counts in the tests below are worked out from that size, so changing it
// means changing them too.
class AIOMgrTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      // A fatal assertion here ends SetUp, and gtest then skips the test body, so no test runs
      // against managers that failed to start.
      ASSERT_TRUE(AIOMgr_Init());
      char tmpl[] = "/tmp/zvaioXXXXXX";
      int fd = mkstemp(tmpl);
      ASSERT_GE(fd, 0);
      std::string data(3000, 'q');
      ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
      close(fd);
      path = tmpl;
   }
   void TearDown() override
   {
      AIOMgr_Exit();
      unlink(path.c_str());
   }
   std::string path;
};

struct Completion {
   int calls = 0;
   uint64 bytes = 0;
   // Starts at a value that no test expects, so a completion that never ran cannot pass for a
   // success.
   AIOMgrError err = 0xffff;
};

// The last argument of AIOMgr_Queue comes back as data, which is how each test finds its own
// Completion. Calls are counted rather than flagged so that a second call for one request would
// show.
void
OnDone(void *data, void *arg, uint64 bytes, AIOMgrError err)
{
   Completion *c = (Completion *)data;
   c->calls++;
   c->bytes = bytes;
   c->err = err;
}

TEST_F(AIOMgrTest, ManagersByNameAnyCase)
{
   // The null name is part of the list: opening without naming a manager has to succeed as well.
   for (const char *name : {"simple", "UNBUF", "Simple", (const char *)nullptr}) {
      AIOHandle *h = nullptr;
      ASSERT_EQ(AIOMgr_Open(&h, path.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN, name),
                (AIOMgrError)AIOMGR_ERROR_SUCCESS)
         << (name ? name : "(null)");
      AIOMgr_Close(h);
   }
   AIOHandle *h = nullptr;
   EXPECT_EQ(AIOMgr_Open(&h, path.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN, "Http"),
             (AIOMgrError)AIOMGR_ERROR_INVAL);
   EXPECT_EQ(h, nullptr);
   AIOMgrError e = AIOMgr_Open(&h, "/nonexistent/x", FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN,
                               "Unbuf");
   EXPECT_EQ(AIOMGR_ERROR_CLASS(e), (uint32)AIOMGR_ERROR_FILEIO);
   // The FileIO result sits in the four bits above the class, so shifting by 4 and masking yields
   // the file-not-found code by itself.
   EXPECT_EQ((e >> 4) & 0xF, (uint32)FILEIO_FILE_NOT_FOUND);
   EXPECT_EQ(h, nullptr);
}

TEST_F(AIOMgrTest, CompletionRunsBeforeQueueReturns)
{
   for (const char *name : {"Simple", "Unbuf"}) {
      SCOPED_TRACE(name);
      AIOHandle *h = nullptr;
      ASSERT_EQ(AIOMgr_Open(&h, path.c_str(), FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                            FILEIO_OPEN, name),
                (AIOMgrError)AIOMGR_ERROR_SUCCESS);
      EXPECT_FALSE(AIOMgr_IsAsync(h));
      std::vector<char> buf(1024);
      // The two entries cover adjoining halves of one buffer, so the request takes the vectored
      // path while the result can still be compared as a single string.
      struct iovec v[2] = {{buf.data(), 512}, {buf.data() + 512, 512}};
      Completion c;
      EXPECT_EQ(AIOMgr_Queue(h, v, 2, FALSE, 1000, 1024, nullptr, OnDone, &c),
                (AIOMgrError)AIOMGR_ERROR_ASYNC);
      EXPECT_EQ(c.calls, 1);
      EXPECT_EQ(c.bytes, 1024u);
      EXPECT_EQ(c.err, (AIOMgrError)AIOMGR_ERROR_SUCCESS);
      EXPECT_EQ(std::string(buf.data(), 1024), std::string(1024, 'q'));

      // Crossing the end of the file: class 9 with the bytes actually read.
      EXPECT_EQ(AIOMgr_Queue(h, v, 2, FALSE, 2500, 1024, nullptr, OnDone, &c),
                (AIOMgrError)AIOMGR_ERROR_ASYNC);
      EXPECT_EQ(c.err, (AIOMgrError)AIOMGR_ERROR_EOF);
      // The file holds 3000 bytes and the read starts at 2500, so 500 of the 1024 requested bytes
      // exist.
      EXPECT_EQ(c.bytes, 500u);
      // Without a completion the result is returned.
      EXPECT_EQ(AIOMgr_Queue(h, v, 1, TRUE, 3000, 512, nullptr, nullptr, nullptr),
                (AIOMgrError)AIOMGR_ERROR_SUCCESS);
      uint64 size = 0;
      EXPECT_EQ(AIOMgr_GetSize(h, &size), (AIOMgrError)AIOMGR_ERROR_SUCCESS);
      // 512 bytes written at offset 3000 extend the file to 3512.
      EXPECT_EQ(size, 3512u);
      // Cuts the file back to 3000 bytes, because the next manager in the loop repeats the same
      // steps on the same file and expects the same end.
      EXPECT_EQ(AIOMgr_SetSize(h, 3000), (AIOMgrError)AIOMGR_ERROR_SUCCESS);
      EXPECT_EQ(AIOMgr_Sync(h), (AIOMgrError)AIOMGR_ERROR_SUCCESS);
      EXPECT_FALSE(AIOMgr_Wait(h, 0, 0));
      AIOMgr_Close(h);
   }
}

/*
 * Requests in any order land at their own offsets: ones that continue the last, ones
 * elsewhere, after a read that met the end of the file, a failed write and a resize.
 */
TEST_F(AIOMgrTest, EveryTransferLandsAtItsOffset)
{
   // Mirror of what the file should hold. The letters repeat every 23 bytes, so a transfer at a
   // wrong offset shows up unless it is off by a multiple of 23; a uniform fill would hide it.
   std::string want(3000, '\0');
   for (size_t i = 0; i < want.size(); i++) {
      want[i] = (char)('a' + i % 23);
   }
   FILE *f = fopen(path.c_str(), "r+");
   ASSERT_NE(f, nullptr);
   ASSERT_EQ(fwrite(want.data(), 1, want.size(), f), want.size());
   fclose(f);
   for (const char *name : {"Simple", "Unbuf"}) {
      SCOPED_TRACE(name);
      AIOHandle *h = nullptr, *ro = nullptr;
      ASSERT_EQ(AIOMgr_Open(&h, path.c_str(), FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                            FILEIO_OPEN, name),
                (AIOMgrError)AIOMGR_ERROR_SUCCESS);
      ASSERT_EQ(AIOMgr_Open(&ro, path.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN, name),
                (AIOMgrError)AIOMGR_ERROR_SUCCESS);
      // Stands for "some error": a step marked with it only has to fail, and its exact code is not
      // compared.
      const AIOMgrError kFails = ~(AIOMgrError)0;
      struct Step {
         AIOHandle *h;
         bool write;
         uint64 offset, length;
         AIOMgrError result;
         uint64 bytes;
      };
      // The order matters, since each step depends on where the previous one left its handle. For
      // "Simple", the read at 100 follows 0 + 100 and needs no seek, while the read at 150 follows
      // a write that ended at 250 and does.
      const Step steps[] = {
         {h, false, 0, 100, AIOMGR_ERROR_SUCCESS, 100},
         {h, false, 100, 100, AIOMGR_ERROR_SUCCESS, 100},     /* goes on where 0 ended */
         {h, true, 200, 50, AIOMGR_ERROR_SUCCESS, 50},
         {h, false, 150, 120, AIOMGR_ERROR_SUCCESS, 120},     /* back, over the write */
         {h, false, 2900, 200, AIOMGR_ERROR_EOF, 100},        /* ends at the file's end */
         {h, false, 2990, 10, AIOMGR_ERROR_SUCCESS, 10},
         {h, false, 3000, 10, AIOMGR_ERROR_EOF, 0},
         {ro, false, 500, 10, AIOMGR_ERROR_SUCCESS, 10},
         {ro, true, 510, 10, kFails, 0},                      /* read-only */
         {ro, false, 510, 40, AIOMGR_ERROR_SUCCESS, 40},
         {h, true, 1000, 30, AIOMGR_ERROR_SUCCESS, 30},
         {h, false, 1030, 30, AIOMGR_ERROR_SUCCESS, 30},      /* after the write's end */
      };
      int n = 0;
      for (const Step &st : steps) {
         SCOPED_TRACE(n++);
         // Writes send 'W' and reads start from '?'. Neither occurs in the lower-case pattern, so
         // bytes that were not transferred stand out.
         std::string buf(st.length, st.write ? 'W' : '?');
         struct iovec v = {buf.data(), buf.size()};
         Completion c;
         AIOMgr_Queue(st.h, &v, 1, st.write, st.offset, st.length, nullptr, OnDone, &c);
         ASSERT_EQ(c.calls, 1);
         if (st.result == kFails) {
            EXPECT_FALSE(AIOMGR_IsSuccess(c.err));
            // The refused write is not copied into the mirror, so the next step, a read at 510,
            // checks that the file kept its old bytes there.
            continue;
         }
         EXPECT_EQ(c.err, st.result);
         EXPECT_EQ(c.bytes, st.bytes);
         if (st.write) {
            // The mirror is built before the manager loop and the file is not refilled between
            // passes, so the second manager has to see the first one's writes.
            want.replace(st.offset, st.length, buf);
         } else {
            EXPECT_EQ(buf.substr(0, st.bytes), want.substr(st.offset, st.bytes));
         }
         // n has already been incremented, so 7 means the seventh step has just finished, the read
         // at 3000 that returned no bytes.
         if (n == 7) {
            /* A resize leaves the offset alone. */
            EXPECT_EQ(AIOMgr_SetSize(h, 3000), (AIOMgrError)AIOMGR_ERROR_SUCCESS);
         }
      }
      AIOMgr_Close(ro);
      AIOMgr_Close(h);
   }
}

TEST_F(AIOMgrTest, IoctlValueAndErrno)
{
   AIOHandle *h = nullptr;
   ASSERT_EQ(AIOMgr_Open(&h, path.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN, "Simple"),
             (AIOMgrError)AIOMGR_ERROR_SUCCESS);
   int avail = 0;
   EXPECT_EQ(AIOMgr_IoctlSync(h, FIONREAD, &avail), (AIOMgrError)AIOMGR_ERROR_SUCCESS);
   // For a regular file FIONREAD reports the bytes between the offset and the end, which is the
   // full 3000 on a handle that has not read yet.
   EXPECT_EQ(avail, 3000);
   Completion c;
   // A terminal request on a regular file is refused with ENOTTY, which gives a predictable errno
   // to find in the completion's result.
   EXPECT_EQ(AIOMgr_Ioctl(h, TIOCGWINSZ, &avail, nullptr, OnDone, &c),
             (AIOMgrError)AIOMGR_ERROR_ASYNC);
   EXPECT_EQ(AIOMGR_ERROR_CLASS(c.err), (uint32)AIOMGR_ERROR_ERRNO);
   EXPECT_EQ(AIOMGR_ERRNO(c.err), (uint32)ENOTTY);
   AIOMgr_Close(h);
}

TEST(AIOMgrErrors, MakeAndTexts)
{
   // An errno of 0 becomes plain success and not an errno-class error with an empty value.
   EXPECT_EQ(AIOMgr_MakeError(AIOMGR_ERROR_ERRNO, 0), 0u);
   EXPECT_EQ(AIOMGR_ERRNO(AIOMgr_MakeError(AIOMGR_ERROR_ERRNO, ENOSPC)), (uint32)ENOSPC);
   EXPECT_STREQ(AIOMgr_Err2String(AIOMgr_MakeError(AIOMGR_ERROR_ERRNO, ENOENT)),
                Err_Errno2String(ENOENT));
   EXPECT_EQ(AIOMgr_MakeError(AIOMGR_ERROR_HTTP, 0), 0u);
   // End of file has a class of its own: the FileIO code for it is turned into that class and is
   // not packed under the FileIO class.
   EXPECT_EQ(AIOMgr_MakeError(AIOMGR_ERROR_FILEIO, FILEIO_READ_ERROR_EOF),
             (AIOMgrError)AIOMGR_ERROR_EOF);
   // 0x73 is FileIO code 7 in the upper four bits and class 3 in the lower four.
   EXPECT_EQ(AIOMgr_MakeError(AIOMGR_ERROR_FILEIO, FILEIO_NO_PERMISSION), 0x73u);
   EXPECT_EQ(AIOMgr_MakeError(AIOMGR_ERROR_CORRUPT, 0), (AIOMgrError)AIOMGR_ERROR_CORRUPT);
   // The errno class keeps its value from bit 8 upwards, so (13 << 8) | 2 is errno 13 in class 2.
   EXPECT_STREQ(AIOMgr_Err2MsgString((13 << 8) | 2), Err_Errno2String(13));
   EXPECT_STREQ(AIOMgr_Err2MsgString(0x53), FileIO_MsgError(5));
   EXPECT_STREQ(AIOMgr_Err2MsgString(7), "@&!*@*@(msg.aiomgr.unknown)Invalid IO Manager error");
   EXPECT_STREQ(AIOMgr_Err2String(AIOMGR_ERROR_RDONLY), "Cannot write read-only file");
   EXPECT_STREQ(AIOMgr_Err2String(AIOMGR_ERROR_EOF), "Read beyond the end of file");
}

} // namespace
