/*
 * Library utilities: network ids, the host adapter list, address and MAC texts, and the
 * typed configuration files, directories and device nodes of a network.
 */
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <linux/ethtool.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "vnlInt.h"

extern "C" {

// Accepts vnet numbers from -1 to 255; -1 passes as well as the real numbers. The version is
// checked before the kind and the number, so fields of an unknown layout version are never
// interpreted.
Bool
VNLValidateNetIDStruct(const VNL_NetId *id)
{
   if (id == NULL) {
      return FALSE;
   }
   if (id->version != VNL_NETID_VERSION) {
      VNLLog(VNL_LOG_ERR, __func__, "Unsupported network ID version: %u", id->version);
      return FALSE;
   }
   if (id->kind != VNL_NETID_KIND_VNET) {
      VNLLog(VNL_LOG_ERR, __func__, "Non vnet network not supported");
      return FALSE;
   }
   if (id->vnet < -1 || id->vnet > 255) {
      VNLLog(VNL_LOG_ERR, __func__, "Invalid vnet number: %d", id->vnet);
      return FALSE;
   }
   return TRUE;
}

/*
 * Dotted quads: exactly four parts of one to three decimal digits, each at most 255, and
 * nothing else. Stricter than a scanf pattern (no blanks or signs inside the parts), since
 * the texts end up in configuration files of other programs.
 */
Bool
VNLIPStr2Int(const char *text, uint32 *out)
{
   if (text == NULL) {
      return FALSE;
   }
   uint32 part[4];
   const char *p = text;
   for (int i = 0; i < 4; i++) {
      int digits = 0;
      uint32 v = 0;
      // The loop takes up to four digits so that an overlong part such as "1234" is seen as four
      // digits and refused below, while v can't grow past 9999. Leading zeros stay decimal: "010"
      // is 10.
      while (*p >= '0' && *p <= '9' && digits < 4) {
         v = v * 10 + (uint32)(*p - '0');
         p++;
         digits++;
      }
      if (digits == 0 || digits > 3 || (i < 3 && *p != '.') || (i == 3 && *p != '\0')) {
         VNLLog(VNL_LOG_ERR, __func__, "sscanf failed");
         return FALSE;
      }
      part[i] = v;
      if (i < 3) {
         p++;
      }
   }
   // Three digits can still exceed a byte: "256" passes the digit count and is stopped here,
   // before the shifts would let it spill into the neighbouring part.
   if (part[0] > 255 || part[1] > 255 || part[2] > 255 || part[3] > 255) {
      VNLLog(VNL_LOG_ERR, __func__, "Invalid values: %u, %u, %u, %u", part[0], part[1],
             part[2], part[3]);
      return FALSE;
   }
   if (out != NULL) {
      *out = part[0] << 24 | part[1] << 16 | part[2] << 8 | part[3];
   }
   return TRUE;
}

Bool
VNLIPInt2Str(uint32 ip, char buf[16])
{
   snprintf(buf, 16, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xff, (ip >> 8) & 0xff, ip & 0xff);
   return TRUE;
}

Bool
VNLIsValidIPAddress(const char *text)
{
   return VNLIPStr2Int(text, NULL);
}

Bool
VNLIsValidSubnetMask(const char *text)
{
   uint32 m;
   if (!VNLIPStr2Int(text, &m)) {
      VNLLog(VNL_LOG_ERR, __func__, "Could not convert mask to integer: %s", text ? text : "null");
      return FALSE;
   }
   if (m == 0 || m > 0xFFFFFFF8u) {
      VNLLog(VNL_LOG_ERR, __func__, "The subnet is too small, we need at least 8 hosts");
      return FALSE;
   }
   while ((m & 1) == 0) {
      m >>= 1;
   }
   if ((m & (m + 1)) != 0) {
      VNLLog(VNL_LOG_ERR, __func__, "Mask is not a contiguous string of 1s: %x", m);
      return FALSE;
   }
   return TRUE;
}

// Returns FALSE both for an address outside the subnet and when the subnet, the mask or the
// address can't be obtained or parsed, so callers can't tell these cases apart from the result.
Bool
VNLIPBelongsToSubnet(int vnet, const char *addr)
{
   char sub[16], mask[16];
   uint32 s, m, a;
   if (!VNLGetVnetHostOnlySubnet(vnet, sub, sizeof sub) ||
       !VNLGetVnetHostOnlyNetmask(vnet, mask, sizeof mask)) {
      VNLLog(VNL_LOG_ERR, __func__, "Getting subnet address failed");
      return FALSE;
   }
   if (!VNLIPStr2Int(sub, &s) || !VNLIPStr2Int(mask, &m) || !VNLIPStr2Int(addr, &a)) {
      return FALSE;
   }
   return (a & m) == s;
}

// Gives -1 for anything but a hexadecimal digit, the string terminator included. The MAC parser
// relies on that to stop at the end of its text.
static int
HexVal(char c)
{
   if (c >= '0' && c <= '9') return c - '0';
   if (c >= 'a' && c <= 'f') return c - 'a' + 10;
   if (c >= 'A' && c <= 'F') return c - 'A' + 10;
   return -1;
}

/* Six groups of one or two hexadecimal digits joined by colons, nothing else. */
Bool
VNLMACStandardizeFormat(const char *text, char out[18])
{
   // Rewrites a MAC text as upper-case, two-digit groups, so "0:c:29:A:b:ff" becomes
   // "00:0C:29:0A:0B:FF". The buffer needs 18 bytes, 17 characters and the terminator, and is
   // written only on success.
   unsigned b[6];
   int n = 0;
   const char *p = text;
   if (p == NULL) {
      return FALSE;
   }
   for (; n < 6; n++) {
      int h1 = HexVal(p[0]);
      if (h1 < 0) {
         break;
      }
      // Looking at p[1] stays inside the text: p[0] was a digit, so p[1] is at worst the
      // terminator, which HexVal turns into -1.
      int h2 = HexVal(p[1]);
      if (h2 >= 0) {
         b[n] = (unsigned)(h1 * 16 + h2);
         p += 2;
      } else {
         b[n] = (unsigned)h1;
         p += 1;
      }
      if (n < 5) {
         if (*p != ':') {
            // The group just read is counted before leaving, so n holds the number of groups
            // found. "0:1:2" stops here with n = 3, which is the figure logged below.
            n++;
            break;
         }
         p++;
      }
   }
   if (n != 6 || *p != '\0') {
      VNLLog(VNL_LOG_ERR, __func__, "sscanf failed, scanned %d elements", n);
      return FALSE;
   }
   snprintf(out, 18, "%.2X:%.2X:%.2X:%.2X:%.2X:%.2X", b[0], b[1], b[2], b[3], b[4], b[5]);
   return TRUE;
}

Bool
VNLIsValidMACAddress(const char *text)
{
   char scratch[18];
   return VNLMACStandardizeFormat(text, scratch);
}

void
VNLFreeHostAdapList(VNL_HostAdapter *list)
{
   while (list != NULL) {
      // The successor is read before the node is freed, since the link lives inside the node. An
      // empty list is fine.
      VNL_HostAdapter *n = list->next;
      free(list);
      list = n;
   }
}

// Asks the kernel for the name of the driver behind an adapter. Failures are only logged: the
// adapter stays in the list, with the driver text left empty by the calloc in VNLWalkLinkDump.
static void
QueryDriver(VNL_HostAdapter *a)
{
   int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
   if (s < 0) {
      VNLLog(VNL_LOG_ERR, __func__,
             "Error opening socket for querying driver name for adapter: %s, error: %s",
             a->name, strerror(errno));
      return;
   }
   struct ethtool_drvinfo info;
   struct ifreq ifr;
   memset(&info, 0, sizeof info);
   memset(&ifr, 0, sizeof ifr);
   info.cmd = ETHTOOL_GDRVINFO;
   snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%.15s", a->name);
   // The kernel writes its answer into info through this pointer, so info has to outlive the ioctl
   // call.
   ifr.ifr_data = (char *)&info;
   if (ioctl(s, SIOCETHTOOL, &ifr) < 0) {
      VNLLog(VNL_LOG_ERR, __func__,
             "Ioctl on socket for querying driver name for adapter: %s failed, error: %s",
             a->name, strerror(errno));
   } else {
      // The precision stops the read at the end of info.driver even if no terminator is found
      // there.
      snprintf(a->driver, sizeof a->driver, "%.*s", (int)sizeof info.driver, info.driver);
   }
   close(s);
}

/*
 * Walks one batch of netlink messages of a link dump. Returns -1 on an error message,
 * else the number of adapters appended; *done is set by the done message.
 */
int
VNLWalkLinkDump(const void *data, size_t len, uint32 seq, uint32 pid,
                VNL_HostAdapter **head, VNL_HostAdapter **tail, uint32 *count,
                Bool queryDriver, Bool *done)
{
   // Appends to the list the caller carries from batch to batch through head, tail and count, so a
   // dump split over several datagrams ends up as one list in kernel order.
   const char *base = (const char *)data;
   size_t off = 0;
   int added = 0;
   // off never passes len, because next is capped at len below; otherwise this unsigned
   // subtraction would wrap and the walk would run past the buffer.
   while (len - off >= sizeof(struct nlmsghdr)) {
      struct nlmsghdr h;
      // Headers are copied out rather than read through a cast pointer, so data needs no
      // particular alignment.
      memcpy(&h, base + off, sizeof h);
      if (h.nlmsg_len < sizeof h || h.nlmsg_len > len - off) {
         break;
      }
      const char *msg = base + off;
      // Messages start on 4-byte boundaries, but the last one may come without padding. With a
      // length of 30 in a 30-byte batch the aligned offset would be 32, so it is set back to 30
      // and the loop ends.
      size_t next = off + NLMSG_ALIGN(h.nlmsg_len);
      if (next > len || next <= off) {
         next = len;
      }
      if (h.nlmsg_pid != pid && h.nlmsg_seq != seq) {
         VNLLog(VNL_LOG_INFO2, __func__,
                "PID or Seq does not match: Req-pid = %u, Resp-pid = %u, Req-seq = %u, "
                "Resp-seq = %u", pid, h.nlmsg_pid, seq, h.nlmsg_seq);
         off = next;
         continue;
      }
      if (h.nlmsg_type == NLMSG_ERROR) {
         return -1;
      }
      if (h.nlmsg_type == NLMSG_DONE) {
         VNLLog(VNL_LOG_INFO2, __func__, "Processed all adapters");
         *done = TRUE;
         return added;
      }
      // The length test guards the copy of the ifinfomsg that follows: a shorter message would be
      // read beyond its own end.
      if (h.nlmsg_type != RTM_NEWLINK ||
          h.nlmsg_len < NLMSG_LENGTH(sizeof(struct ifinfomsg))) {
         off = next;
         continue;
      }
      struct ifinfomsg ifi;
      memcpy(&ifi, msg + NLMSG_HDRLEN, sizeof ifi);
      // Keeps only links of Ethernet type; the loopback device, for one, has another type and is
      // left out.
      if (ifi.ifi_type != ARPHRD_ETHER) {
         VNLLog(VNL_LOG_INFO2, __func__, "Skipping non-ethernet interface: ifi_type: %u",
                ifi.ifi_type);
         off = next;
         continue;
      }
      size_t aoff = NLMSG_LENGTH(sizeof(struct ifinfomsg));
      aoff = NLMSG_ALIGN(aoff);
      std::string name;
      bool haveName = false;
      while (aoff + sizeof(struct rtattr) <= h.nlmsg_len) {
         struct rtattr ra;
         memcpy(&ra, msg + aoff, sizeof ra);
         // rta_len counts the attribute's own 4-byte header, so a smaller value is malformed. A
         // zero would also keep aoff in place and loop forever.
         if (ra.rta_len < sizeof ra || ra.rta_len > h.nlmsg_len - aoff) {
            break;
         }
         if (ra.rta_type == IFLA_IFNAME) {
            const char *v = msg + aoff + RTA_LENGTH(0);
            size_t vl = ra.rta_len - RTA_LENGTH(0);
            // The payload normally includes the terminator, which must not become part of the
            // name. For "eth0" rta_len is 9, vl is 5 and strnlen gives 4; the next attribute then
            // starts 12 bytes on.
            name.assign(v, strnlen(v, vl));
            haveName = true;
         }
         aoff += RTA_ALIGN(ra.rta_len);
      }
      if (!haveName) {
         VNLLog(VNL_LOG_ERR, __func__, "Skipping adapter without name");
      } else if (name.size() >= IFNAMSIZ) {
         VNLLog(VNL_LOG_ERR, __func__, "Interface name %s is longer than allowed %u characters",
                name.c_str(), (unsigned)IFNAMSIZ);
      } else {
         // Zeroed memory matters here: next is already NULL for the new tail, and driver stays an
         // empty text if it isn't queried. Ownership passes to the list, to be released by
         // VNLFreeHostAdapList.
         VNL_HostAdapter *a = (VNL_HostAdapter *)calloc(1, sizeof *a);
         if (a == NULL) {
            VNLLog(VNL_LOG_ERR, __func__, "Memory allocation error");
         } else {
            a->version = 1;
            a->state = (ifi.ifi_flags & IFF_RUNNING) ? VNL_ADAPTER_RUNNING : VNL_ADAPTER_STOPPED;
            memcpy(a->name, name.c_str(), name.size() + 1);
            memcpy(a->adapterName, name.c_str(), name.size() + 1);
            if (queryDriver) {
               QueryDriver(a);
            }
            if (*tail) {
               (*tail)->next = a;
            } else {
               *head = a;
            }
            *tail = a;
            (*count)++;
            added++;
         }
      }
      off = next;
   }
   return added;
}

// Requests a dump of all links over a netlink socket and has VNLWalkLinkDump turn each datagram
// into adapters. *list is set only once reading has ended, so it is NULL after a FALSE return;
// otherwise the caller frees it with VNLFreeHostAdapList.
Bool
VNLCreateHostAdapList(uint32 *count, VNL_HostAdapter **list)
{
   static const char *F = "VNLCreateHostAdapList";
   *count = 0;
   *list = NULL;
   int s = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
   if (s < 0) {
      VNLLog(VNL_LOG_ERR, F, "Failure in creating netlink socket, error: %s", strerror(errno));
      return FALSE;
   }
   struct {
      struct nlmsghdr h;
      struct ifinfomsg i;
   } req;
   memset(&req, 0, sizeof req);
   req.h.nlmsg_len = sizeof req;
   req.h.nlmsg_type = RTM_GETLINK;
   req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
   // Must equal the sequence number handed to VNLWalkLinkDump below, which compares it with the
   // one in each reply.
   req.h.nlmsg_seq = 1;
   if (send(s, &req, sizeof req, 0) < 0) {
      VNLLog(VNL_LOG_ERR, F, "Failure in sending request message on netlink socket: %s",
             strerror(errno));
      close(s);
      return FALSE;
   }
   VNL_HostAdapter *head = NULL, *tail = NULL;
   std::vector<char> buf(1000);
   // Set by the walker on the closing message of the dump; the cap on rounds ends the loop should
   // that message not come.
   Bool done = FALSE;
   /* A dump arrives in several datagrams; each is peeked until the buffer holds it whole. */
   for (int round = 0; !done && round < 100000; round++) {
      ssize_t n;
      for (;;) {
         // MSG_TRUNC makes recv report the datagram's full length even when the buffer is too
         // small, and MSG_PEEK leaves it queued. A 3200-byte datagram meeting the 1000-byte buffer
         // grows it to 4200, is peeked again, and is then consumed by the plain recv below.
         n = recv(s, buf.data(), buf.size(), MSG_PEEK | MSG_TRUNC);
         if (n < 0 && errno == EINTR) {
            continue;
         }
         if (n >= 0 && (size_t)n >= buf.size()) {
            VNLLog(VNL_LOG_INFO2, F, "Increasing buffer size to read");
            buf.resize((size_t)n + 1000);
            continue;
         }
         break;
      }
      if (n < 0) {
         VNLLog(VNL_LOG_ERR, F, "Failed while reading data from netlink socket:  %s",
                strerror(errno));
         VNLFreeHostAdapList(head);
         close(s);
         return FALSE;
      }
      n = recv(s, buf.data(), buf.size(), 0);
      if (n <= 0) {
         VNLLog(VNL_LOG_INFO2, F, "No data to read from netlink socket");
         break;
      }
      if (VNLWalkLinkDump(buf.data(), (size_t)n, 1, 0, &head, &tail, count, TRUE, &done) < 0) {
         break;
      }
   }
   close(s);
   *list = head;
   return TRUE;
}

/* ---- files ---- */

static std::string
ConfigDir()
{
   // A CONFIGDIR answer in the loaded network configuration takes precedence over the default
   // directory. VNLRootPath hands back memory that the caller must free, hence the copy into a
   // string first.
   const char *v;
   if (VNLNetCfgLoaded() && VNLNetCfgGetAnswerString(NULL, "CONFIGDIR", &v)) {
      return v;
   }
   char *p = VNLRootPath("/etc/zorvik");
   std::string s = p;
   free(p);
   return s;
}

// Maps a type to its path: 0 to 2 are a network's directories, 4 to 9 the files inside them, 10
// the shared config file, for which vnet is ignored, and 11 the device node. With /etc/zorvik as
// configuration directory, vnet 8 and type 4 give /etc/zorvik/lanx8/dhcpd/dhcpd.conf. Numbers
// without a case, such as 3, return FALSE.
Bool
VNLGetFileName(int vnet, uint32 type, char *buf, size_t size)
{
   std::string c = ConfigDir();
   int n;
   switch (type) {
   case 0: n = snprintf(buf, size, "%s/lanx%d", c.c_str(), vnet); break;
   case 1: n = snprintf(buf, size, "%s/lanx%d/dhcpd", c.c_str(), vnet); break;
   case 2: n = snprintf(buf, size, "%s/lanx%d/nat", c.c_str(), vnet); break;
   case 4: n = snprintf(buf, size, "%s/lanx%d/dhcpd/dhcpd.conf", c.c_str(), vnet); break;
   case 5: n = snprintf(buf, size, "%s/lanx%d/dhcpd/dhcpd.conf.bak", c.c_str(), vnet); break;
   case 6: n = snprintf(buf, size, "%s/lanx%d/dhcpd/dhcpd.leases", c.c_str(), vnet); break;
   case 7: n = snprintf(buf, size, "%s/lanx%d/dhcpd/dhcpd.leases~", c.c_str(), vnet); break;
   case 8: n = snprintf(buf, size, "%s/lanx%d/nat/nat.conf", c.c_str(), vnet); break;
   case 9: n = snprintf(buf, size, "%s/lanx%d/nat/nat.conf.bak", c.c_str(), vnet); break;
   case 10: n = snprintf(buf, size, "%s/config", c.c_str()); break;
   case 11: {
      char dev[16];
      if (!VNLFormatVnetName(vnet, dev, sizeof dev)) {
         return FALSE;
      }
      char *d = VNLRootPath("/dev");
      n = snprintf(buf, size, "%s/%s", d, dev);
      free(d);
      break;
   }
   default: return FALSE;
   }
   // snprintf returns the length the full text would have had, so n >= size means the path was
   // cut. It is refused because a shortened path could name some other file.
   if (n < 0 || (size_t)n >= size) {
      VNLLog(VNL_LOG_ERR, __func__,
             "Error formatting the file name for file type: %ufrom cD: %s, vnet: %d", type,
             c.c_str(), vnet);
      return FALSE;
   }
   return TRUE;
}

// Resolves the path for the file functions below. A custom name is required with VNL_FILE_CUSTOM
// and must be NULL with every other type. f is the calling function's name, so log lines point at
// the public entry.
static Bool
PathFor(int vnet, uint32 type, const char *custom, char *buf, size_t size, const char *f)
{
   if (type == VNL_FILE_CUSTOM) {
      // At most 255 characters are accepted, which fits the 1024-byte buffers of the callers, so
      // the copy below isn't cut.
      if (custom == NULL || strlen(custom) >= 256) {
         VNLLog(VNL_LOG_ERR, f, "Custom file name %s is longer than allowed %zu characters",
                custom ? custom : "null", (size_t)256);
         return FALSE;
      }
      snprintf(buf, size, "%s", custom);
      return TRUE;
   }
   if (custom != NULL) {
      VNLLog(VNL_LOG_ERR, f, "Invalid arguments");
      return FALSE;
   }
   if (!VNLGetFileName(vnet, type, buf, size)) {
      VNLLog(VNL_LOG_ERR, f, "Cannot construct file name");
      return FALSE;
   }
   return TRUE;
}

Bool
VNLFileExists(int vnet, uint32 type, const char *custom)
{
   static const char *F = "VNLFileExists";
   char path[1024];
   if (type == VNL_FILE_HOST_CONFIG || type > VNL_FILE_DEVICE ||
       !PathFor(vnet, type, custom, path, sizeof path, F)) {
      return FALSE;
   }
   struct stat st;
   // lstat judges the name itself, not what a link points to, so a symbolic link standing in for a
   // directory or configuration file fails the kind check below.
   if (lstat(path, &st) != 0) {
      VNLLog(VNL_LOG_INFO2, F, "Cannot check for file or directory: %s , error: %s", path,
             strerror(errno));
      return FALSE;
   }
   VNLLog(VNL_LOG_INFO2, F, "File/Directory/Device: %s exists", path);
   bool ok;
   if (type <= 2) {
      ok = S_ISDIR(st.st_mode);
   } else if (type >= 4 && type <= 9) {
      ok = S_ISREG(st.st_mode);
   } else if (type == VNL_FILE_DEVICE) {
      ok = S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode);
   } else {
      ok = true;
   }
   if (!ok) {
      VNLLog(VNL_LOG_ERR, F,
             "File/Directory/device of type: %u and name: %s is found but is not of valid type",
             type, path);
   }
   return ok;
}

// Creates the object and records it in the file creation database, where VNLRemoveFile later drops
// the record. Something of the right kind already in place counts as success and is recorded too,
// with its contents untouched.
Bool
VNLCreateFile(int vnet, uint32 type, const char *custom)
{
   static const char *F = "VNLCreateFile";
   char path[1024];
   if (type == VNL_FILE_HOST_CONFIG || type > VNL_FILE_DEVICE) {
      return FALSE;
   }
   if (!PathFor(vnet, type, custom, path, sizeof path, F)) {
      return FALSE;
   }
   // With the mask cleared, the modes given below take effect exactly as written. The mask belongs
   // to the whole process, so every return from here on must put the old one back.
   mode_t old = umask(0);
   Bool ok = FALSE;
   if (type <= 2) {
      struct stat st;
      if (mkdir(path, 0755) == 0 ||
          (errno == EEXIST && lstat(path, &st) == 0 && S_ISDIR(st.st_mode))) {
         VNLLog(VNL_LOG_INFO2, F, "Directory: %s created", path);
         ok = VNLFileCreationDBAddDir(path);
      } else {
         VNLLog(VNL_LOG_ERR, F, "Cannot create Directory: %s because of: %s", path,
                errno == EEXIST ? "not a directory" : strerror(errno));
         umask(old);
         return FALSE;  /* never remove what was there before */
      }
   } else if (type == VNL_FILE_DEVICE) {
      struct stat st;
      // The network number serves as the minor number, so each vnet has its own node under the
      // shared major.
      if (mknod(path, S_IFCHR | 0600, makedev(VNL_LANX_MAJOR, (unsigned)vnet)) == 0 ||
          (errno == EEXIST && lstat(path, &st) == 0 && S_ISCHR(st.st_mode))) {
         ok = VNLFileCreationDBAddFile(path, NULL);
      } else {
         VNLLog(VNL_LOG_ERR, F, "Creating lanx device failed, error: %s", strerror(errno));
         umask(old);
         return FALSE;
      }
   } else {
      /* Never through a link planted in the file's place. */
      int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      // O_EXCL reports EEXIST for whatever holds the name, links included, so lstat has to
      // separate a regular file, which is accepted, from everything else.
      if (fd < 0 && errno == EEXIST) {
         struct stat st;
         if (lstat(path, &st) == 0 && S_ISREG(st.st_mode)) {
            VNLLog(VNL_LOG_WRN, F, "File: %s already exists", path);
            umask(old);
            return VNLFileCreationDBAddFile(path, NULL);
         }
         VNLLog(VNL_LOG_ERR, F, "Cannot create File: %s because of: %s", path,
                "it exists and is not a regular file");
         umask(old);
         return FALSE;
      }
      if (fd < 0) {
         VNLLog(VNL_LOG_ERR, F, "Cannot create File: %s because of: %s", path, strerror(errno));
         umask(old);
         return FALSE;
      }
      struct stat st;
      char ino[32];
      const char *inoText = NULL;
      // The inode number comes from the open descriptor, so it belongs to the file just created
      // even if the path is replaced meanwhile. Without it the record is made with NULL, as for a
      // file that was already there.
      if (fstat(fd, &st) == 0) {
         snprintf(ino, sizeof ino, "%llu", (unsigned long long)st.st_ino);
         inoText = ino;
      }
      close(fd);
      VNLLog(VNL_LOG_INFO2, F, "File: %s created", path);
      ok = VNLFileCreationDBAddFile(path, inoText);
      if (!ok) {
         VNLLog(VNL_LOG_ERR, F, "Error adding configuration record for creation of file: %s",
                path);
         // Undoes the creation so that no unrecorded file is left behind. Only a file made by this
         // call gets here, as an existing one has returned above.
         unlink(path);
      }
   }
   umask(old);
   return ok;
}

Bool
VNLCopyFile(const char *src, const char *dst)
{
   static const char *F = "VNLCopyFile";
   if (src == NULL || dst == NULL) {
      VNLLog(VNL_LOG_ERR, F, "Invalid arguments");
      return FALSE;
   }
   // Creating the target this way records it in the database and limits its name to 255
   // characters. The -1 is a filler: custom names don't use the vnet number.
   if (!VNLCreateFile(-1, VNL_FILE_CUSTOM, dst)) {
      return FALSE;
   }
   int in = open(src, O_RDONLY | O_CLOEXEC);
   if (in < 0) {
      VNLLog(VNL_LOG_ERR, F, "Could not open source file: %s, error: %s", src, strerror(errno));
      return FALSE;
   }
   // The target may have existed before with longer contents, so O_TRUNC keeps its old tail from
   // surviving behind the copy.
   int out = open(dst, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
   if (out < 0) {
      VNLLog(VNL_LOG_ERR, F, "Could not open destination file: %s, error: %s", dst,
             strerror(errno));
      close(in);
      return FALSE;
   }
   Bool ok = TRUE;
   char buf[1024];
   for (;;) {
      ssize_t n = read(in, buf, sizeof buf);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n < 0) {
         VNLLog(VNL_LOG_ERR, F, "Reading from source file: %s failed, error: %s", src,
                strerror(errno));
         ok = FALSE;
         break;
      }
      if (n == 0) {
         VNLLog(VNL_LOG_INFO2, F, "Finished reading from source file: %s", src);
         break;
      }
      if (write(out, buf, (size_t)n) != n) {
         VNLLog(VNL_LOG_ERR, F, "Writing to destination file: %s failed, error: %s", dst,
                strerror(errno));
         ok = FALSE;
         break;
      }
   }
   close(in);
   close(out);
   return ok;
}

// An object that is already gone isn't an error: its database record is still dropped. Any other
// failure returns before the database is touched, so the record stays as long as the object does.
Bool
VNLRemoveFile(int vnet, uint32 type, const char *custom)
{
   static const char *F = "VNLRemoveFile";
   char path[1024];
   if (type == VNL_FILE_HOST_CONFIG || type > VNL_FILE_DEVICE ||
       !PathFor(vnet, type, custom, path, sizeof path, F)) {
      return FALSE;
   }
   if (type <= 2) {
      // rmdir takes only empty directories, so the order counts: the files in dhcpd and nat go
      // first, then those two directories, then the network's own.
      if (rmdir(path) != 0) {
         if (errno == ENOENT) {
            VNLLog(VNL_LOG_WRN, F, "Directory %s does not exist", path);
         } else {
            VNLLog(VNL_LOG_ERR, F, "Cannot delete Directory: %s because of: %s", path,
                   strerror(errno));
            return FALSE;
         }
      } else {
         VNLLog(VNL_LOG_INFO2, F, "Directory: %s deleted", path);
      }
      return VNLFileCreationDBRemoveDir(path);
   }
   if (unlink(path) != 0) {
      if (errno == ENOENT) {
         VNLLog(VNL_LOG_ERR, F, "File %s does not exist", path);
      } else {
         VNLLog(VNL_LOG_ERR, F, "Cannot delete File: %s because of: %s", path, strerror(errno));
         return FALSE;
      }
   } else {
      VNLLog(VNL_LOG_INFO2, F, "File: %s deleted", path);
   }
   return VNLFileCreationDBRemoveFile(path);
}

// Writes to a temporary file and renames it over the target, so a reader opening path finds either
// the old contents or the complete new ones. The file creation database isn't involved.
Bool
VNLWriteFileAtomic(const char *path, const char *data, size_t len)
{
   static const char *F = "VNLWriteFileAtomic";
   struct stat st;
   if (lstat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
      VNLLog(VNL_LOG_ERR, F, "Refusing to write %s: not a regular file", path);
      return FALSE;
   }
   // The temporary file sits beside the target because rename can't cross file systems.
   std::string tmp = std::string(path) + ".XXXXXX";
   // mkstemp replaces the X characters in place, so it needs a writable, terminated copy of the
   // name.
   std::vector<char> t(tmp.begin(), tmp.end());
   t.push_back('\0');
   int fd = mkstemp(t.data());
   if (fd < 0) {
      VNLLog(VNL_LOG_ERR, F, "Cannot create temporary file for %s, error: %s", path,
             strerror(errno));
      return FALSE;
   }
   // mkstemp creates the file with mode 0600; without this, other users' programs could not read
   // the result.
   Bool ok = fchmod(fd, 0644) == 0;
   size_t done = 0;
   while (ok && done < len) {
      ssize_t n = write(fd, data + done, len - done);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         ok = FALSE;
         break;
      }
      // A write may take only part of the data, so the next one continues from here. With len 0
      // the loop is skipped and the target becomes an empty file.
      done += (size_t)n;
   }
   // Some write errors surface only at close, so it is checked before the rename makes the new
   // file visible.
   if (close(fd) != 0) {
      ok = FALSE;
   }
   if (ok && rename(t.data(), path) != 0) {
      ok = FALSE;
   }
   if (!ok) {
      VNLLog(VNL_LOG_ERR, F, "Writing %s failed, error: %s", path, strerror(errno));
      // Drops the temporary file; path itself still has its earlier contents, if there were any.
      unlink(t.data());
   }
   return ok;
}

} // extern "C"
