// Timed descriptor I/O over real pipes and socket pairs: the time-out rules as one table,
// reads that complete in pieces or run out of time, end of stream, the select wrapper's
// refusal of counts it cannot hold, and a descriptor numbered above FD_SETSIZE.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <thread>

#include "cnx.h"
#include "timedIO.h"

namespace {

struct Pipe {
   int r = -1, w = -1;
   Pipe()
   {
      int p[2];
      if (pipe(p) == 0) {
         r = p[0];
         w = p[1];
      }
   }
   ~Pipe()
   {
      CloseRead();
      CloseWrite();
   }
   void CloseRead()
   {
      if (r >= 0) close(r);
      r = -1;
   }
   void CloseWrite()
   {
      if (w >= 0) close(w);
      w = -1;
   }
};

TEST(TimedIO, ReadSomeCases)
{
   struct Case {
      const char *name;
      int timeout;
      bool writeFirst;
      bool closeWriter;
      bool badFd;
      bool ok;
      int got;
   } cases[] = {
      { "zero time-out, data there: read at once", 0, true, false, false, true, 3 },
      { "zero time-out, no data: one poll, no wait", 0, false, false, false, false, -7 },
      { "negative time-out: fails without polling", -1, true, false, false, false, -7 },
      { "peer closed: hang-up is readable, read gives 0", 1000, false, true, false, false, 0 },
      { "invalid descriptor fails the wait", 1000, false, false, true, false, -7 },
      { "data within the time-out", 5000, true, false, false, true, 3 },
   };
   for (const Case &c : cases) {
      Pipe p;
      if (c.writeFirst) {
         ASSERT_EQ(write(p.w, "abc", 3), 3);
      }
      if (c.closeWriter) {
         p.CloseWrite();
      }
      char buf[16];
      int got = -7;   // untouched when the wait fails
      int fd = c.badFd ? 987 : p.r;
      EXPECT_EQ(TimedIO_ReadSome(fd, buf, sizeof buf, &got, c.timeout), c.ok) << c.name;
      EXPECT_EQ(got, c.got) << c.name;
   }
}

TEST(TimedIO, ReadAllInPiecesAndShort)
{
   {
      Pipe p;
      std::thread writer([&] {
         ASSERT_EQ(write(p.w, "a", 1), 1);
         // The reader's first read may take the first byte alone; the rest follows.
         ASSERT_EQ(write(p.w, "bcd", 3), 3);
      });
      char buf[4];
      int total = -1;
      EXPECT_TRUE(TimedIO_ReadAll(p.r, buf, 4, &total, 10000));
      EXPECT_EQ(total, 4);
      EXPECT_EQ(std::string(buf, 4), "abcd");
      writer.join();
   }
   {
      Pipe p;
      ASSERT_EQ(write(p.w, "abc", 3), 3);
      char buf[4];
      int total = -1;
      EXPECT_FALSE(TimedIO_ReadAll(p.r, buf, 4, &total, 100));
      EXPECT_EQ(total, 3);
   }
   {
      // End of stream before the count is complete fails too.
      Pipe p;
      ASSERT_EQ(write(p.w, "ab", 2), 2);
      p.CloseWrite();
      char buf[4];
      int total = -1;
      EXPECT_FALSE(TimedIO_ReadAll(p.r, buf, 4, &total, 10000));
      EXPECT_EQ(total, 2);
   }
   {
      // Nothing asked: TRUE for 0, FALSE for a negative length; nothing moves.
      Pipe p;
      int total = -1;
      char c;
      EXPECT_TRUE(TimedIO_ReadAll(p.r, &c, 0, &total, 0));
      EXPECT_EQ(total, 0);
      EXPECT_FALSE(TimedIO_ReadAll(p.r, &c, -1, &total, 0));
      EXPECT_EQ(total, 0);
   }
}

TEST(TimedIO, WriteAllStopsWhenTheReaderDoesNotRead)
{
   int sv[2];
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
   ASSERT_TRUE(TimedIO_SetNonBlocking(sv[0]));
   std::string big(8 << 20, 'x');
   int total = -1;
   EXPECT_FALSE(TimedIO_WriteAll(sv[0], big.data(), (int)big.size(), &total, 200));
   EXPECT_GT(total, 0);
   EXPECT_LT(total, (int)big.size());
   // Once the reader drains the pair, a write goes through with no count asked for.
   ASSERT_TRUE(TimedIO_SetNonBlocking(sv[1]));
   while (read(sv[1], &big[0], 1 << 16) > 0) {
   }
   EXPECT_TRUE(TimedIO_WriteAll(sv[0], "z", 1, nullptr, 1000));
   close(sv[0]);
   close(sv[1]);
}

void
OnAlarm(int)
{
}

TEST(TimedIO, SelectRefusesCountsAboveTheSetAndReportsInterruptions)
{
   fd_set r;
   FD_ZERO(&r);
   struct timeval zero = { 0, 0 };
   errno = 0;
   EXPECT_EQ(TimedIO_Select(FD_SETSIZE + 1, &r, nullptr, nullptr, &zero), -1);
   EXPECT_EQ(errno, EINVAL);

   // A non-zero time-out interrupted by a signal reports the failure.
   struct sigaction sa = {}, old;
   sa.sa_handler = OnAlarm;
   sigaction(SIGALRM, &sa, &old);   // no SA_RESTART
   Pipe p;
   FD_SET(p.r, &r);
   struct itimerval it = {};
   it.it_value.tv_usec = 50000;
   setitimer(ITIMER_REAL, &it, nullptr);
   struct timeval tv = { 10, 0 };
   errno = 0;
   EXPECT_EQ(TimedIO_Select(p.r + 1, &r, nullptr, nullptr, &tv), -1);
   EXPECT_EQ(errno, EINTR);
   sigaction(SIGALRM, &old, nullptr);
}

TEST(TimedIO, DescriptorAboveFdSetSize)
{
   struct rlimit rl;
   ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
   if (rl.rlim_max < 1600) {
      GTEST_SKIP() << "the descriptor limit (" << rl.rlim_max << ") stays below 1600";
   }
   if (rl.rlim_cur < 1600) {
      rl.rlim_cur = 1600;
      ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
   }
   int sv[2];
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
   ASSERT_EQ(dup2(sv[0], 1500), 1500);
   close(sv[0]);
   CnxConnection *cnx = Cnx_NewConnection();
   cnx->sock = 1500;
   EXPECT_FALSE(Cnx_SocketReadable(cnx));
   ASSERT_EQ(write(sv[1], "x", 1), 1);
   EXPECT_TRUE(Cnx_SocketReadable(cnx));
   char c;
   int got = 0;
   EXPECT_TRUE(TimedIO_ReadSome(1500, &c, 1, &got, 1000));
   EXPECT_EQ(c, 'x');
   Cnx_FreeConnection(cnx);   // closes 1500
   close(sv[1]);
   EXPECT_EQ(fcntl(1500, F_GETFD), -1);
}

} // namespace
