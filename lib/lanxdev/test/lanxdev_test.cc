// The virtual-network device layer: the socket backend (no root) and the hub stand-in in
// a network namespace of the test's own (skipped where the machine refuses one).
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "lanxOui.h"
#include "lanxdev.h"

namespace {

// Sends a backend the version, set-MAC, flags and get-MAC requests in turn, then two it must
// refuse. A failed ASSERT here returns from this helper only, so the calling test carries on.
void
ExpectDeviceRequests(LanxDev *dev)
{
   LanxDevVersion v = { 0, 3 };
   // Cleared so that the 3 checked below must have been written by the request rather than left
   // over from the initializer.
   v.version = 0;
   ASSERT_EQ(LanxDev_Ioctl(dev, LANXDEV_IOCTL_VERSION, &v), 0);
   EXPECT_EQ(v.version, LANXDEV_VERSION);
   LanxDevSetMac set = { 1, { 0x02, 0x5A, 0x56, 0x3F, 0x01, 0x02 }, { 0, 0 }, 1 };
   ASSERT_EQ(LanxDev_Ioctl(dev, LANXDEV_IOCTL_SETMAC, &set), 0);
   uint32_t flags = 0x203;
   ASSERT_EQ(LanxDev_Ioctl(dev, LANXDEV_IOCTL_SETFLAGS, &flags), 0);
   uint8_t mac[6] = { 0 };
   ASSERT_EQ(LanxDev_Ioctl(dev, LANXDEV_IOCTL_GETMAC, mac), 0);
   EXPECT_EQ(memcmp(mac, set.mac, 6), 0);
   // The argument must be non-null: EmulatedIoctl answers NULL with EFAULT before it looks at the
   // request number, and EINVAL is wanted here.
   int dummy = 0;
   errno = 0;
   EXPECT_EQ(LanxDev_Ioctl(dev, 0x1234, &dummy), -1);
   EXPECT_EQ(errno, EINVAL);
   // The low bit of the first byte marks a group address: 0x03 & 1 is 1, so this is refused, while
   // 0x02 above passes.
   LanxDevSetMac group = { 1, { 0x03, 0, 0, 0, 0, 1 }, { 0, 0 }, 1 };
   EXPECT_EQ(LanxDev_Ioctl(dev, LANXDEV_IOCTL_SETMAC, &group), -1);
}

static_assert(sizeof(LanxDevVersion) == 4, "version record");
// 4 + 6 + 2 + 4 = 16: the explicit pad bytes keep alsoOne aligned without hidden padding.
static_assert(sizeof(LanxDevSetMac) == 16, "set-MAC record");

TEST(LanxDev, SocketBackendKeepsFramesAndAnswersRequests)
{
   int sv[2];
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
   // The handle now owns sv[0] and has made it non-blocking; sv[1] stays with the test, which
   // closes it itself.
   LanxDev *dev = LanxDev_FromSocket(sv[0]);
   ASSERT_NE(dev, nullptr);
   EXPECT_STREQ(LanxDev_BackendName(dev), "socket");
   ExpectDeviceRequests(dev);
   // Two frames written back to back arrive as two reads of their own sizes.
   char a[60], b[1514];
   memset(a, 'a', sizeof a);
   memset(b, 'b', sizeof b);
   ASSERT_EQ(write(sv[1], a, sizeof a), (ssize_t)sizeof a);
   ASSERT_EQ(write(sv[1], b, sizeof b), (ssize_t)sizeof b);
   char buf[4096];
   // The buffer could hold both frames, so a byte stream would return 60 + 1514 = 1574 here;
   // SOCK_SEQPACKET stops at the first frame's 60.
   EXPECT_EQ(read(LanxDev_Fd(dev), buf, sizeof buf), (ssize_t)sizeof a);
   EXPECT_EQ(read(LanxDev_Fd(dev), buf, sizeof buf), (ssize_t)sizeof b);
   EXPECT_EQ(read(LanxDev_Fd(dev), buf, sizeof buf), -1);   // non-blocking, empty
   EXPECT_EQ(errno, EAGAIN);
   LanxDev_Close(dev);
   EXPECT_EQ(read(sv[1], buf, sizeof buf), 0);   // the peer sees the close
   close(sv[1]);
}

TEST(LanxDev, PathsOpenAsTheyAre)
{
   char dir[] = "/tmp/lanxdev-XXXXXX";
   ASSERT_NE(mkdtemp(dir), nullptr);
   std::string plain = std::string(dir) + "/plain";
   close(open(plain.c_str(), O_CREAT | O_WRONLY, 0600));
   LanxDev *dev = LanxDev_Open(plain.c_str(), O_RDWR | O_NONBLOCK);
   ASSERT_NE(dev, nullptr);
   EXPECT_STREQ(LanxDev_BackendName(dev), "device");
   LanxDevVersion v = { 0, 3 };
   EXPECT_EQ(LanxDev_Ioctl(dev, LANXDEV_IOCTL_VERSION, &v), -1);   // a file is no device
   LanxDev_Close(dev);
   errno = 0;
   EXPECT_EQ(LanxDev_Open((std::string(dir) + "/missing").c_str(), O_RDWR), nullptr);
   EXPECT_EQ(errno, ENOENT);
   unlink(plain.c_str());
   rmdir(dir);
   char hub[IFNAMSIZ];
   // Only formats the name; no bridge is made, so this needs no privileges.
   EXPECT_EQ(LanxDev_HubName(8, hub, sizeof hub), 0);
   EXPECT_STREQ(hub, "lanxhub8");
}

// Runs in a child in a new network namespace; returns a short failure text or "".
std::string
HubChild(const char *node)
{
   LanxDev *dev = LanxDev_Open(node, O_RDWR | O_NONBLOCK);
   if (dev == nullptr) {
      return std::string("open: ") + strerror(errno);
   }
   // A hub handle has no descriptor until its first version request adds the TAP port.
   if (strcmp(LanxDev_BackendName(dev), "hub") != 0 || LanxDev_Fd(dev) != -1) {
      return "not the hub backend";
   }
   LanxDevVersion v = { 0, 3 };
   if (LanxDev_Ioctl(dev, LANXDEV_IOCTL_VERSION, &v) != 0 || v.version != 3) {
      return std::string("version: ") + strerror(errno);
   }
   // Has to follow the version request, since a hub port without a descriptor answers ENODEV. It
   // brings up both the TAP and the bridge.
   uint32_t flags = 0x203;
   if (LanxDev_Ioctl(dev, LANXDEV_IOCTL_SETFLAGS, &flags) != 0) {
      return std::string("flags: ") + strerror(errno);
   }
   // The kernel fills the %d left in the name "lanx8p%d" with the first free number: 0 here, 1 for
   // the second handle below.
   if (access("/sys/class/net/lanxhub8/brif/lanx8p0", F_OK) != 0) {
      return "the TAP port did not join the hub";
   }
   uint8_t mac[6];
   LanxDev_Ioctl(dev, LANXDEV_IOCTL_GETMAC, mac);
   if (mac[0] != LANX_OUI_STATIC_0 || mac[1] != LANX_OUI_STATIC_1 ||
       mac[2] != LANX_OUI_STATIC_2) {
      return "the port's MAC is not under the static prefix";
   }
   LanxDev *second = LanxDev_Open(node, O_RDWR | O_NONBLOCK);
   if (second == nullptr || LanxDev_Ioctl(second, LANXDEV_IOCTL_VERSION, &v) != 0 ||
       access("/sys/class/net/lanxhub8/brif/lanx8p1", F_OK) != 0) {
      return "a second port";
   }
   LanxDev_Close(second);
   LanxDev_Close(dev);
   // The TAP is not persistent, so closing its descriptor removes it, whereas the bridge stays.
   if (access("/sys/class/net/lanx8p0", F_OK) == 0) {
      return "the TAP outlived its handle";
   }
   if (access("/sys/class/net/lanxhub8", F_OK) != 0) {
      return "the hub went with its last port";
   }
   return "";
}

TEST(LanxDev, HubStandInAddsTapPortsToTheBridge)
{
   char dir[] = "/tmp/lanxhub-XXXXXX";
   ASSERT_NE(mkdtemp(dir), nullptr);
   std::string node = std::string(dir) + "/lanx8";
   // The minor number, 8, becomes the network number and so gives lanxhub8.
   if (mknod(node.c_str(), S_IFCHR | 0600, makedev(LANXDEV_MAJOR, 8)) != 0) {
      rmdir(dir);
      GTEST_SKIP() << "cannot make a device node here: " << strerror(errno);
   }
   int pfd[2];
   ASSERT_EQ(pipe(pfd), 0);
   // The child alone changes namespaces, leaving the test process in its own; its verdict comes
   // back as text through the pipe.
   pid_t pid = fork();
   ASSERT_GE(pid, 0);
   if (pid == 0) {
      close(pfd[0]);
      std::string result;
      // A namespace of its own, with a sysfs that shows that namespace's interfaces.
      if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 ||
          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          umount2("/sys", MNT_DETACH) != 0 || mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) {
         result = std::string("skip: no network namespace: ") + strerror(errno);
      } else if (access("/dev/net/tun", R_OK | W_OK) != 0) {
         result = "skip: no /dev/net/tun";
      } else {
         result = HubChild(node.c_str());
      }
      ssize_t n = write(pfd[1], result.data(), result.size());
      (void)n;
      // Leaves without running the exit handlers inherited from the test process.
      _exit(0);
   }
   // With the write end still open here, the read below would never see end of file when the child
   // succeeds and writes nothing.
   close(pfd[1]);
   char buf[256];
   ssize_t n = read(pfd[0], buf, sizeof buf);
   close(pfd[0]);
   int status = 0;
   waitpid(pid, &status, 0);
   // Cleaned up before the verdict is examined, because GTEST_SKIP returns from the test.
   unlink(node.c_str());
   rmdir(dir);
   std::string result(buf, n > 0 ? (size_t)n : 0);
   if (result.rfind("skip: ", 0) == 0) {
      GTEST_SKIP() << result.substr(6);
   }
   EXPECT_EQ(result, "");
}

} // namespace
