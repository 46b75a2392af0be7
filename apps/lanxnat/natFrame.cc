/*
 * Frames from and to the device: the source and destination MAC filters, the four link
 * framings, and Ethernet output.
 */
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "natd.h"

#define NAT_FRAME_MAX 32768
/* A guest's TCP segment taken whole through the device header: a link header and the
 * largest IP datagram. */
#define NAT_SEGMENT_MAX (14 + 65535)
#define NAT_FRAME_BURST 32
#define NAT_FRAME_BATCH 8
#define NAT_FRAME_SLOT (NAT_SEGMENT_MAX + 64)   /* the largest frame and device header */

namespace {

const uint8_t staticOui[3] = LANX_OUI_STATIC_INIT;
const uint8_t generatedOui[3] = LANX_OUI_GENERATED_INIT;
const uint8_t bcastMac[6] = { 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF };

enum Framing { FRAMING_ETHER2 = 1, FRAMING_RAW8023, FRAMING_SNAP, FRAMING_8022 };

bool
SourceAccepted(const uint8_t *src)
{
   if (NatIsGroupMac(src) || memcmp(src, natG.hostMac, 6) == 0) {
      return false;
   }
   if (memcmp(src, staticOui, 3) == 0 && src[3] == LANX_OUI_HOST_BYTE3 &&
       src[4] == LANX_OUI_HOST_BYTE4) {
      return false;   /* the host's own adapters */
   }
   return natG.allowAnyOUI || memcmp(src, staticOui, 3) == 0 ||
          memcmp(src, generatedOui, 3) == 0;
}

} // namespace

namespace {

/* What a device header asks of a frame once it is copied. */
struct FrameCsum {
   unsigned start = 0, offset = 0;   /* start 0: nothing to complete */
};

void
CompleteCsum(uint8_t *start, uint8_t *field, const uint8_t *end)
{
   /* The sender left the sum of the pseudo header in the field; the rest is the sum of
    * what follows it. A UDP checksum that comes to 0 is sent as all ones. */
   uint16_t v = NatCsumFold(NatCsumPartial(start, (size_t)(end - start), 0));
   if (v == 0 && field - start == 6) {
      v = 0xFFFF;
   }
   NatPut16(field, v);
}

/* A frame in a buffer of its own (data at its first byte); the buffer is consumed. */
void
ProcessSkb(SkBuff *skb, const FrameCsum &csum)
{
   uint8_t *p = skb->data;
   size_t len = skb->len;
   skb->mac = p;
   if (csum.start != 0) {
      skb->csumDone = p + csum.start + csum.offset;
      skb->csumStart = p + csum.start;
      /* A TCP segment for the daemon's own endpoint needs no checksum (it came from the
       * device, not the wire): it is completed only if it goes on to another guest. What
       * else has one gets it now, over the IP datagram (not a frame's padding): a UDP
       * checksum is quoted back in ICMP errors as the guest's own. */
      bool ip = len >= 14 + 20 && NatGet16(p + 12) == 0x0800 && (p[14] >> 4) == 4;
      if (!(ip && p[14 + 9] == 6 && csum.offset == 16)) {
         size_t end = len;
         if (ip && 14u + NatGet16(p + 16) < end && 14u + NatGet16(p + 16) >= csum.start + csum.offset + 2u) {
            end = 14u + NatGet16(p + 16);
         }
         CompleteCsum(skb->csumStart, skb->csumDone, p + end);
         skb->csumStart = nullptr;
      }
   }

   if (!SourceAccepted(p + 6)) {
      SkBuff_Free(skb);
      return;
   }
   if (NatIsGroupMac(p)) {
      skb->pktType = memcmp(p, bcastMac, 6) == 0 ? 1 : 2;
   } else {
      skb->pktType = memcmp(p, natG.mac, 6) == 0 ? 0 : 3;
   }

   /* The length field decides how many payload bytes may be looked at. */
   uint16_t field = NatGet16(p + 12);
   uint16_t proto = 0;
   unsigned strip;
   if (field > 1532) {
      skb->framing = FRAMING_ETHER2;
      proto = field;
      strip = 14;
   } else if (len >= 16 && p[14] == 0xFF && p[15] == 0xFF) {
      skb->framing = FRAMING_RAW8023;
      proto = 0x8137;
      strip = 14;
   } else if (len >= 17 && p[14] == 0xAA && p[15] == 0xAA && p[16] == 0x03) {
      skb->framing = FRAMING_SNAP;
      strip = 22;
      if (len >= 22 && p[17] == 0 && p[18] == 0 && p[19] == 0) {
         proto = NatGet16(p + 20);
      }
   } else {
      skb->framing = FRAMING_8022;
      strip = len >= 17 && p[16] == 0x03 ? 17 : 18;
      if (len >= 17 && p[14] == 0xE0 && p[15] == 0xE0 && p[16] == 0x03) {
         proto = 0x8137;
      } else if (len >= 17 && p[14] == 0x06 && p[15] == 0x06 && p[16] == 0x03) {
         proto = 0x0800;
      }
   }
   if (SkBuff_Pull(skb, strip) == nullptr || skb->pktType == 3) {
      SkBuff_Free(skb);
      return;
   }
   skb->nh = skb->data;
   if (proto == 0x0800) {
      NatIp_Input(skb);
   } else if (proto == 0x0806) {
      NatArp_Input(skb);
   }
   SkBuff_Free(skb);
}

void
ProcessFrame(const uint8_t *frame, size_t len, size_t max, const FrameCsum &csum)
{
   if (len <= 14 || len > max) {
      return;
   }
   SkBuff *skb = SkBuff_Alloc((unsigned)len);
   if (skb == nullptr) {
      return;
   }
   memcpy(SkBuff_Put(skb, (unsigned)len), frame, len);
   ProcessSkb(skb, csum);
}

} // namespace

void
NatSkb_CompleteCsum(SkBuff *skb)
{
   if (skb->csumStart == nullptr || skb->csumStart > skb->tail ||
       skb->csumDone + 2 > skb->tail) {
      return;
   }
   CompleteCsum(skb->csumStart, skb->csumDone, skb->tail);
   skb->csumStart = nullptr;
}

void
NatFrame_Process(const uint8_t *frame, size_t len)
{
   ProcessFrame(frame, len, NAT_FRAME_MAX, FrameCsum());
}

namespace {

/* The device left under the daemon (TAP or hub port deleted, the socket's peer closed):
 * every poll would report it again at once, so the daemon ends, saying why. */
[[noreturn]] void
DeviceGone(const char *why)
{
   NatLog("Network device `%s' is gone (%s). Exiting.", natG.device.c_str(), why);
   NatDaemon_Exit(119);
}

bool
DeviceFailed(int err)
{
   return err == EBADFD || err == EIO || err == ENODEV || err == ENXIO || err == EBADF ||
          err == ECONNRESET || err == ENOTCONN || err == EPIPE;
}

} // namespace

/*
 * One frame read from the device, its header (if the device has one) taken off. The
 * header comes with the frame from the device and is checked as strictly as the frame:
 * a guest's TCP segment may come whole (up to 64 KiB) and a checksum may be left to
 * complete, but only within the frame; any other segment type, unknown flag, or checksum
 * place outside the frame drops it.
 */
namespace {

/* The device header of a read of n bytes: false when it drops the frame; otherwise the
 * longest frame it allows and the checksum it leaves. */
bool
ParseHeader(const uint8_t *buf, size_t n, size_t *max, FrameCsum *csum)
{
   size_t hl = (size_t)natG.frameHeader;
   if (n <= hl || hl < sizeof(LanxDevFrameHeader)) {
      return false;
   }
   LanxDevFrameHeader h;
   memcpy(&h, buf, sizeof h);
   const uint8_t *frame = buf + hl;
   size_t len = n - hl;
   if ((h.flags & ~(LANXDEV_FRAME_NEEDS_CSUM | LANXDEV_FRAME_DATA_VALID)) != 0) {
      return false;
   }
   if (h.flags & LANXDEV_FRAME_NEEDS_CSUM) {
      /* At least the link header before it; the 2-byte field inside the frame. */
      if (h.csumStart < 14 || (size_t)h.csumStart + h.csumOffset + 2 > len) {
         return false;
      }
      csum->start = h.csumStart;
      csum->offset = h.csumOffset;
   }
   if (h.gsoType == LANXDEV_FRAME_GSO_TCPV4) {
      /* A whole segment: an Ethernet II IPv4 TCP frame whose sum is left to complete at
       * the TCP header's checksum. */
      if (h.gsoSize == 0 || !(h.flags & LANXDEV_FRAME_NEEDS_CSUM) || len < 14 + 20 + 20 ||
          NatGet16(frame + 12) != 0x0800 || (frame[14] >> 4) != 4 || frame[14 + 9] != 6 ||
          h.csumStart != 14 + (frame[14] & 0x0F) * 4u || h.csumOffset != 16) {
         return false;
      }
      *max = NAT_SEGMENT_MAX;
   } else if (h.gsoType != LANXDEV_FRAME_GSO_NONE) {
      return false;
   } else {
      *max = NAT_FRAME_MAX;
   }
   return true;
}

} // namespace

void
NatFrame_ProcessDevice(const uint8_t *buf, size_t n)
{
   size_t hl = (size_t)natG.frameHeader;
   if (hl == 0) {
      NatFrame_Process(buf, n);
      return;
   }
   size_t max;
   FrameCsum csum;
   if (ParseHeader(buf, n, &max, &csum)) {
      ProcessFrame(buf + hl, n - hl, max, csum);
   }
}

namespace {

/* Frames for one receive call: a whole burst costs one system call, and the call that
 * finds the device drained is the one that read the last frame, not one more. */
uint8_t frameSlots[NAT_FRAME_BATCH][NAT_FRAME_SLOT];

/* The burst from a socket device; false when the descriptor is not a socket. */
bool
ReceiveBurst(NatPollEntry *e, size_t want)
{
   struct mmsghdr msgs[NAT_FRAME_BATCH];
   struct iovec iov[NAT_FRAME_BATCH];
   for (int got = 0; got < NAT_FRAME_BURST;) {
      int k = NAT_FRAME_BURST - got < NAT_FRAME_BATCH ? NAT_FRAME_BURST - got
                                                       : NAT_FRAME_BATCH;
      memset(msgs, 0, sizeof msgs[0] * (size_t)k);
      for (int i = 0; i < k; i++) {
         iov[i].iov_base = frameSlots[i];
         iov[i].iov_len = want;
         msgs[i].msg_hdr.msg_iov = &iov[i];
         msgs[i].msg_hdr.msg_iovlen = 1;
      }
      int n = recvmmsg(e->fd, msgs, (unsigned)k, MSG_DONTWAIT, nullptr);
      if (n < 0) {
         if (errno == ENOTSOCK) {
            e->notSocket = 1;
            return false;
         }
         if (DeviceFailed(errno)) {
            DeviceGone(strerror(errno));
         }
         return true;
      }
      for (int i = 0; i < n; i++) {
         if (msgs[i].msg_len == 0) {
            DeviceGone("end of file");
         }
         /* Longer than any frame taken: not parsed cut short. */
         if (!(msgs[i].msg_hdr.msg_flags & MSG_TRUNC)) {
            NatFrame_ProcessDevice(frameSlots[i], msgs[i].msg_len);
         }
      }
      got += n;
      if (n < k) {
         break;
      }
   }
   return true;
}

} // namespace

void
NatFrame_Input(NatPollEntry *e, struct pollfd *pfd)
{
   uint8_t *frame = frameSlots[0];
   size_t want = natG.frameHeader == 0 ? NAT_FRAME_MAX
                                       : NAT_SEGMENT_MAX + (size_t)natG.frameHeader;
   if (!(pfd->revents & POLLIN)) {
      if (pfd->revents & POLLNVAL) {
         DeviceGone("descriptor closed");
      }
      if (pfd->revents & (POLLERR | POLLHUP)) {
         ssize_t n = read(e->fd, frame, want);
         int err = errno;
         if (n > 0) {
            NatFrame_ProcessDevice(frame, (size_t)n);
            return;
         }
         if (n == 0 || DeviceFailed(err)) {
            DeviceGone(n == 0 ? "end of file" : strerror(err));
         }
      }
      return;
   }
   /* A short burst per wake-up spares a poll(2) per frame when the guests are busy; the
    * bound keeps the host sockets served in between. The device layer always hands the
    * descriptor over non-blocking, so the burst ends at the first empty read. */
   if (!e->notSocket && ReceiveBurst(e, want)) {
      return;
   }
   for (int i = 0; i < NAT_FRAME_BURST; i++) {
      /* A read lands in a buffer that can become the packet's, so that a guest's large
       * segment is not copied once more; small frames are copied out and the buffer
       * serves the next read. */
      static SkBuff *spare;
      if (spare == nullptr) {
         spare = SkBuff_Alloc(NAT_FRAME_SLOT);
      }
      uint8_t *at = spare != nullptr ? spare->data : frame;
      ssize_t n = read(e->fd, at, want);
      if (n == 0) {
         DeviceGone("end of file");
      }
      if (n < 0) {
         if (DeviceFailed(errno)) {
            DeviceGone(strerror(errno));
         }
         break;
      }
      size_t hl = (size_t)natG.frameHeader, max;
      FrameCsum csum;
      if (spare == nullptr || (size_t)n < hl + 4096) {
         NatFrame_ProcessDevice(at, (size_t)n);
      } else if (hl == 0 || ParseHeader(at, (size_t)n, &max, &csum)) {
         if (hl == 0) {
            max = NAT_FRAME_MAX;
         }
         if ((size_t)n - hl > max) {
            continue;
         }
         SkBuff *skb = spare;
         spare = nullptr;
         SkBuff_Put(skb, (unsigned)n);
         SkBuff_Pull(skb, (unsigned)hl);
         ProcessSkb(skb, csum);
      }
   }
}

void
NatEth_Output(SkBuff *skb, const uint8_t dst[6], uint16_t etherType)
{
   uint8_t *eh = SkBuff_Push(skb, 14);
   memcpy(eh, dst, 6);
   memcpy(eh + 6, natG.mac, 6);
   NatPut16(eh + 12, etherType);
   if (natG.devFd < 0) {
      return;
   }
   if (natG.frameHeader == 0) {
      ssize_t n = write(natG.devFd, skb->data, skb->len);
      (void)n;
      return;
   }
   LanxDevFrameHeader h;
   memset(&h, 0, sizeof h);
   if (skb->gsoSize > 0 && skb->nh != nullptr && skb->h != nullptr) {
      /* The TCP checksum holds the pseudo-header sum; the kernel completes it per frame. */
      h.flags = LANXDEV_FRAME_NEEDS_CSUM;
      h.gsoType = LANXDEV_FRAME_GSO_TCPV4;
      h.gsoSize = (uint16_t)skb->gsoSize;
      h.csumStart = (uint16_t)(skb->h - skb->data);
      h.csumOffset = 16;
      h.hdrLen = (uint16_t)(h.csumStart + ((skb->h[12] >> 4) * 4u));
   }
   uint8_t pad[64] = { 0 };
   memcpy(pad, &h, sizeof h);
   struct iovec iov[2] = { { pad, (size_t)natG.frameHeader }, { skb->data, skb->len } };
   ssize_t n = writev(natG.devFd, iov, 2);
   (void)n;
}
