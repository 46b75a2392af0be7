/*
 * The NAT daemon's internal interfaces: globals, poll table, timers, packet buffers, the
 * configuration reader and the per-protocol entry points. Everything here runs on the
 * daemon's one thread; addresses and ports are kept in network byte order.
 */
#ifndef NATD_H
#define NATD_H

#include <netinet/in.h>
#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <string>
#include <sys/time.h>
#include <unordered_map>

#include "lanxdev.h"
#include "lanxOui.h"

/* ---- poll table ---------------------------------------------------------------- */

struct NatPollEntry;
typedef void (*NatPollHandler)(NatPollEntry *entry, struct pollfd *pfd);
typedef void (*NatPollDestructor)(NatPollEntry *entry);

/* The header of every object that owns a descriptor. */
struct NatPollEntry {
   NatPollEntry *next, *prev;   /* registered or deleted list */
   void *owner;
   int index;                   /* record in the pollfd array, -1 when none */
   NatPollHandler handler;
   NatPollDestructor destructor;
   int deleted;
   int fd;
   int ready;
   short pending;               /* events reported without poll(2) */
   short notSocket;             /* refused recvmmsg(2) (a TAP device): read frame by frame */
   int changed;                 /* listed for the next compaction of the pollfd array */
};

void NatPoll_InitEntry(NatPollEntry *e, NatPollHandler h, NatPollDestructor d);
int NatPoll_Add(NatPollEntry *e);
void NatPoll_SetEvents(NatPollEntry *e, short events);
/* Sets the events reported without poll(2) (they reach the handler while requested). */
void NatPoll_SetPending(NatPollEntry *e, short pending);
void NatPoll_Delete(NatPollEntry *e);
void NatPoll_ReapDeleted(void);
void NatPoll_DeleteAll(void);
/* A listener's accept failed: when for lack of descriptors or memory, the listener stops
 * polling and retry (its timer, calling NatPoll_ListenAgain) re-arms it after a pause, so
 * a pending connection does not spin the loop. True when it backed off. */
struct NatTimer;
bool NatPoll_BackOffListener(NatPollEntry *e, NatTimer *retry, int err);
void NatPoll_ListenAgain(NatPollEntry *e);
/* One pass of the main loop (compaction, poll, dispatch, timers, reaping). */
void NatPoll_RunOnce(void);
size_t NatPoll_Count(void);

/* ---- timers --------------------------------------------------------------------- */

struct NatTimer;
typedef void (*NatTimerCallback)(NatTimer *t, void *data);

struct NatTimerBucket;

struct NatTimer {
   NatTimer *prev, *next;       /* point to itself while unarmed */
   void *owner;
   struct timeval deadline;
   NatTimerCallback callback;
   void *data;
   NatTimerBucket *bucket;      /* the list of its duration while armed */
   uint64_t seq;                /* arming order: equal deadlines fire in it */
};

extern struct timeval natNow;

void NatTimer_Init(NatTimer *t, NatTimerCallback cb, void *data);
void NatTimer_Add(NatTimer *t);
/* Sets the deadline to natNow + ms and arms the timer (removing it first when armed). */
void NatTimer_AddIn(NatTimer *t, long ms);
void NatTimer_Remove(NatTimer *t);
bool NatTimer_IsArmed(const NatTimer *t);
void NatTimer_RunExpired(void);
int NatTimer_NextTimeout(void);
void NatClock_Update(void);
/* The same, with a given time (tests and the clock's own use). */
void NatClock_Set(const struct timeval *now);

/* ---- globals --------------------------------------------------------------------- */

struct NatGlobals {
   uint32_t gateway, netmask, network, broadcast;   /* network order */
   int prefix;
   uint32_t extIP;
   uint8_t mac[6];          /* the daemon's */
   uint8_t hostMac[6];
   int allowAnyOUI, enableNatDhcp;
   int arpExpire;           /* seconds; <= 0 never */
   int debug;
   LanxDev *dev;
   int devFd;
   int frameHeader;         /* virtio-net header bytes before each device frame, or 0 */
   std::string confPath, macPath, pidPath, device;
   int statusFd;
   int timeWaitTimeout, disablePush;
};

extern NatGlobals natG;

void NatGlobals_Reset(void);
/* Sets gateway and prefix and derives netmask, network and broadcast. */
void NatGlobals_SetSubnet(uint32_t gateway, int prefix);
bool NatIsInSubnet(uint32_t addr);

/* ---- descriptor budget ------------------------------------------------------------ */

/* How many host sockets the guests may hold, sized below the descriptor limit so that
 * one guest can never starve the others, the DNS proxy or the control port. */
struct NatCaps {
   unsigned limit;                 /* the descriptor limit the caps were sized for */
   unsigned tcpTotal, tcpGuest;    /* TCP connections, all guests and one guest */
   unsigned udpTotal, udpGuest;    /* dynamic UDP mappings */
};
extern NatCaps natCaps;

/* Raises the soft descriptor limit to the hard one and sizes the caps below it. */
void NatLimits_Init(void);
/* Sizes the caps for a descriptor limit (start-up and tests). */
void NatLimits_Size(unsigned long limit);
/* A line for the daemon's log (standard error and syslog). */
void NatLog(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* Logs that a guest reached a cap, once per cap and guest while the guest holds any. */
void NatLimits_NoteCap(const char *what, uint32_t guest, unsigned cap);
void NatLimits_ForgetGuest(const char *what, uint32_t guest);

/* Live objects per guest address. */
struct NatGuestUse {
   std::unordered_map<uint32_t, unsigned> count;
   unsigned total = 0;
   void Add(uint32_t g) { count[g]++; total++; }
   /* True when the guest holds none any more. */
   bool Drop(uint32_t g)
   {
      auto it = count.find(g);
      if (it == count.end()) {
         return false;
      }
      total--;
      if (--it->second == 0) {
         count.erase(it);
         return true;
      }
      return false;
   }
   unsigned Of(uint32_t g) const
   {
      auto it = count.find(g);
      return it == count.end() ? 0 : it->second;
   }
   uint32_t Heaviest(void) const
   {
      uint32_t g = 0;
      unsigned n = 0;
      for (const auto &kv : count) {
         if (kv.second > n) {
            n = kv.second;
            g = kv.first;
         }
      }
      return g;
   }
};

/* ---- configuration -------------------------------------------------------------- */

struct NatConfIter;

char *NatConf_GetString(const char *section, const char *key);   /* free() it */
int NatConf_GetInt(const char *section, const char *key, int def);
NatConfIter *NatConf_OpenSection(const char *section);
char *NatConf_NextEntry(NatConfIter *it, char **value);          /* free() both */
void NatConf_CloseSection(NatConfIter *it);
/* Reads [host] key as an address with optional prefix; exits 110-114 on errors. */
void NatConf_ReadAddress(const char *key, uint32_t *addr, int *prefix);
/* Parses one value of an integer key; false when it is not an integer. */
bool NatConf_ParseInt(const char *text, int *out);
/* Writes the -G file; 0, or -1 when it cannot be opened. */
int NatConf_WriteWindows(const char *path, const char *gateway, const uint8_t hostMac[6],
                         const char *device);
/* The privileged port lists and port forwards of the file (exit codes as documented). */
void NatConf_LoadPrivileged(void);
void NatConf_LoadForwards(void);
bool NatParseMac(const char *text, uint8_t mac[6]);

/* Exits through the daemon's clean-up. */
[[noreturn]] void NatDaemon_Exit(int code);
void NatDaemon_Cleanup(void);
int NatDaemon_Main(int argc, char **argv);

/* ---- packet buffers ------------------------------------------------------------- */

struct SkBuff {
   SkBuff *next, *prev;
   void *owner;
   uint8_t *h;      /* transport header */
   uint8_t *nh;     /* IP header */
   uint8_t *mac;    /* link header */
   uint8_t cb[12];
   int route;       /* 0 gateway, 1 broadcast-type, 2 outside */
   int ttl;
   unsigned len;
   int pktType;     /* 0 ours, 1 broadcast, 2 multicast, 3 another MAC */
   int framing;
   unsigned gsoSize;  /* a TCP segment the device cuts into frames of this payload; 0: one frame */
   uint8_t *csumDone; /* the transport checksum field the device left to this daemon, or none */
   uint8_t *csumStart; /* while that sum is still to complete: where it starts */
   unsigned truesize;
   int users;
   uint8_t *head, *data, *tail, *end;
   uint8_t *ext;    /* storage taken over from a reassembly queue, freed with the buffer */
};

#define NAT_RECV_BUFSIZE (65536 + 128)
#define NAT_HEADROOM 128

SkBuff *SkBuff_Alloc(unsigned size);
/* A buffer that takes over storage (malloc'ed) of size bytes. */
SkBuff *SkBuff_Adopt(uint8_t *storage, unsigned size);
void SkBuff_Free(SkBuff *skb);
void SkBuff_Reserve(SkBuff *skb, unsigned n);
uint8_t *SkBuff_Put(SkBuff *skb, unsigned n);
uint8_t *SkBuff_Push(SkBuff *skb, unsigned n);
uint8_t *SkBuff_Pull(SkBuff *skb, unsigned n);
void SkBuff_Trim(SkBuff *skb, unsigned len);

/* A small queue of buffers (arrival order). */
struct SkBuffQueue {
   SkBuff *first = nullptr, *last = nullptr;
   unsigned count = 0;
};
void SkQueue_Append(SkBuffQueue *q, SkBuff *skb);
SkBuff *SkQueue_Pop(SkBuffQueue *q);
void SkQueue_Purge(SkBuffQueue *q);

/* ---- wire helpers --------------------------------------------------------------- */

static inline uint16_t NatGet16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }
static inline void NatPut16(uint8_t *p, uint16_t v) { p[0] = v >> 8; p[1] = v & 0xFF; }
static inline uint32_t NatGetAddr(const uint8_t *p)
{
   uint32_t v;
   __builtin_memcpy(&v, p, 4);
   return v;
}
static inline void NatPutAddr(uint8_t *p, uint32_t v) { __builtin_memcpy(p, &v, 4); }
/* One's-complement sum helpers. */
uint32_t NatCsumPartial(const uint8_t *p, size_t len, uint32_t sum);
uint16_t NatCsumFold(uint32_t sum);
uint16_t NatCsum(const uint8_t *p, size_t len);
bool NatIsGroupMac(const uint8_t *mac);

/* ---- frames and IP --------------------------------------------------------------- */

void NatFrame_Input(NatPollEntry *e, struct pollfd *pfd);
/* Handles one frame as if read from the device (tests and fuzzing share it). */
void NatFrame_Process(const uint8_t *frame, size_t len);
/* The same for what one device read returned: the device header (natG.frameHeader
 * bytes, when the device has one) and the frame. */
void NatFrame_ProcessDevice(const uint8_t *buf, size_t n);
/* Completes a transport checksum the device left to the daemon (a segment that goes on
 * to another guest); nothing when there is none. */
void NatSkb_CompleteCsum(SkBuff *skb);
void NatEth_Output(SkBuff *skb, const uint8_t dst[6], uint16_t etherType);

void NatIp_Init(void);
void NatIp_Input(SkBuff *skb);
void NatIp_Deliver(uint8_t *iph, SkBuff *skb);
/* Consumes the caller's reference. */
void NatIp_Send(uint32_t dst, uint32_t src, int proto, SkBuff *skb);
void NatIp_Transmit(uint8_t *iph, SkBuff *skb);
void NatIp_Shutdown(void);
size_t NatIp_QueueCount(void);

/* ---- ARP ------------------------------------------------------------------------ */

struct NatArpEntry;
NatArpEntry *NatArp_Find(uint32_t addr);
NatArpEntry *NatArp_FindByMac(const uint8_t mac[6]);
/* The valid entry with this MAC, else an expired one that still remembers it: a lease
 * look-up only (an expired entry is never used for sending). */
NatArpEntry *NatArp_FindByMacForLease(const uint8_t mac[6]);
uint32_t NatArp_EntryAddr(const NatArpEntry *e);
bool NatArp_Update(uint32_t addr, const uint8_t mac[6]);
NatArpEntry *NatArp_Learn(uint32_t addr, const uint8_t mac[6]);
NatArpEntry *NatArp_Get(uint32_t addr);
void NatArp_Resolve(NatArpEntry *e);
/* Queues or sends skb (consumed) to the entry's MAC. */
void NatArp_Output(NatArpEntry *e, SkBuff *skb);
bool NatArp_EntryMac(const NatArpEntry *e, uint8_t mac[6]);
void NatArp_Input(SkBuff *skb);
void NatArp_DumpTable(std::string *out);
void NatArp_Shutdown(void);
size_t NatArp_Count(void);

/* ---- ICMP ----------------------------------------------------------------------- */

int NatIcmp_Init(void);
void NatIcmp_Input(SkBuff *skb);
void NatIcmp_Send(uint32_t dst, uint32_t src, SkBuff *skb);
void NatIcmp_SendError(SkBuff *skb, int type, int code, uint32_t rest);
void NatIcmp_SendErrno(SkBuff *skb, int err);
/* Host-side ICMP (the raw socket's datagrams, IP header included). */
void NatIcmp_HostInput(SkBuff *skb);
void NatIcmp_DumpTable(std::string *out);
size_t NatIcmp_EchoCount(void);

/* ---- UDP ------------------------------------------------------------------------ */

void NatUdp_Init(void);
void NatUdp_Input(SkBuff *skb);
void NatUdp_Send(uint32_t dst, uint16_t dport, uint32_t src, uint16_t sport, SkBuff *skb);
int NatUdp_AddForward(uint32_t guest, uint16_t guestPort, uint32_t ext, uint16_t hostPort);
void NatUdp_TranslateIcmpError(SkBuff *skb, uint8_t *qip, uint8_t *qudp);
void NatUdp_DumpTable(std::string *out);
size_t NatUdp_Count(void);

/* ---- DHCP server ----------------------------------------------------------------- */

/* Where each option's value lies in a request (the last occurrence wins). */
struct NatDhcpOptions {
   const uint8_t *at[256];
   uint8_t len[256];
   uint8_t seen[256];
   bool dhcp;       /* option 53 of length 1 */
   int type;
};
/* Parses a BOOTP/DHCP message; false when it is shorter than the BOOTP part. */
bool NatDhcp_Parse(const uint8_t *msg, size_t len, NatDhcpOptions *o);
void NatDhcp_Input(SkBuff *skb);

/* ---- DNS proxy ------------------------------------------------------------------- */

void NatDns_Enable(void);
void NatDns_Input(SkBuff *skb);
/* Sets every record's TTL to 5, stopping (bounds checked) where the message is malformed. */
void NatDns_RewriteTtl(uint8_t *msg, size_t len);
/* Handles a child's whole pipe message in a (consumed): the answer goes to the guest, an
 * errno becomes an ICMP error about the guest's datagram that follows it. */
void NatDns_Deliver(SkBuff *a, uint32_t guest, uint16_t guestPort, uint32_t dst,
                    uint16_t dstPort);
void NatDns_Shutdown(void);
size_t NatDns_PendingCount(void);

/* ---- TCP NAT --------------------------------------------------------------------- */

struct TcpNatConn;
/* The host-socket operations of a connection; rewriters replace them to see or change the
 * stream. notify sees each chunk of guest data before it is queued for the host. */
struct TcpNatOps {
   ssize_t (*read)(TcpNatConn *c, int fd, void *buf, size_t len);
   ssize_t (*write)(TcpNatConn *c, int fd, const void *buf, size_t len);
   int (*shutdown)(TcpNatConn *c, int fd);
   int (*close)(TcpNatConn *c, int fd);
   /* A rewriter that changes the chunk puts the bytes for the host into *out and returns
    * true; false keeps the chunk as it came. */
   bool (*notify)(TcpNatConn *c, const uint8_t *data, size_t len, bool fin, std::string *out);
};
extern const TcpNatOps tcpNatDefaultOps;
/* Replaces the connection's operations (ops must outlive it); returns the old ones. */
const TcpNatOps *TcpNat_SetOps(TcpNatConn *c, const TcpNatOps *ops);
void TcpNat_Input(SkBuff *skb);
/* An accepted host connection for guest:port; the connection, or nullptr (the caller
 * closes fd then). */
TcpNatConn *TcpNat_AcceptForward(int fd, uint32_t guest, uint16_t guestPort, uint32_t peer,
                                 uint16_t peerPort);
void TcpNat_TranslateIcmpError(SkBuff *skb, uint8_t *qip, uint8_t *qtcp);
void TcpNat_DumpTable(std::string *out);
size_t TcpNat_Count(void);
/* What the rewriters need of a connection. */
void *TcpNat_AlgState(const TcpNatConn *c);
void TcpNat_SetAlgState(TcpNatConn *c, void *state);
uint32_t TcpNat_Guest(const TcpNatConn *c);
uint16_t TcpNat_GuestPort(const TcpNatConn *c);
uint32_t TcpNat_Remote(const TcpNatConn *c);
uint16_t TcpNat_RemotePort(const TcpNatConn *c);
/* The host socket's local address (read again when not yet known). */
uint32_t TcpNat_LocalAddr(TcpNatConn *c);
/* Adds or removes POLLIN among the host socket's pending events, so that the read
 * operation runs without new host data. */
void TcpNat_SetReadPending(TcpNatConn *c, bool on);
/* Deletes every connection (reaped by the poll table). */
void TcpNat_Shutdown(void);

/* ---- incoming TCP forwards ---------------------------------------------------------- */

struct NatTcpForward;
/* A listener on extIP:hostPort (0: any) passing connections to guest:guestPort; peer
 * address/port 0 admit any; remaining above 0 closes it after that many. */
NatTcpForward *NatTcpForward_Create(uint32_t guest, uint16_t guestPort, uint32_t peer,
                                    uint16_t peerPort, int remaining, uint16_t hostPort);
void NatTcpForward_DumpTable(std::string *out);
/* The listener's port (network order), 0 when unknown. */
uint16_t NatTcpForward_Port(const NatTcpForward *f);
/* *link is cleared when the listener goes away (by itself or by NatTcpForward_Delete). */
void NatTcpForward_SetLink(NatTcpForward *f, NatTcpForward **link);
void NatTcpForward_Delete(NatTcpForward *f);

/* Privileged host ports, per protocol (0 TCP, 1 UDP). */
struct NatPrivPorts {
   uint16_t ports[64];   /* host order */
   int count;
   int autodetect;
   int counter;
};
extern NatPrivPorts natPriv[2];
/* Binds fd to the external address with a privileged port when the rule asks for one.
 * connectBinds: the socket will be connected, so that an unprivileged port on any
 * address needs no bind (connect(2) binds it). */
int NatPriv_Bind(int proto, int fd, uint16_t guestPort, uint16_t dstPort,
                 bool connectBinds = false);

/* ---- text buffer (control port output, FTP rewriting) ----------------------------- */

/* Appending that fails frees the data, empties the buffer and sets error. */
struct NatTextBuf {
   char *data;
   size_t len, cap;
   bool error;
};
void NatTextBuf_Init(NatTextBuf *b);
void NatTextBuf_Append(NatTextBuf *b, const void *p, size_t n);
void NatTextBuf_AppendStr(NatTextBuf *b, const char *s);
void NatTextBuf_Insert(NatTextBuf *b, size_t pos, const void *p, size_t n);
void NatTextBuf_Clear(NatTextBuf *b);
/* Shortens the buffer to pos when it is longer. */
void NatTextBuf_Cut(NatTextBuf *b, size_t pos);
/* Removes the first n bytes (all when n >= len). */
void NatTextBuf_DropPrefix(NatTextBuf *b, size_t n);
/* Copies the buffer into the region [*at, *at + room) of the malloc'ed block *block of
 * *blockLen bytes. What does not fit is inserted after the copied part, the block growing
 * by as much; when it cannot grow, the copied part ends in CR LF. The buffer is cleared;
 * *at moves past the inserted text. */
void NatTextBuf_MoveInto(NatTextBuf *b, uint8_t **block, size_t *blockLen, size_t *at,
                         size_t room);

/* ---- control port ------------------------------------------------------------------ */

void NatControl_InitUnix(void);
void NatControl_InitTcp(void);
/* A control connection on fd: accepted from the listener fd when accept, else fd itself
 * (connected; the fuzz target's socket pair). */
bool NatControl_Adopt(int fd, bool accept);
/* The UNIX listener's path ("" when none). */
const char *NatControl_UnixPath(void);
/* Whether port is the TCP control port in use (guests never reach it through the gateway). */
bool NatControl_IsTcpPort(int port);
/* Whether the address is the host end of one of the guests' TCP connections. */
bool TcpNat_IsOwnSocket(const struct sockaddr_in *peer);
/* Appends the whole table dump, ending with "200 OK". */
void NatControl_Dump(std::string *out);

/* ---- FTP, PPTP, NetBIOS ------------------------------------------------------------- */

void FtpAlg_AttachOutgoing(TcpNatConn *c);
void FtpAlg_AttachIncoming(TcpNatConn *c);

void PptpAlg_Attach(TcpNatConn *c);
void PptpGre_FromGuest(SkBuff *skb);
size_t PptpGre_RelayCount(void);

void Netbios_Init(void);
/* A guest name-service datagram (skb at the payload); toWins when sent to the gateway. */
void Nbns_Relay(SkBuff *skb, bool toWins);
/* A guest datagram-service datagram to an outside address: -1 drop, 0 send it on. */
int Nbds_Rewrite(SkBuff *skb);
size_t Nbds_RelayCount(void);
size_t Nbns_RelayCount(void);
/* The WINS list loader, shared with the tests and fuzzing: winsServer when set, else the
 * file; returns the number of servers. */
int Netbios_LoadWins(void);
void Netbios_SetSmbConfPath(const char *path);
int Netbios_WinsCount(void);
uint32_t Netbios_WinsServer(int i);
/* Parses smb.conf text into up to 4 servers (oldest dropped); returns how many. */
int Netbios_ParseSmbConf(const char *text, size_t len, uint32_t *list, int count);
/* The name-service rewrites, in place: a registration's address at 64, an answer's at 58.
 * True when the datagram was rewritten. */
bool Nbns_RewriteRequest(uint8_t *msg, size_t len, uint32_t host);
bool Nbns_RewriteAnswer(uint8_t *msg, size_t len, uint32_t guest);

#endif
