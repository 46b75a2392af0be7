/*
 * Host facts for the UUID module. Privileged opens and canonical paths forward to the
 * file and utility modules; the machine identifier, SHA-1 and kernel random bytes are
 * small private versions kept here until their owners' functions are part of the
 * library.
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <net/if.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <mutex>

#include "fileIO.h"
#include "util.h"
#include "uuidHost.h"
#include "vm_assert.h"

extern "C" {

int
UUIDPrivilegedOpen(const char *path, int flags)
{
   return FileIO_PrivilegedPosixOpen(path, flags);
}


static uint32
UUIDHostNameHash(void)
{
   struct utsname u;
   if (uname(&u) != 0 || u.nodename[0] == '\0') {
      return 0;
   }
   const char *name = u.nodename;
   struct hostent he;
   struct hostent *res = NULL;
   char work[1024];
   int herr;
   if (gethostbyname_r(u.nodename, &he, work, sizeof work, &res, &herr) == 0 &&
       res != NULL && res->h_name != NULL && res->h_name[0] != '\0') {
      name = res->h_name;
   }
   uint32 h = 5381;
   for (const unsigned char *p = (const unsigned char *)name; *p != '\0'; p++) {
      h = h * 33 + *p;
   }
   return h;
}


static uint64
UUIDHardwareId(void)
{
   for (unsigned n = 0; n < 8; n++) {
      int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (s < 0) {
         return 0;
      }
      struct ifreq ifr;
      memset(&ifr, 0, sizeof ifr);
      snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "eth%u", n);
      int rc = ioctl(s, SIOCGIFHWADDR, &ifr);
      int err = errno;
      close(s);
      if (rc == 0) {
         uint64 id = 0;
         for (int i = 0; i < 6; i++) {
            id |= (uint64)(uint8)ifr.ifr_hwaddr.sa_data[i] << (8 * i);
         }
         return id;
      }
      if (err != ENODEV) {
         return 0;
      }
   }
   return 0;
}


void
UUIDMachineID(uint32 *hostNameHash, uint64 *hardwareId)
{
   static std::once_flag once;
   static uint32 hash;
   static uint64 hw;

   std::call_once(once, [] {
      hash = UUIDHostNameHash();
      hw = UUIDHardwareId();
   });
   *hostNameHash = hash;
   *hardwareId = hw;
}


static inline uint32
Rol(uint32 v, int n)
{
   return (v << n) | (v >> (32 - n));
}


static void
Sha1Block(uint32 h[5], const uint8 *p)
{
   uint32 w[80];
   for (int i = 0; i < 16; i++) {
      w[i] = (uint32)p[4 * i] << 24 | (uint32)p[4 * i + 1] << 16 |
             (uint32)p[4 * i + 2] << 8 | p[4 * i + 3];
   }
   for (int i = 16; i < 80; i++) {
      w[i] = Rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
   }
   uint32 a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
   for (int i = 0; i < 80; i++) {
      uint32 f, k;
      if (i < 20) {
         f = (b & c) | (~b & d);
         k = 0x5A827999;
      } else if (i < 40) {
         f = b ^ c ^ d;
         k = 0x6ED9EBA1;
      } else if (i < 60) {
         f = (b & c) | (b & d) | (c & d);
         k = 0x8F1BBCDC;
      } else {
         f = b ^ c ^ d;
         k = 0xCA62C1D6;
      }
      uint32 t = Rol(a, 5) + f + e + k + w[i];
      e = d;
      d = c;
      c = Rol(b, 30);
      b = a;
      a = t;
   }
   h[0] += a;
   h[1] += b;
   h[2] += c;
   h[3] += d;
   h[4] += e;
}


void
UUIDSha1(const uint8 *data, size_t size, uint8 digest[20])
{
   uint32 h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
   size_t off = 0;

   for (; off + 64 <= size; off += 64) {
      Sha1Block(h, data + off);
   }
   uint8 tail[128] = {0};
   size_t rest = size - off;
   if (rest > 0) {
      memcpy(tail, data + off, rest);
   }
   tail[rest] = 0x80;
   size_t tailLen = rest + 1 + 8 <= 64 ? 64 : 128;
   uint64 bits = (uint64)size * 8;
   for (int i = 0; i < 8; i++) {
      tail[tailLen - 1 - i] = (uint8)(bits >> (8 * i));
   }
   Sha1Block(h, tail);
   if (tailLen == 128) {
      Sha1Block(h, tail + 64);
   }
   for (int i = 0; i < 5; i++) {
      digest[4 * i] = (uint8)(h[i] >> 24);
      digest[4 * i + 1] = (uint8)(h[i] >> 16);
      digest[4 * i + 2] = (uint8)(h[i] >> 8);
      digest[4 * i + 3] = (uint8)h[i];
   }
}


Bool
UUIDRandomBytes(uint8 *buf, size_t size)
{
   int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      return FALSE;
   }
   size_t got = 0;
   while (got < size) {
      ssize_t n = read(fd, buf + got, size - got);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         close(fd);
         return FALSE;
      }
      got += (size_t)n;
   }
   return close(fd) == 0;
}


char *
UUIDCanonicalPath(const char *path)
{
   return Util_GetCanonicalPath(path);
}

} // extern "C"
