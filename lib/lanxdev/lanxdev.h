/*
 * The virtual-network device (/dev/lanx<N>): the one place where the NAT daemon, the host
 * traffic filter and the virtual-network library reach a network's frames and interface
 * requests.
 *
 * A device is opened from a path (LanxDev_Open) or adopted from a connected
 * SOCK_SEQPACKET socket (LanxDev_FromSocket). The caller polls, reads and writes the frame
 * descriptor (LanxDev_Fd) itself, one frame per call, and sends the interface requests
 * (version, MAC, flags) through LanxDev_Ioctl with the request numbers and byte-exact
 * records below. Behind the handle sits one backend record (LanxDevOps):
 *
 * - "device": any path that opens is driven as it is; requests go to ioctl(2).
 * - "hub": a character device of major 119, minor N, whose open finds no driver. The
 *   network's hub is a Linux bridge "lanxhub<N>" in the caller's network namespace (made
 *   when missing); the first version request adds a TAP port "lanx<N>p<k>" to it, whose
 *   descriptor becomes the frame descriptor. The port's MAC is kept here, not on the TAP.
 * - "socket": a UNIX SOCK_SEQPACKET socket (a path naming a listening socket, or one end
 *   of a socketpair); the peer sees every frame with its boundary kept.
 *
 * The handle owns its descriptors; LanxDev_Close releases them (a hub port leaves the
 * hub with its TAP; the hub itself stays for the other ports).
 */
#ifndef LANXDEV_H
#define LANXDEV_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Interface requests and their records. */
#define LANXDEV_IOCTL_VERSION 0xC00499E0u /* LanxDevVersion: send {0, 3}, get {., version} */
#define LANXDEV_IOCTL_SETMAC  0x99F6u     /* LanxDevSetMac */
#define LANXDEV_IOCTL_SETFLAGS 0x8914u    /* uint32_t flags (0x203: up, broadcast, allmulti) */
#define LANXDEV_IOCTL_GETMAC  0x8915u     /* uint8_t[6] */
#define LANXDEV_IOCTL_FILTER 0x400c99E1u /* host traffic filter request (network 0) */
#define LANXDEV_VERSION 3
#define LANXDEV_MAJOR 119

typedef struct LanxDevVersion {
   uint16_t request;
   uint16_t version;
} LanxDevVersion;

typedef struct LanxDevSetMac {
   uint32_t one;       /* 1 */
   uint8_t mac[6];
   uint8_t pad[2];     /* 0 */
   uint32_t alsoOne;   /* 1 */
} LanxDevSetMac;

typedef struct LanxDev LanxDev;

typedef struct LanxDevOps {
   const char *name;
   /* Answers one interface request; 0, or -1 with errno (EINVAL for unknown ones). */
   int (*ioctl)(LanxDev *dev, unsigned long request, void *arg);
   /* Releases what the backend holds, frame descriptor included; NULL: only close it. */
   void (*close)(LanxDev *dev);
} LanxDevOps;

/*
 * Opens a device path with the open(2) flags given (O_RDWR | O_NONBLOCK | O_NOCTTY as a
 * rule). NULL with errno set when it cannot be opened.
 */
LanxDev *LanxDev_Open(const char *path, int flags);

/* Adopts a connected SOCK_SEQPACKET socket (made non-blocking); NULL on ENOMEM. */
LanxDev *LanxDev_FromSocket(int fd);

/* The frame descriptor; -1 for a hub port before its first version request. */
int LanxDev_Fd(const LanxDev *dev);

/* One interface request through the backend. */
int LanxDev_Ioctl(LanxDev *dev, unsigned long request, void *arg);

/*
 * The kernel's virtio-net frame header, in host byte order (its header cannot be included
 * from C++: a member is named "class").
 */
typedef struct LanxDevFrameHeader {
   uint8_t flags;        /* LANXDEV_FRAME_NEEDS_CSUM, LANXDEV_FRAME_DATA_VALID */
   uint8_t gsoType;      /* LANXDEV_FRAME_GSO_NONE or _TCPV4 */
   uint16_t hdrLen;      /* link, IP and TCP header bytes */
   uint16_t gsoSize;     /* payload bytes per frame */
   uint16_t csumStart;   /* where the checksummed part starts */
   uint16_t csumOffset;  /* where its checksum lies, from csumStart */
} LanxDevFrameHeader;
#define LANXDEV_FRAME_NEEDS_CSUM 1
#define LANXDEV_FRAME_DATA_VALID 2   /* read only: the kernel checked the checksums */
#define LANXDEV_FRAME_GSO_NONE 0
#define LANXDEV_FRAME_GSO_TCPV4 1

/*
 * Hub ports only, before the first version request: every frame read or written then
 * carries a struct virtio_net_hdr in front (LanxDev_FrameHeader bytes), through which a
 * frame may be one IPv4 TCP segment of up to 64 KiB: written, the kernel cuts it to its
 * gso_size; read, it is a guest's segment taken whole. A frame either way may carry its
 * transport checksum still to complete (LANXDEV_FRAME_NEEDS_CSUM: the one's-complement
 * sum from csumStart to the end goes at csumStart + csumOffset). 0, or -1 where the
 * backend has no such header (the caller keeps plain frames).
 */
int LanxDev_OfferSegments(LanxDev *dev);

/* Bytes of header before each frame: 0 for plain frames. */
int LanxDev_FrameHeader(const LanxDev *dev);

/* The backend's name ("device", "hub", "socket"). */
const char *LanxDev_BackendName(const LanxDev *dev);

/*
 * The hub backend's answer to a host traffic filter request (a 12-byte header {operation,
 * version, length} and its body): the stand-in applies the set in force as the nftables
 * table "lanx_hostfilter" of the caller's network namespace. 0, or -1 with errno.
 */
int LanxDevFilter_Request(void *request);

/* Closes the handle and everything it owns. NULL is accepted. */
void LanxDev_Close(LanxDev *dev);

/* Writes network N's hub name ("lanxhub<N>") into buf; -1 when it does not fit. */
int LanxDev_HubName(int net, char *buf, size_t size);

/* Makes network N's hub in the caller's namespace when missing and brings it up; 0 or -1. */
int LanxDev_EnsureHub(int net);

#ifdef __cplusplus
}
#endif

#endif
