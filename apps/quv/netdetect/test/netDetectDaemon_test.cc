// The detection daemon's pieces that need no namespace: the poll time-out rule on a fake
// clock, the netlink address callback's walk, and one request's handling over a socketpair
// with a policy of the test's own.
#include <gtest/gtest.h>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "netDetectDaemon.h"

namespace {

const int64_t kS = 1000000;   // µs

NetDetectDaemonCommand
Slot(int fd, int64_t deadline)
{
   NetDetectDaemonCommand c = {};
   c.fd = fd;
   c.deadline = deadline;
   return c;
}

} // namespace

TEST(LanxDetectPollTimeout, EarliestDeadlineWins)
{
   const int64_t now = 1000 * kS;
   const struct {
      const char *what;
      int32_t interval;
      int64_t addressChange, lastCheck, zoneRetry;
      std::vector<NetDetectDaemonCommand> slots;
      int want;
   } cases[] = {
      {"nothing due: wait without limit", 0, 0, 0, 0, {}, -1},
      {"free slots do not count", 0, 0, 0, 0, {Slot(-1, now - kS), Slot(-1, 0)}, -1},
      {"refresh in 1 minute, checked now", 1, 0, now, 0, {}, 60000},
      {"refresh half a minute on", 1, 0, now - 30 * kS, 0, {}, 30000},
      {"refresh overdue", 1, 0, now - 61 * kS, 0, {}, 0},
      {"a negative interval is no refresh", -1, 0, 0, 0, {}, -1},
      {"zone retry 2 s ago", 0, 0, 0, now - 2 * kS, {}, 3000},
      {"zone retry due", 0, 0, 0, now - 5 * kS, {}, 0},
      {"settling 40 ms in", 0, now - 40000, 0, 0, {}, 60},
      {"settling over", 0, now - 100000, 0, 0, {}, 0},
      {"a client's deadline", 0, 0, 0, 0, {Slot(5, now + 1500000)}, 1500},
      {"the earliest of the clients", 0, 0, 0, 0,
       {Slot(5, now + 1500000), Slot(-1, now), Slot(6, now + 700000)}, 700},
      {"a client past its deadline", 0, 0, 0, 0, {Slot(5, now - 1)}, 0},
      {"under a millisecond truncates to 0", 0, 0, 0, 0, {Slot(5, now + 999)}, 0},
      {"settling before a refresh and a client", 15, now - 10000, now, now - kS,
       {Slot(5, now + kS)}, 90},
      {"a retry before a refresh", 1, 0, now - 59 * kS, now - 1 * kS, {}, 1000},
      {"a huge interval stays in range", 0x7fffffff, 0, now, 0, {}, 0x7fffffff},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(c.want, NetDetectDaemonPollTimeoutAt(now, c.interval, c.addressChange,
                                                     c.lastCheck, c.zoneRetry, c.slots.data(),
                                                     (int)c.slots.size()));
   }
}

namespace {

std::vector<std::string> gLines;

void
Collect(const char *line)
{
   gLines.push_back(line);
}

// One RTM_NEWADDR message: the headers, then the attributes as given.
std::vector<uint8_t>
AddrMessage(const std::vector<std::vector<uint8_t>> &attrs, int lengthAdjust = 0)
{
   std::vector<uint8_t> m(NLMSG_HDRLEN + sizeof(struct ifaddrmsg), 0);
   for (const auto &a : attrs) {
      m.insert(m.end(), a.begin(), a.end());
   }
   struct nlmsghdr h = {};
   h.nlmsg_len = (uint32_t)((int)m.size() + lengthAdjust);
   h.nlmsg_type = RTM_NEWADDR;
   memcpy(m.data(), &h, sizeof h);
   return m;
}

std::vector<uint8_t>
Attr(uint16_t type, const std::string &payload, int lengthAdjust = 0)
{
   struct rtattr r;
   r.rta_type = type;
   r.rta_len = (uint16_t)(sizeof r + payload.size() + lengthAdjust);
   std::vector<uint8_t> a(RTA_ALIGN(sizeof r + payload.size()), 0);
   memcpy(a.data(), &r, sizeof r);
   memcpy(a.data() + sizeof r, payload.data(), payload.size());
   return a;
}

const std::string kAddr("\xc0\x00\x02\x09", 4);   // 192.0.2.9

} // namespace

TEST(LanxDetectIPData, AttributeWalk)
{
   NetDetect_SetLogFunction(Collect);
   NetDetect_SetLogDetails(TRUE);
   const std::string longLabel(20, 'x');
   const struct {
      const char *what;
      std::vector<uint8_t> msg;
      size_t handed;   // 0: the whole message
      const char *want;
   } cases[] = {
      {"address and label", AddrMessage({Attr(IFA_LOCAL, kAddr), Attr(IFA_LABEL, "d0")}), 0,
       "192.0.2.9 on d0"},
      {"a label cut to 15", AddrMessage({Attr(IFA_LABEL, longLabel)}), 0,
       "0.0.0.0 on xxxxxxxxxxxxxxx"},
      {"no attributes", AddrMessage({}), 0, "0.0.0.0 on "},
      {"an attribute longer than the rest stops the walk",
       AddrMessage({Attr(IFA_LABEL, "d0", 40)}), 0, "0.0.0.0 on "},
      {"an attribute shorter than its header stops the walk",
       AddrMessage({Attr(IFA_LABEL, "", -2), Attr(IFA_LOCAL, kAddr)}), 0, "0.0.0.0 on "},
      {"an address without its 4 bytes is not read",
       AddrMessage({Attr(IFA_LOCAL, std::string("\x01\x02", 2))}), 0, "0.0.0.0 on "},
      {"a message shorter than its headers is not walked",
       AddrMessage({Attr(IFA_LOCAL, kAddr)}), 20, "0.0.0.0 on "},
      {"a length past what was handed over stays inside it",
       AddrMessage({Attr(IFA_LOCAL, kAddr), Attr(IFA_LABEL, "d0")}, 64), 32, "192.0.2.9 on "},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      gLines.clear();
      size_t len = c.handed != 0 ? c.handed : c.msg.size();
      // A heap copy of exactly the handed bytes, so the sanitizer sees any read past them.
      std::vector<uint8_t> copy(c.msg.begin(), c.msg.begin() + (long)len);
      EXPECT_TRUE(NetDetectDaemonProcessIPData(nullptr, copy.data(), (uint32)len));
      ASSERT_EQ(1u, gLines.size());
      EXPECT_EQ(std::string("NetDetectDaemonProcessIPData: Detected a IP change - ") + c.want +
                   "\n",
                gLines[0]);
   }
   NetDetect_SetLogFunction(nullptr);
}

namespace {

struct FakePolicy {
   Bool enabled = TRUE;
   PolicyError zoneError = 0;
   int level = 2;
   int setCalls = 0;
} gFake;

PolicyError
FakeEnabled(PolicyState *, Bool *enabled, Bool *zoned)
{
   *enabled = gFake.enabled;
   *zoned = TRUE;
   return 0;
}

PolicyError
FakeZone(PolicyState *, char **name, Bool *, Bool *blocking)
{
   if (gFake.zoneError != 0) {
      return gFake.zoneError;
   }
   *name = strdup("Lab");
   *blocking = TRUE;
   return 0;
}

int
FakeGetLevel(PolicyState *)
{
   return gFake.level;
}

PolicyError
FakeSetLevel(PolicyState *, int level)
{
   gFake.setCalls++;
   if (level < 0 || level > 4) {
      return 15;
   }
   gFake.level = level;
   return 0;
}

const NetDetectPolicyOps kFake = {FakeEnabled, FakeZone, FakeGetLevel, FakeSetLevel};

class LanxDetectCommand : public testing::Test {
protected:
   void SetUp() override
   {
      signal(SIGPIPE, SIG_IGN);
      gFake = FakePolicy();
      NetDetectDaemonSetPolicyOps(&kFake);
      NetDetect_SetLogFunction(Collect);
      NetDetect_SetLogErrors(TRUE);
      gLines.clear();
      int sv[2];
      ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv));
      cmd_ = Slot(sv[0], 0);
      peer_ = sv[1];
   }
   void TearDown() override
   {
      NetDetectDaemonFreeCommand(&cmd_);
      close(peer_);
      NetDetectDaemonSetPolicyOps(nullptr);
      NetDetect_SetLogFunction(nullptr);
   }
   void Send(const std::string &bytes)
   {
      ASSERT_EQ((ssize_t)bytes.size(), send(peer_, bytes.data(), bytes.size(), 0));
   }
   std::string Reply()
   {
      std::string out;
      char buf[64];
      ssize_t n;
      while ((n = recv(peer_, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
         out.append(buf, (size_t)n);
      }
      return out;
   }
   static std::string U32(uint32_t v) { return std::string((const char *)&v, 4); }
   NetDetectDaemonCommand cmd_;
   int peer_ = -1;
};

} // namespace

TEST_F(LanxDetectCommand, ZoneInfoInPiecesAndExtraBytes)
{
   std::string req = U32(0);
   for (size_t i = 0; i < 3; i++) {
      Send(req.substr(i, 1));
      NetDetectDaemonProcessCommand(nullptr, &cmd_);
      EXPECT_EQ(i + 1, cmd_.received);
      EXPECT_NE(-1, cmd_.fd);
   }
   Send(req.substr(3) + "junk");   // bytes past the code stay in the argument, unused
   NetDetectDaemonProcessCommand(nullptr, &cmd_);
   EXPECT_EQ(-1, cmd_.fd);
   std::string want("\x01\x01\x00\x00", 4);
   want += std::string("\x02\x00\x00\x00", 4) + U32(3) + "Lab";
   EXPECT_EQ(want, Reply());
}

TEST_F(LanxDetectCommand, FailuresCloseWithoutAReply)
{
   gFake.zoneError = 16;
   Send(U32(0));
   NetDetectDaemonProcessCommand(nullptr, &cmd_);
   EXPECT_EQ(-1, cmd_.fd);
   EXPECT_EQ("", Reply());
   ASSERT_EQ(1u, gLines.size());
   EXPECT_EQ("NetDetectDaemonProcessGetZoneInfo: error getting current zone infomation: 16.\n",
             gLines[0]);
}

TEST_F(LanxDetectCommand, SetLogLevelWaitsForItsArgument)
{
   Send(U32(1) + std::string("\x04\x00", 2));
   NetDetectDaemonProcessCommand(nullptr, &cmd_);
   EXPECT_EQ(6u, cmd_.received);
   EXPECT_EQ(0, gFake.setCalls);
   Send(std::string("\x00\x00", 2));
   NetDetectDaemonProcessCommand(nullptr, &cmd_);
   EXPECT_EQ(-1, cmd_.fd);
   EXPECT_EQ(4, gFake.level);
   // The peer of a socketpair is this process: root in CI, anyone else here.
   std::string want = getuid() == 0 ? "\x01" : std::string("\x00", 1);
   EXPECT_EQ(want, Reply());
}

TEST_F(LanxDetectCommand, APeerThatLeavesEarlyKeepsItsSlotUntilTheDeadline)
{
   Send(std::string("\x01\x00", 2));
   close(peer_);
   peer_ = -1;
   NetDetectDaemonProcessCommand(nullptr, &cmd_);
   EXPECT_EQ(2u, cmd_.received);
   EXPECT_NE(-1, cmd_.fd);
}
