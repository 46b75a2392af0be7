/*
 * Virtual-network device handles and their three backends (see lanxdev.h).
 */
#include "lanxdev.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include "lanxOui.h"

struct LanxDev {
   const LanxDevOps *ops;
   int fd;          /* frame descriptor */
   int net;         /* hub: network number */
   int tapFlags;    /* hub: open(2) flags of the TAP */
   bool segments;   /* hub: asked for the virtio-net header before the port opened */
   int frameHeader; /* bytes of virtio-net header before every frame (0: plain frames) */
   uint8_t mac[6];  /* hub and socket: the port's MAC */
};

namespace {

/* A small RAII descriptor for the control sockets of interface requests. */
struct CtlSocket {
   int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
   ~CtlSocket() { if (fd >= 0) close(fd); }
};

int
SetUp(const char *ifname)
{
   CtlSocket s;
   struct ifreq ifr;
   if (s.fd < 0) {
      return -1;
   }
   memset(&ifr, 0, sizeof ifr);
   snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifname);
   if (ioctl(s.fd, SIOCGIFFLAGS, &ifr) < 0) {
      return -1;
   }
   ifr.ifr_flags |= IFF_UP;
   return ioctl(s.fd, SIOCSIFFLAGS, &ifr);
}

/*
 * Requests answered by the module itself (hub port and socket): the version, the MAC
 * kept here, and the flags, which only a hub port acts on.
 */
int
EmulatedIoctl(LanxDev *dev, unsigned long request, void *arg)
{
   if (arg == NULL) {
      errno = EFAULT;
      return -1;
   }
   switch (request) {
   case LANXDEV_IOCTL_VERSION: {
      LanxDevVersion v;
      memcpy(&v, arg, sizeof v);
      v.version = LANXDEV_VERSION;
      memcpy(arg, &v, sizeof v);
      return 0;
   }
   case LANXDEV_IOCTL_SETMAC: {
      LanxDevSetMac m;
      memcpy(&m, arg, sizeof m);
      if (m.mac[0] & 1) {
         errno = EINVAL;   /* a group address cannot name a port */
         return -1;
      }
      memcpy(dev->mac, m.mac, 6);
      return 0;
   }
   case LANXDEV_IOCTL_GETMAC:
      memcpy(arg, dev->mac, 6);
      return 0;
   case LANXDEV_IOCTL_SETFLAGS:
      return 0;
   default:
      errno = EINVAL;
      return -1;
   }
}

void
CloseFd(LanxDev *dev)
{
   if (dev->fd >= 0) {
      close(dev->fd);
   }
}

int
DeviceIoctl(LanxDev *dev, unsigned long request, void *arg)
{
   return ioctl(dev->fd, request, arg);
}

const LanxDevOps deviceOps = { "device", DeviceIoctl, CloseFd };
const LanxDevOps socketOps = { "socket", EmulatedIoctl, CloseFd };

/* Opens a TAP port of network dev->net and joins it to the hub. */
int
HubAddPort(LanxDev *dev)
{
   char hub[IFNAMSIZ];
   struct ifreq ifr;
   int fd;

   if (LanxDev_EnsureHub(dev->net) < 0) {
      return -1;
   }
   LanxDev_HubName(dev->net, hub, sizeof hub);
   fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | (dev->tapFlags & O_NONBLOCK));
   if (fd < 0) {
      return -1;
   }
   memset(&ifr, 0, sizeof ifr);
   ifr.ifr_flags = IFF_TAP | IFF_NO_PI | (dev->segments ? IFF_VNET_HDR : 0);
   snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lanx%dp%%d", dev->net);
   if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
      int e = errno;
      close(fd);
      errno = e;
      return -1;
   }
   if (dev->segments) {
      /*
       * The header works both ways: the caller hands over one large TCP segment the
       * kernel cuts into frames, and takes the guests' large TCP segments whole, with
       * the checksum left to complete, instead of a frame a read.
       */
      int size = (int)sizeof(LanxDevFrameHeader);
      if (ioctl(fd, TUNSETVNETHDRSZ, &size) < 0 ||
          ioctl(fd, TUNSETOFFLOAD, (unsigned long)(TUN_F_CSUM | TUN_F_TSO4)) < 0) {
         int e = errno;
         close(fd);
         errno = e;
         return -1;
      }
      dev->frameHeader = size;
   }
   CtlSocket s;
   struct ifreq br;
   memset(&br, 0, sizeof br);
   snprintf(br.ifr_name, sizeof br.ifr_name, "%s", hub);
   br.ifr_ifindex = (int)if_nametoindex(ifr.ifr_name);
   if (s.fd < 0 || br.ifr_ifindex == 0 || ioctl(s.fd, SIOCBRADDIF, &br) < 0) {
      int e = errno;
      close(fd);
      errno = e;
      return -1;
   }
   /*
    * The port's own address is kept here and never given to the TAP: were the hub's or
    * the TAP's address the port's, the hub would take the port's frames for itself.
    */
   dev->mac[4] = 0xFF;
   dev->mac[5] = (uint8_t)dev->net;
   dev->fd = fd;
   return 0;
}

int
HubIoctl(LanxDev *dev, unsigned long request, void *arg)
{
   if (request == LANXDEV_IOCTL_FILTER) {
      return LanxDevFilter_Request(arg);
   }
   if (request == LANXDEV_IOCTL_VERSION && dev->fd < 0 && HubAddPort(dev) < 0) {
      return -1;
   }
   if (request != LANXDEV_IOCTL_VERSION && dev->fd < 0) {
      errno = ENODEV;
      return -1;
   }
   if (request == LANXDEV_IOCTL_SETFLAGS && arg != NULL) {
      char hub[IFNAMSIZ], port[IFNAMSIZ];
      struct ifreq ifr;
      memset(&ifr, 0, sizeof ifr);
      if (ioctl(dev->fd, TUNGETIFF, &ifr) < 0) {
         return -1;
      }
      snprintf(port, sizeof port, "%s", ifr.ifr_name);
      LanxDev_HubName(dev->net, hub, sizeof hub);
      if (SetUp(port) < 0 || SetUp(hub) < 0) {
         return -1;
      }
      return 0;
   }
   return EmulatedIoctl(dev, request, arg);
}

const LanxDevOps hubOps = { "hub", HubIoctl, CloseFd };

LanxDev *
NewDev(const LanxDevOps *ops, int fd)
{
   LanxDev *dev = static_cast<LanxDev *>(calloc(1, sizeof *dev));
   if (dev == NULL) {
      errno = ENOMEM;
      return NULL;
   }
   static const uint8_t defaultMac[6] = { LANX_OUI_STATIC_0, LANX_OUI_STATIC_1,
                                          LANX_OUI_STATIC_2, 0x3F, 0x00, 0x00 };
   dev->ops = ops;
   dev->fd = fd;
   dev->net = -1;
   memcpy(dev->mac, defaultMac, 6);
   return dev;
}

} // namespace

extern "C" {

int
LanxDev_HubName(int net, char *buf, size_t size)
{
   int n = snprintf(buf, size, "lanxhub%d", net);
   return n < 0 || (size_t)n >= size ? -1 : 0;
}

int
LanxDev_EnsureHub(int net)
{
   char hub[IFNAMSIZ];
   CtlSocket s;
   if (net < 0 || net > 255 || LanxDev_HubName(net, hub, sizeof hub) < 0 || s.fd < 0) {
      errno = EINVAL;
      return -1;
   }
   if (ioctl(s.fd, SIOCBRADDBR, hub) < 0 && errno != EEXIST) {
      return -1;
   }
   return SetUp(hub);
}

LanxDev *
LanxDev_Open(const char *path, int flags)
{
   struct stat st;
   bool haveStat = path != NULL && stat(path, &st) == 0;

   if (path == NULL) {
      errno = EINVAL;
      return NULL;
   }
   if (haveStat && S_ISSOCK(st.st_mode)) {
      struct sockaddr_un sun;
      memset(&sun, 0, sizeof sun);
      sun.sun_family = AF_UNIX;
      if (strlen(path) >= sizeof sun.sun_path) {
         errno = ENAMETOOLONG;
         return NULL;
      }
      strcpy(sun.sun_path, path);
      int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
      if (fd < 0) {
         return NULL;
      }
      if (connect(fd, (struct sockaddr *)&sun, sizeof sun) < 0) {
         int e = errno;
         close(fd);
         errno = e;
         return NULL;
      }
      LanxDev *dev = LanxDev_FromSocket(fd);
      if (dev == NULL) {
         close(fd);
      }
      return dev;
   }
   int fd = open(path, flags | O_CLOEXEC);
   if (fd >= 0) {
      LanxDev *dev = NewDev(&deviceOps, fd);
      if (dev == NULL) {
         close(fd);
      }
      return dev;
   }
   int e = errno;
   if (haveStat && S_ISCHR(st.st_mode) && major(st.st_rdev) == LANXDEV_MAJOR &&
       minor(st.st_rdev) <= 255 && (e == ENXIO || e == ENODEV)) {
      /* No driver behind the node: network N's hub stands in for it. */
      LanxDev *dev = NewDev(&hubOps, -1);
      if (dev != NULL) {
         dev->net = (int)minor(st.st_rdev);
         dev->tapFlags = flags;
      }
      return dev;
   }
   errno = e;
   return NULL;
}

LanxDev *
LanxDev_FromSocket(int fd)
{
   int fl = fcntl(fd, F_GETFL);
   if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) {
      return NULL;
   }
   return NewDev(&socketOps, fd);
}

int
LanxDev_OfferSegments(LanxDev *dev)
{
   if (dev->ops != &hubOps || dev->fd >= 0) {
      return -1;
   }
   dev->segments = true;
   return 0;
}

int
LanxDev_FrameHeader(const LanxDev *dev)
{
   return dev->frameHeader;
}

int
LanxDev_Fd(const LanxDev *dev)
{
   return dev->fd;
}

int
LanxDev_Ioctl(LanxDev *dev, unsigned long request, void *arg)
{
   return dev->ops->ioctl(dev, request, arg);
}

const char *
LanxDev_BackendName(const LanxDev *dev)
{
   return dev->ops->name;
}

void
LanxDev_Close(LanxDev *dev)
{
   if (dev == NULL) {
      return;
   }
   if (dev->ops->close != NULL) {
      dev->ops->close(dev);
   } else if (dev->fd >= 0) {
      close(dev->fd);
   }
   free(dev);
}

} // extern "C"
