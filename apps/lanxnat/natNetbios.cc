/*
 * NetBIOS across the NAT. Name-service datagrams (port 137) sent to the gateway go to the
 * host's WINS servers, others to their own destination; registrations carry the host's
 * address instead of the guest's and answers get the guest's back. Datagram-service messages (port 138) carry their sender's address:
 * it becomes the host's, and a relay per (sender name, destination) brings the answers to
 * port 138 back to the guest. Queries share one UDP socket and datagram relays one raw
 * socket, so a guest's burst of names costs memory, bounded, and no descriptors.
 */
#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "natd.h"

#define NB_MAX_WINS 4
#define NB_REFRESH_SECS 20
#define NB_LINE_MAX 1024
#define NBDS_NAME_OFF 14
#define NBDS_NAME_LEN 34
#define NBDS_MIN_LEN (NBDS_NAME_OFF + NBDS_NAME_LEN)
#define NBDS_RECV_MAX 65386
/* Queries and datagram relays held at once; the oldest gives way to a new one. */
#define NB_MAX_RELAYS 256

namespace {

/* A relayed name-service query. Every query goes out through one shared socket; its
 * answer is known by the address it comes from and the query's transaction id. */
struct NbnsRelay {
   NbnsRelay *next, *prev;
   uint32_t guest, dst;
   uint16_t guestPort, dstPort;
   bool toWins;
   int tries;
   int server;
   SkBuff *query;
   NatTimer timer;
};

/* A datagram-service relay: answers arrive on one shared raw socket and are known by
 * their source (the relay's destination) and their destination (its host address). */
struct NbdsRelay {
   NbdsRelay *next, *prev;
   uint32_t guest;
   uint8_t name[NBDS_NAME_LEN];
   uint32_t dst;
   long lastUse;
   uint32_t hostAddr;
};

/* One of the two shared sockets. */
struct SharedSocket {
   NatPollEntry entry;
};

int nbnsTimeout = 2, nbnsRetries = 3, nbdsTimeout = 3;
std::string winsSetting;
std::string smbConfPath = "/etc/samba/smb.conf";
bool smbSeen;
struct timespec smbMtime;
uint32_t wins[NB_MAX_WINS];
int winsCount, winsIndex;
long lastQuery = -1000000;
NbdsRelay nbdsHead = { &nbdsHead, &nbdsHead, 0, {}, 0, 0, 0 };
NbnsRelay nbnsHead = { &nbnsHead, &nbnsHead, 0, 0, 0, 0, false, 0, 0, nullptr, {} };
size_t nbnsCount, nbdsCount;
SharedSocket *nbnsSocket, *nbdsSocket;
NatTimer idleTimer;
bool initialised;

int
AddServer(uint32_t *list, int count, const char *text)
{
   struct in_addr a;
   if (inet_pton(AF_INET, text, &a) != 1 || a.s_addr == 0 || a.s_addr == 0xFFFFFFFFu ||
       a.s_addr == natG.gateway) {
      return count;
   }
   for (int i = 0; i < count; i++) {
      if (list[i] == a.s_addr) {
         return count;
      }
   }
   if (count == NB_MAX_WINS) {
      memmove(list, list + 1, (NB_MAX_WINS - 1) * sizeof *list);
      count--;
   }
   list[count++] = a.s_addr;
   return count;
}

/* Splits s at any of seps; empty tokens are skipped. */
const char *
Token(const char *s, const char *end, const char *seps, std::string *tok)
{
   while (s < end && strchr(seps, *s) != nullptr) {
      s++;
   }
   const char *b = s;
   while (s < end && strchr(seps, *s) == nullptr) {
      s++;
   }
   tok->assign(b, (size_t)(s - b));
   return s;
}

int
ParseLine(const char *s, const char *end, uint32_t *list, int count)
{
   std::string tok;
   s = Token(s, end, " \t\r", &tok);
   if (strcasecmp(tok.c_str(), "wins") != 0) {
      return count;
   }
   s = Token(s, end, " =\r", &tok);
   if (strcasecmp(tok.c_str(), "server") != 0) {
      return count;
   }
   for (int k = 0; k < 64; k++) {
      s = Token(s, end, " =\t\r", &tok);
      if (tok.empty()) {
         break;
      }
      count = AddServer(list, count, tok.c_str());
   }
   return count;
}

void
ReadSmbConf(void)
{
   struct stat st;
   if (stat(smbConfPath.c_str(), &st) < 0) {
      return;
   }
   if (smbSeen && st.st_mtim.tv_sec == smbMtime.tv_sec &&
       st.st_mtim.tv_nsec == smbMtime.tv_nsec) {
      return;
   }
   FILE *f = fopen(smbConfPath.c_str(), "re");
   if (f == nullptr) {
      return;
   }
   smbSeen = true;
   smbMtime = st.st_mtim;
   char line[NB_LINE_MAX];
   bool overlong = false;
   while (fgets(line, sizeof line, f) != nullptr) {
      size_t n = strlen(line);
      bool whole = n > 0 && line[n - 1] == '\n';
      /* A line longer than the buffer is skipped whole, never parsed in pieces. */
      if (!overlong && (whole || feof(f))) {
         winsCount = ParseLine(line, line + n, wins, winsCount);
      }
      overlong = !whole;
   }
   fclose(f);
}

void
SharedDestroy(NatPollEntry *e)
{
   SharedSocket *sk = reinterpret_cast<SharedSocket *>(e);
   if (sk == nbnsSocket) {
      nbnsSocket = nullptr;
   }
   if (sk == nbdsSocket) {
      nbdsSocket = nullptr;
   }
   if (e->fd >= 0) {
      close(e->fd);
   }
   free(sk);
}

/* The shared socket in *slot, made on first use: a UDP socket on a free port, or a raw
 * UDP socket, bound to the external address. */
int
SharedFd(SharedSocket **slot, bool raw, NatPollHandler handler)
{
   if (*slot != nullptr) {
      return (*slot)->entry.fd;
   }
   SharedSocket *sk = static_cast<SharedSocket *>(calloc(1, sizeof *sk));
   if (sk == nullptr) {
      return -1;
   }
   NatPoll_InitEntry(&sk->entry, handler, SharedDestroy);
   int fd = raw ? socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP)
                : socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
   sk->entry.fd = fd;
   struct sockaddr_in me;
   memset(&me, 0, sizeof me);
   me.sin_family = AF_INET;
   me.sin_addr.s_addr = natG.extIP;
   if (fd < 0 || bind(fd, (struct sockaddr *)&me, sizeof me) < 0 ||
       NatPoll_Add(&sk->entry) < 0) {
      SharedDestroy(&sk->entry);
      return -1;
   }
   NatPoll_SetEvents(&sk->entry, POLLIN);
   *slot = sk;
   return fd;
}

void
NbnsFree(NbnsRelay *r)
{
   NatTimer_Remove(&r->timer);
   r->prev->next = r->next;
   r->next->prev = r->prev;
   nbnsCount--;
   SkBuff_Free(r->query);
   free(r);
}

bool
NbnsSend(NbnsRelay *r)
{
   struct sockaddr_in to;
   memset(&to, 0, sizeof to);
   to.sin_family = AF_INET;
   if (r->toWins) {
      to.sin_addr.s_addr = wins[r->server];
      to.sin_port = htons(137);
   } else {
      to.sin_addr.s_addr = r->dst;
      to.sin_port = r->dstPort;
   }
   if (nbnsSocket == nullptr) {
      errno = EBADF;
      return false;
   }
   return sendto(nbnsSocket->entry.fd, r->query->data, r->query->len, MSG_DONTWAIT,
                 (struct sockaddr *)&to, sizeof to) >= 0;
}

void
NbnsRetry(NatTimer *, void *data)
{
   NbnsRelay *r = static_cast<NbnsRelay *>(data);
   if (!r->toWins) {
      NbnsFree(r);
      return;
   }
   if (r->tries >= nbnsRetries) {
      if (r->server + 1 >= winsCount) {
         r->query->pktType = 0;
         NatIcmp_SendErrno(r->query, EHOSTUNREACH);
         winsIndex = 0;
         Netbios_LoadWins();
         NbnsFree(r);
         return;
      }
      r->server++;
      winsIndex = r->server;
      r->tries = 1;
   } else {
      r->tries++;
   }
   NbnsSend(r);
   NatTimer_AddIn(&r->timer, nbnsTimeout * 1000L);
}

/* The oldest query this answer is for: sent to where it comes from, same transaction. */
NbnsRelay *
NbnsFind(const struct sockaddr_in *from, const uint8_t *msg, size_t len)
{
   for (NbnsRelay *r = nbnsHead.prev; r != &nbnsHead; r = r->prev) {
      uint32_t a = r->toWins ? wins[r->server] : r->dst;
      uint16_t p = r->toWins ? htons(137) : r->dstPort;
      if (a != from->sin_addr.s_addr || p != from->sin_port) {
         continue;
      }
      if (len < 2 || r->query->len < 2 || memcmp(r->query->data, msg, 2) != 0) {
         continue;
      }
      return r;
   }
   return nullptr;
}

void
NbnsAnswer(NatPollEntry *e, struct pollfd *)
{
   for (int k = 0; k < 64; k++) {
      SkBuff *skb = SkBuff_Alloc(NAT_HEADROOM + 1518);
      if (skb == nullptr) {
         uint8_t scratch[1518];
         if (recv(e->fd, scratch, sizeof scratch, MSG_DONTWAIT) < 0) {
            return;
         }
         continue;
      }
      SkBuff_Reserve(skb, NAT_HEADROOM);
      struct sockaddr_in from;
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(e->fd, skb->data, 1518, MSG_DONTWAIT, (struct sockaddr *)&from,
                           &fl);
      if (n < 0) {
         SkBuff_Free(skb);
         return;
      }
      SkBuff_Put(skb, (unsigned)n);
      NbnsRelay *r = fl >= sizeof from && from.sin_family == AF_INET
                        ? NbnsFind(&from, skb->data, skb->len) : nullptr;
      if (r == nullptr) {
         SkBuff_Free(skb);
         continue;
      }
      Nbns_RewriteAnswer(skb->data, skb->len, r->guest);
      NatUdp_Send(r->guest, r->guestPort, r->dst, r->dstPort, skb);
      NbnsFree(r);
   }
}

/* The host's address toward dst (the source the kernel would choose). */
uint32_t
HostAddrToward(uint32_t dst, uint16_t port)
{
   int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
   if (fd < 0) {
      return 0;
   }
   struct sockaddr_in to, me;
   memset(&to, 0, sizeof to);
   to.sin_family = AF_INET;
   to.sin_addr.s_addr = dst;
   to.sin_port = port;
   socklen_t ml = sizeof me;
   uint32_t a = 0;
   if (connect(fd, (struct sockaddr *)&to, sizeof to) == 0 &&
       getsockname(fd, (struct sockaddr *)&me, &ml) == 0) {
      a = me.sin_addr.s_addr;
   }
   close(fd);
   return a;
}

void
NbdsFree(NbdsRelay *r)
{
   r->prev->next = r->next;
   r->next->prev = r->prev;
   nbdsCount--;
   free(r);
   if (nbdsHead.next == &nbdsHead) {
      NatTimer_Remove(&idleTimer);
   }
}

void
NbdsAnswer(NatPollEntry *e, struct pollfd *)
{
   static uint8_t buf[NBDS_RECV_MAX];
   for (int k = 0; k < 64; k++) {
      ssize_t n = recv(e->fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) {
         return;
      }
      size_t len = (size_t)n;
      if (len < 20 || (buf[0] >> 4) != 4) {
         continue;
      }
      size_t ihl = (buf[0] & 0x0F) * 4u;
      if (ihl < 20 || ihl + 8 > len || NatGet16(buf + 2) != len ||
          (NatGet16(buf + 6) & 0x3FFF) != 0 || buf[8] <= 1 || buf[9] != 17) {
         continue;
      }
      const uint8_t *uh = buf + ihl;
      size_t ulen = NatGet16(uh + 4);
      if (NatGet16(uh + 2) != 138 || ulen < 8 || ulen > len - ihl) {
         continue;
      }
      uint32_t to = NatGetAddr(buf + 16), from = NatGetAddr(buf + 12);
      uint16_t sport;
      memcpy(&sport, uh, 2);
      /* Each guest with a relay for this peer gets the answer once. */
      uint32_t done[8];
      size_t ndone = 0;
      for (NbdsRelay *r = nbdsHead.next; r != &nbdsHead && ndone < 8; r = r->next) {
         if (r->hostAddr != to || r->dst != from ||
             std::find(done, done + ndone, r->guest) != done + ndone) {
            continue;
         }
         done[ndone++] = r->guest;
         SkBuff *skb = SkBuff_Alloc(NAT_HEADROOM + (unsigned)ulen);
         if (skb == nullptr) {
            return;
         }
         SkBuff_Reserve(skb, NAT_HEADROOM);
         memcpy(SkBuff_Put(skb, (unsigned)(ulen - 8)), uh + 8, ulen - 8);
         NatUdp_Send(r->guest, htons(138), r->dst, sport, skb);
      }
   }
}

void
IdleScan(NatTimer *, void *)
{
   long now = natNow.tv_sec;
   for (NbdsRelay *r = nbdsHead.next, *n; r != &nbdsHead; r = n) {
      n = r->next;
      if (now - r->lastUse >= nbdsTimeout) {
         NbdsFree(r);
      }
   }
   if (nbdsHead.next != &nbdsHead) {
      NatTimer_AddIn(&idleTimer, nbdsTimeout * 1000L);
   }
}

void
MoveFront(NbdsRelay *r)
{
   r->prev->next = r->next;
   r->next->prev = r->prev;
   r->next = nbdsHead.next;
   r->prev = &nbdsHead;
   nbdsHead.next->prev = r;
   nbdsHead.next = r;
}

bool
NbnsOpcodeOf(const uint8_t *msg, size_t len, bool *response, int *opcode)
{
   if (len < 12) {
      return false;
   }
   *response = (msg[2] & 0x80) != 0;
   *opcode = (msg[2] >> 3) & 0x0F;
   return true;
}

} // namespace

bool
Nbns_RewriteRequest(uint8_t *msg, size_t len, uint32_t host)
{
   bool response;
   int op;
   if (!NbnsOpcodeOf(msg, len, &response, &op) || response ||
       !(op == 5 || op == 6 || op == 8 || op == 15) || len < 68) {
      return false;
   }
   NatPutAddr(msg + 64, host);
   return true;
}

bool
Nbns_RewriteAnswer(uint8_t *msg, size_t len, uint32_t guest)
{
   bool response;
   int op;
   if (len < 62 || !NbnsOpcodeOf(msg, len, &response, &op) || !response ||
       !(op == 5 || op == 6 || op == 8)) {
      return false;
   }
   NatPutAddr(msg + 58, guest);
   return true;
}

int
Netbios_ParseSmbConf(const char *text, size_t len, uint32_t *list, int count)
{
   const char *p = text, *end = text + len;
   while (p < end) {
      const char *lf = static_cast<const char *>(memchr(p, '\n', (size_t)(end - p)));
      const char *le = lf != nullptr ? lf : end;
      if (le - p < NB_LINE_MAX) {
         count = ParseLine(p, le, list, count);
      }
      p = lf != nullptr ? lf + 1 : end;
   }
   return count;
}

int
Netbios_LoadWins(void)
{
   if (!winsSetting.empty()) {
      const char *s = winsSetting.c_str();
      const char *end = s + winsSetting.size();
      std::string tok;
      while (s < end) {
         s = Token(s, end, "; \t", &tok);
         if (!tok.empty()) {
            winsCount = AddServer(wins, winsCount, tok.c_str());
         }
      }
   } else {
      ReadSmbConf();
   }
   if (winsIndex >= winsCount) {
      winsIndex = 0;
   }
   return winsCount;
}

size_t
Nbds_RelayCount(void)
{
   return nbdsCount;
}

size_t
Nbns_RelayCount(void)
{
   return nbnsCount;
}

void
Netbios_SetSmbConfPath(const char *path)
{
   smbConfPath = path;
   smbSeen = false;
}

int
Netbios_WinsCount(void)
{
   return winsCount;
}

uint32_t
Netbios_WinsServer(int i)
{
   return i >= 0 && i < winsCount ? wins[i] : 0;
}

void
Netbios_Init(void)
{
   if (initialised) {
      NatTimer_Remove(&idleTimer);
   }
   initialised = true;
   nbnsTimeout = NatConf_GetInt("netbios", "nbnsTimeout", 2);
   nbnsRetries = NatConf_GetInt("netbios", "nbnsRetries", 3);
   nbdsTimeout = NatConf_GetInt("netbios", "nbdsTimeout", 3);
   char *w = NatConf_GetString("netbios", "winsServer");
   winsSetting = w != nullptr ? w : "";
   free(w);
   NatTimer_Init(&idleTimer, IdleScan, nullptr);
   Netbios_LoadWins();
}

void
Nbns_Relay(SkBuff *skb, bool toWins)
{
   if (toWins) {
      if (winsCount == 0 || natNow.tv_sec - lastQuery >= NB_REFRESH_SECS) {
         Netbios_LoadWins();
      }
      if (winsCount == 0) {
         return;
      }
   }
   lastQuery = natNow.tv_sec;
   if (SharedFd(&nbnsSocket, false, NbnsAnswer) < 0) {
      return;
   }
   bool response;
   int op;
   bool registration = NbnsOpcodeOf(skb->data, skb->len, &response, &op) && !response &&
                       (op == 5 || op == 6 || op == 8 || op == 15);
   if (registration && skb->len < 68) {
      return;
   }
   NbnsRelay *r = static_cast<NbnsRelay *>(calloc(1, sizeof *r));
   if (r == nullptr) {
      return;
   }
   if (nbnsCount >= NB_MAX_RELAYS) {
      NbnsFree(nbnsHead.prev);   /* the oldest query gives way */
   }
   NatTimer_Init(&r->timer, NbnsRetry, r);
   r->guest = NatGetAddr(skb->nh + 12);
   r->dst = NatGetAddr(skb->nh + 16);
   memcpy(&r->guestPort, skb->h, 2);
   memcpy(&r->dstPort, skb->h + 2, 2);
   r->toWins = toWins;
   r->tries = 1;
   r->server = winsIndex < winsCount ? winsIndex : 0;
   skb->users++;
   r->query = skb;
   r->next = nbnsHead.next;
   r->prev = &nbnsHead;
   nbnsHead.next->prev = r;
   nbnsHead.next = r;
   nbnsCount++;
   if (registration) {
      uint32_t dest = toWins ? wins[r->server] : r->dst;
      Nbns_RewriteRequest(skb->data, skb->len, HostAddrToward(dest, htons(137)));
   }
   if (!NbnsSend(r)) {
      int err = errno;
      NatIcmp_SendErrno(skb, EHOSTDOWN);
      NatIcmp_SendErrno(skb, err);
      NbnsFree(r);
      return;
   }
   NatTimer_AddIn(&r->timer, nbnsTimeout * 1000L);
}

int
Nbds_Rewrite(SkBuff *skb)
{
   uint8_t *d = skb->data;
   size_t len = skb->len;
   if (len < 10) {
      return -1;
   }
   if (d[0] != 0x10 && d[0] != 0x11) {
      return 0;
   }
   /* The look-up reads the encoded source name: it must be there whole. */
   if (len < NBDS_MIN_LEN) {
      return -1;
   }
   uint32_t dst = NatGetAddr(skb->nh + 16);
   uint32_t guest = NatGetAddr(skb->nh + 12);
   const uint8_t *name = d + NBDS_NAME_OFF;
   for (NbdsRelay *r = nbdsHead.next; r != &nbdsHead; r = r->next) {
      if (r->dst == dst && memcmp(r->name, name, NBDS_NAME_LEN) == 0) {
         r->lastUse = natNow.tv_sec;
         r->guest = guest;
         MoveFront(r);
         NatPutAddr(d + 4, r->hostAddr);
         return 0;
      }
   }
   if (SharedFd(&nbdsSocket, true, NbdsAnswer) < 0) {
      return -1;
   }
   uint32_t host = HostAddrToward(dst, htons(138));
   if (host == 0) {
      return -1;
   }
   NbdsRelay *r = static_cast<NbdsRelay *>(calloc(1, sizeof *r));
   if (r == nullptr) {
      return -1;
   }
   if (nbdsCount >= NB_MAX_RELAYS) {
      NbdsFree(nbdsHead.prev);   /* the least recently used relay gives way */
   }
   r->guest = guest;
   memcpy(r->name, name, NBDS_NAME_LEN);
   r->dst = dst;
   r->lastUse = natNow.tv_sec;
   r->hostAddr = host;
   bool wasEmpty = nbdsHead.next == &nbdsHead;
   r->next = nbdsHead.next;
   r->prev = &nbdsHead;
   nbdsHead.next->prev = r;
   nbdsHead.next = r;
   nbdsCount++;
   if (nbdsTimeout > 0 && wasEmpty) {
      NatTimer_AddIn(&idleTimer, nbdsTimeout * 1000L);
   }
   NatPutAddr(d + 4, r->hostAddr);
   return 0;
}
