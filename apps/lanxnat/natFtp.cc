/*
 * FTP command rewriting. FTP announces data-connection endpoints inside its control
 * connection; behind the NAT those carry the guest's private address. The rewriter sits in
 * both byte streams of a control connection, looks only at the first word of each line, and
 * holds back the lines that announce an endpoint until their LF so it can rewrite them
 * whole. Where the outside has to connect in, it opens a one-shot forwarding listener that
 * admits only the control connection's peer.
 *
 * Outgoing (guest is the client): PORT/EPRT from the guest name a listener on the host;
 * 227/229 replies name the server as the guest knows it. Incoming (guest is the server,
 * behind a forward to its port 21): 227/229 replies from the guest name a listener on the
 * host; a client's PORT/EPRT naming 127.0.0.1 names the gateway instead.
 *
 * Every byte comes from a guest or a peer: a held word or line is capped, and a line past
 * the cap passes unchanged without being parsed.
 */
#include <ctype.h>
#include <errno.h>
#include <new>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "natd.h"
#include "natFtp.h"

#define FTP_MAX_HOLD 1024

namespace {

enum { L_WORD, L_HOLD, L_PASS };
enum { W_MORE, W_HOLD, W_PASS };

struct LineState {
   int mode = L_WORD;
   std::string hold;
};

} // namespace

struct FtpAlgState {
   const TcpNatOps *saved = nullptr;
   TcpNatConn *conn = nullptr;
   bool incoming = false;
   int activeFtp = 1;
   uint32_t guest = 0, remote = 0, local = 0;
   LineState up, down;        /* guest to host, host to guest */
   std::string toGuest;       /* rewritten text not yet delivered */
   std::string made;          /* the daemon's own replies */
   bool hostEof = false;
   NatTcpForward *listener = nullptr;
};

namespace {

typedef int (*Classify)(FtpAlgState *s, const std::string &word);
typedef bool (*Rewrite)(FtpAlgState *s, const std::string &line, std::string *out);

bool
IsEnd(char b)
{
   return b == ' ' || b == '\r' || b == '\n';
}

/* The stream engine: lines ending in LF, state kept across chunks. */
void
Process(FtpAlgState *s, LineState *ls, const uint8_t *p, size_t n, std::string *out,
        Classify classify, Rewrite rewrite)
{
   const char *c = reinterpret_cast<const char *>(p);
   size_t i = 0;
   while (i < n) {
      switch (ls->mode) {
      case L_PASS: {
         const char *lf = static_cast<const char *>(memchr(c + i, '\n', n - i));
         size_t end = lf != nullptr ? (size_t)(lf - c) + 1 : n;
         out->append(c + i, end - i);
         i = end;
         if (lf != nullptr) {
            ls->mode = L_WORD;
         }
         break;
      }
      case L_WORD: {
         char b = c[i++];
         ls->hold.push_back(b);
         int r = classify(s, ls->hold);
         if (r == W_MORE) {
            break;
         }
         if (r == W_HOLD && b != '\n') {
            ls->mode = L_HOLD;
            break;
         }
         out->append(ls->hold);
         ls->hold.clear();
         ls->mode = b == '\n' ? L_WORD : L_PASS;
         break;
      }
      case L_HOLD: {
         const char *lf = static_cast<const char *>(memchr(c + i, '\n', n - i));
         size_t end = lf != nullptr ? (size_t)(lf - c) + 1 : n;
         size_t take = end - i;
         if (ls->hold.size() + take > FTP_MAX_HOLD) {
            out->append(ls->hold);
            out->append(c + i, take);
            ls->hold.clear();
            i = end;
            ls->mode = lf != nullptr ? L_WORD : L_PASS;
            break;
         }
         ls->hold.append(c + i, take);
         i = end;
         if (lf != nullptr) {
            std::string r;
            if (rewrite(s, ls->hold, &r)) {
               out->append(r);
            } else {
               out->append(ls->hold);
            }
            ls->hold.clear();
            ls->mode = L_WORD;
         }
         break;
      }
      }
   }
}

/* ---- parsing helpers ---------------------------------------------------------------- */

struct Cursor {
   const char *p, *end;
   bool At(char ch) const { return p < end && *p == ch; }
   bool Eof() const { return p >= end; }
};

/* A decimal number of at most max; false when there is none or it is too large. */
bool
Number(Cursor *cu, unsigned max, unsigned *v)
{
   if (cu->Eof() || !isdigit((unsigned char)*cu->p)) {
      return false;
   }
   unsigned long x = 0;
   while (!cu->Eof() && isdigit((unsigned char)*cu->p)) {
      x = x * 10 + (unsigned)(*cu->p - '0');
      if (x > max) {
         return false;
      }
      cu->p++;
   }
   *v = (unsigned)x;
   return true;
}

/* n comma-separated numbers 0-255. */
bool
CommaNumbers(Cursor *cu, unsigned *v, int n)
{
   for (int k = 0; k < n; k++) {
      if (k > 0) {
         if (!cu->At(',')) {
            return false;
         }
         cu->p++;
      }
      if (!Number(cu, 255, &v[k])) {
         return false;
      }
   }
   return true;
}

uint32_t
AddrOf(const unsigned *v)
{
   uint8_t b[4] = { (uint8_t)v[0], (uint8_t)v[1], (uint8_t)v[2], (uint8_t)v[3] };
   uint32_t a;
   memcpy(&a, b, 4);
   return a;
}

/* A dotted address of four numbers ending at delim; empty gives 0 when allowEmpty. */
bool
Dotted(Cursor *cu, char delim, bool allowEmpty, uint32_t *addr)
{
   if (cu->At(delim)) {
      *addr = 0;
      return allowEmpty;
   }
   unsigned v[4];
   for (int k = 0; k < 4; k++) {
      if (k > 0) {
         if (!cu->At('.')) {
            return false;
         }
         cu->p++;
      }
      if (!Number(cu, 255, &v[k])) {
         return false;
      }
   }
   *addr = AddrOf(v);
   return cu->At(delim);
}

/* The protocol field of EPRT/EPSV: leading zeros, then "1" (or nothing when optional). */
bool
ProtoOne(Cursor *cu, char delim, bool optional)
{
   while (cu->At('0')) {
      cu->p++;
   }
   if (cu->At('1')) {
      cu->p++;
   } else if (!optional) {
      return false;
   }
   return cu->At(delim);
}

std::string
Quad(uint32_t addr, unsigned port, const char *fmt)
{
   const uint8_t *a = reinterpret_cast<const uint8_t *>(&addr);
   char buf[96];
   snprintf(buf, sizeof buf, fmt, a[0], a[1], a[2], a[3], port >> 8, port & 0xFF);
   return buf;
}

/* The announcement of an endpoint: PORT-style or EPRT-style. */
struct Endpoint {
   bool extended;
   char delim;
   uint32_t addr;
   unsigned port;
   const char *argStart, *argEnd;   /* the replaced text */
};

/*
 * The endpoint at the cursor, in the PORT form "a,b,c,d,p1,p2" or the EPRT form
 * "|1|a.b.c.d|port|"; a reply's field ends with ")", a command's with the line.
 */
bool
ParseEndpoint(Cursor cu, bool reply, Endpoint *ep)
{
   ep->argStart = cu.p;
   if (!ep->extended) {
      unsigned v[6];
      if (!CommaNumbers(&cu, v, 6) ||
          !(reply ? cu.At(')') : cu.At('\r') || cu.At('\n') || cu.At(' '))) {
         return false;
      }
      ep->addr = AddrOf(v);
      ep->port = v[4] << 8 | v[5];
      ep->argEnd = cu.p;
      return true;
   }
   if (cu.Eof() || *cu.p < 0x21 || *cu.p > 0x7e) {
      return false;
   }
   char d = *cu.p++;
   ep->delim = d;
   if (!ProtoOne(&cu, d, reply)) {
      return false;
   }
   cu.p++;
   if (!Dotted(&cu, d, reply, &ep->addr)) {
      return false;
   }
   cu.p++;
   unsigned port;
   if (!Number(&cu, 65535, &port) || !cu.At(d)) {
      return false;
   }
   cu.p++;
   if (reply && !cu.At(')')) {
      return false;
   }
   ep->port = port;
   ep->argEnd = cu.p;
   return true;
}

/* "PORT a,b,c,d,p1,p2" or "EPRT |1|a.b.c.d|port|" after the word and spaces/tabs. */
bool
ParseCommand(const std::string &line, bool tabs, Endpoint *ep)
{
   Cursor cu = { line.data() + 4, line.data() + line.size() };
   ep->extended = strncasecmp(line.data(), "EPRT", 4) == 0;
   while (cu.At(' ') || (tabs && cu.At('\t'))) {
      cu.p++;
   }
   return ParseEndpoint(cu, false, ep);
}

/* "227 ...(a,b,c,d,p1,p2)..." or "229 ...(|||port|)...": the parenthesised field. */
bool
ParseReply(const std::string &line, bool, Endpoint *ep)
{
   ep->extended = line.compare(0, 3, "229") == 0;
   size_t open = line.find('(', 4);
   if (open == std::string::npos) {
      return false;
   }
   return ParseEndpoint(Cursor{ line.data() + open + 1, line.data() + line.size() }, true, ep);
}

/* ---- listeners ------------------------------------------------------------------------ */

void
DropListener(FtpAlgState *s)
{
   if (s->listener != nullptr) {
      NatTcpForward_Delete(s->listener);
      s->listener = nullptr;
   }
}

uint32_t
LocalAddr(FtpAlgState *s)
{
   if (s->conn != nullptr) {
      s->local = TcpNat_LocalAddr(s->conn);
   }
   return s->local;
}

/* A listener for one connection from the control connection's peer, forwarded to the
 * announced endpoint; its port (network order), 0 on failure. */
uint16_t
OpenListener(FtpAlgState *s, uint32_t to, unsigned port)
{
   DropListener(s);
   /* A peer reached through the gateway address is really on the host's loopback. */
   uint32_t peer = s->remote == natG.gateway ? htonl(INADDR_LOOPBACK) : s->remote;
   NatTcpForward *f = NatTcpForward_Create(to, htons((uint16_t)port), peer, 0, 1, 0);
   if (f == nullptr) {
      return 0;
   }
   uint16_t p = NatTcpForward_Port(f);
   if (p == 0) {
      NatTcpForward_Delete(f);
      return 0;
   }
   s->listener = f;
   NatTcpForward_SetLink(f, &s->listener);
   return p;
}

/* ---- outgoing: guest commands, server replies ------------------------------------------ */

int
ClassifyOutCommand(FtpAlgState *s, const std::string &w)
{
   char last = w.back();
   if (!IsEnd(last)) {
      return w.size() > 4 ? W_PASS : W_MORE;
   }
   if (w.size() != 5) {
      return W_PASS;
   }
   if (strncasecmp(w.data(), "ABOR", 4) == 0) {
      DropListener(s);
      return W_PASS;
   }
   if (last == ' ' &&
       (strncasecmp(w.data(), "PORT", 4) == 0 || strncasecmp(w.data(), "EPRT", 4) == 0)) {
      return W_HOLD;
   }
   return W_PASS;
}

bool
RewriteOutCommand(FtpAlgState *s, const std::string &line, std::string *out)
{
   Endpoint ep;
   if (!ParseCommand(line, false, &ep)) {
      return false;
   }
   if (!s->activeFtp) {
      s->made.append(ep.extended
                        ? "500 Use EPSV instead of EPRT, incoming connections are disabled\r\n"
                        : "500 Use PASV instead of PORT, incoming connections are disabled\r\n");
      if (s->conn != nullptr) {
         TcpNat_SetReadPending(s->conn, true);
      }
      out->clear();
      return true;
   }
   /* Only the guest's own address: a data connection toward anyone else would let the
    * server reach past the guest. */
   if (ep.addr != s->guest) {
      return false;
   }
   uint32_t host = LocalAddr(s);
   uint16_t lp = OpenListener(s, ep.addr, ep.port);
   if (lp == 0) {
      return false;
   }
   unsigned port = ntohs(lp);
   if (ep.extended) {
      const uint8_t *a = reinterpret_cast<const uint8_t *>(&host);
      char buf[64];
      snprintf(buf, sizeof buf, "EPRT |1|%u.%u.%u.%u|%u|\r\n", a[0], a[1], a[2], a[3], port);
      *out = buf;
   } else {
      *out = Quad(host, port, "PORT %u,%u,%u,%u,%u,%u\r\n");
   }
   return true;
}

/* "227 " or "229 " at the start of a line. */
int
ClassifyReply(FtpAlgState *, const std::string &w)
{
   static const char *const codes[] = { "227 ", "229 " };
   for (const char *code : codes) {
      if (w.size() <= 4 && memcmp(w.data(), code, w.size()) == 0) {
         return w.size() == 4 ? W_HOLD : W_MORE;
      }
   }
   return W_PASS;
}

bool
RewriteOutReply(FtpAlgState *s, const std::string &line, std::string *out)
{
   Endpoint ep;
   if (!ParseReply(line, false, &ep)) {
      return false;
   }
   std::string mid;
   if (ep.extended) {
      char buf[32];
      snprintf(buf, sizeof buf, "%c%c%c%u%c", ep.delim, ep.delim, ep.delim, ep.port, ep.delim);
      mid = buf;
   } else {
      mid = Quad(s->remote, ep.port, "%u,%u,%u,%u,%u,%u");
   }
   out->assign(line.data(), (size_t)(ep.argStart - line.data()));
   out->append(mid);
   out->append(ep.argEnd, (size_t)(line.data() + line.size() - ep.argEnd));
   return true;
}

/* ---- incoming: guest-server replies, client commands ----------------------------------- */

bool
RewriteInReply(FtpAlgState *s, const std::string &line, std::string *out)
{
   Endpoint ep;
   if (!ParseReply(line, true, &ep)) {
      return false;
   }
   uint32_t to = ep.addr == 0 ? s->guest : ep.addr;
   if (to != s->guest) {
      return false;
   }
   uint32_t host = LocalAddr(s);
   uint16_t lp = OpenListener(s, to, ep.port);
   if (lp == 0) {
      return false;
   }
   unsigned port = ntohs(lp);
   out->assign(line.data(), (size_t)(ep.argStart - line.data()));
   if (ep.extended) {
      char buf[32];
      snprintf(buf, sizeof buf, "|||%u|).\r\n", port);
      out->append(buf);
   } else {
      out->append(Quad(host, port, "%u,%u,%u,%u,%u,%u).\r\n"));
   }
   return true;
}

int
ClassifyInCommand(FtpAlgState *, const std::string &w)
{
   char last = w.back();
   if (w.size() < 5) {
      return IsEnd(last) || last == '\t' ? W_PASS : W_MORE;
   }
   if ((last == ' ' || last == '\t') &&
       (strncasecmp(w.data(), "PORT", 4) == 0 || strncasecmp(w.data(), "EPRT", 4) == 0)) {
      return W_HOLD;
   }
   return W_PASS;
}

bool
RewriteInCommand(FtpAlgState *, const std::string &line, std::string *out)
{
   Endpoint ep;
   if (!ParseCommand(line, true, &ep) || ep.addr != htonl(INADDR_LOOPBACK)) {
      return false;
   }
   std::string mid;
   if (ep.extended) {
      const uint8_t *a = reinterpret_cast<const uint8_t *>(&natG.gateway);
      char buf[64];
      char d = ep.delim;
      snprintf(buf, sizeof buf, "%c%u%c%u.%u.%u.%u%c%u%c", d, 1u, d, a[0], a[1], a[2], a[3], d,
               ep.port, d);
      mid = buf;
   } else {
      mid = Quad(natG.gateway, ep.port, "%u,%u,%u,%u,%u,%u");
   }
   out->assign(line.data(), (size_t)(ep.argStart - line.data()));
   out->append(mid);
   out->append(ep.argEnd, (size_t)(line.data() + line.size() - ep.argEnd));
   return true;
}

/* ---- the wrapped operations ------------------------------------------------------------ */

FtpAlgState *
StateOf(TcpNatConn *c)
{
   return static_cast<FtpAlgState *>(TcpNat_AlgState(c));
}

/* Copies pending text into buf: rewritten text first, then the daemon's own. */
size_t
TakePending(FtpAlgState *s, uint8_t *buf, size_t len)
{
   size_t n = 0;
   for (std::string *p : { &s->toGuest, &s->made }) {
      size_t k = p->size() < len - n ? p->size() : len - n;
      memcpy(buf + n, p->data(), k);
      p->erase(0, k);
      n += k;
   }
   if (s->conn != nullptr) {
      TcpNat_SetReadPending(s->conn, !s->toGuest.empty() || !s->made.empty());
   }
   return n;
}

ssize_t
Read(TcpNatConn *c, int fd, void *buf, size_t len)
{
   FtpAlgState *s = StateOf(c);
   uint8_t *b = static_cast<uint8_t *>(buf);
   if (len == 0) {
      return 0;
   }
   if (s->toGuest.empty() && s->made.empty()) {
      if (s->hostEof) {
         return 0;
      }
      ssize_t r = s->saved->read(c, fd, buf, len);
      if (r < 0) {
         return r;
      }
      int saved = errno;
      try {
         FtpAlg_FromHost(s, b, (size_t)r, r == 0, &s->toGuest);
      } catch (const std::bad_alloc &) {
         /* What cannot be rewritten goes on as it came. */
         s->toGuest.clear();
         s->down = LineState();
         return r;
      }
      if (r == 0 && s->toGuest.empty()) {
         return 0;
      }
      errno = saved;
   }
   size_t n = TakePending(s, b, len);
   if (n == 0) {
      errno = EAGAIN;
      return -1;
   }
   return (ssize_t)n;
}

ssize_t
Write(TcpNatConn *c, int fd, const void *buf, size_t len)
{
   return StateOf(c)->saved->write(c, fd, buf, len);
}

int
Shutdown(TcpNatConn *c, int fd)
{
   return StateOf(c)->saved->shutdown(c, fd);
}

int
Close(TcpNatConn *c, int fd)
{
   FtpAlgState *s = StateOf(c);
   const TcpNatOps *saved = s->saved;
   TcpNat_SetOps(c, saved);
   TcpNat_SetAlgState(c, nullptr);
   FtpAlg_FreeState(s);
   return saved->close(c, fd);
}

bool
Notify(TcpNatConn *c, const uint8_t *data, size_t len, bool fin, std::string *out)
{
   FtpAlgState *s = StateOf(c);
   try {
      FtpAlg_FromGuest(s, data, len, fin, out);
   } catch (const std::bad_alloc &) {
      s->up = LineState();
      return false;
   }
   if (s->saved->notify != nullptr) {
      std::string more;
      if (s->saved->notify(c, reinterpret_cast<const uint8_t *>(out->data()), out->size(),
                           fin, &more)) {
         *out = more;
      }
   }
   return out->size() != len || memcmp(out->data(), data, len) != 0;
}

const TcpNatOps ftpOps = { Read, Write, Shutdown, Close, Notify };

void
Attach(TcpNatConn *c, bool incoming)
{
   FtpAlgState *s = FtpAlg_NewState(incoming, TcpNat_Guest(c), TcpNat_Remote(c), 0);
   if (s == nullptr) {
      return;
   }
   s->conn = c;
   if (!incoming) {
      s->activeFtp = NatConf_GetInt("host", "activeftp", 1);
   }
   TcpNat_SetAlgState(c, s);
   s->saved = TcpNat_SetOps(c, &ftpOps);
}

} // namespace

FtpAlgState *
FtpAlg_NewState(bool incoming, uint32_t guest, uint32_t remote, uint32_t local)
{
   FtpAlgState *s = new (std::nothrow) FtpAlgState;
   if (s == nullptr) {
      return nullptr;
   }
   s->incoming = incoming;
   s->guest = guest;
   s->remote = remote;
   s->local = local;
   return s;
}

void
FtpAlg_SetActive(FtpAlgState *s, int active)
{
   s->activeFtp = active;
}

void
FtpAlg_FromGuest(FtpAlgState *s, const uint8_t *data, size_t len, bool fin, std::string *out)
{
   if (s->incoming) {
      Process(s, &s->up, data, len, out, ClassifyReply, RewriteInReply);
   } else {
      Process(s, &s->up, data, len, out, ClassifyOutCommand, RewriteOutCommand);
   }
   if (fin) {
      out->append(s->up.hold);
      s->up.hold.clear();
      s->up.mode = L_WORD;
   }
}

void
FtpAlg_FromHost(FtpAlgState *s, const uint8_t *data, size_t len, bool eof, std::string *out)
{
   if (s->incoming) {
      Process(s, &s->down, data, len, out, ClassifyInCommand, RewriteInCommand);
   } else {
      Process(s, &s->down, data, len, out, ClassifyReply, RewriteOutReply);
   }
   if (eof) {
      s->hostEof = true;
      out->append(s->down.hold);
      s->down.hold.clear();
      s->down.mode = L_WORD;
   }
}

std::string
FtpAlg_TakeMade(FtpAlgState *s)
{
   std::string m;
   m.swap(s->made);
   return m;
}

void
FtpAlg_FreeState(FtpAlgState *s)
{
   DropListener(s);
   delete s;
}

void
FtpAlg_AttachOutgoing(TcpNatConn *c)
{
   Attach(c, false);
}

void
FtpAlg_AttachIncoming(TcpNatConn *c)
{
   Attach(c, true);
}
