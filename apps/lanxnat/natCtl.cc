/*
 * The control port: a small line protocol on a UNIX stream socket named after the
 * daemon's pid, and on a TCP port of the external address when [host] configport is set.
 * "CONNS" (or "S") dumps every table, "QUIT" ends the connection. Commands are read a byte
 * at a time, at most 99 bytes per event, so one talkative client cannot hold the loop; a
 * reply that does not fit the socket waits for POLLOUT.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "natd.h"

#define CTL_MAX_LINE 1024
#define CTL_BURST 99

namespace {

struct Listener {
   NatPollEntry entry;
   char *path;   /* UNIX listener only */
   NatTimer retry;
};

struct CtlConn {
   NatPollEntry entry;
   CtlConn *next, *prev;
   NatTextBuf line, out;
   bool overlong;
   size_t outPos;
   bool quit;
   short events;
};

CtlConn head = { {}, &head, &head, {}, {}, false, 0, false, 0 };
unsigned connCount;
std::string unixPath;

void
ListenerDestroy(NatPollEntry *e)
{
   Listener *l = reinterpret_cast<Listener *>(e);
   NatTimer_Remove(&l->retry);
   if (e->fd >= 0) {
      close(e->fd);
   }
   if (l->path != nullptr) {
      unlink(l->path);
      unixPath.clear();
      free(l->path);
   }
   free(l);
}

void
ConnDestroy(NatPollEntry *e)
{
   CtlConn *c = reinterpret_cast<CtlConn *>(e);
   c->prev->next = c->next;
   c->next->prev = c->prev;
   connCount--;
   if (e->fd >= 0) {
      close(e->fd);
   }
   NatTextBuf_Clear(&c->line);
   NatTextBuf_Clear(&c->out);
   free(c);
}

void
SetEvents(CtlConn *c, short ev)
{
   c->events = ev;
   NatPoll_SetEvents(&c->entry, ev);
}

/* Writes what is left of the output; false when the connection was deleted. */
bool
SendOutput(CtlConn *c, bool wasPollout)
{
   if (wasPollout) {
      SetEvents(c, (short)(c->events & ~POLLOUT));
   }
   while (c->outPos < c->out.len) {
      ssize_t n = send(c->entry.fd, c->out.data + c->outPos, c->out.len - c->outPos,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
         if (errno == EAGAIN || errno == EINTR) {
            SetEvents(c, POLLOUT);
            return true;
         }
         NatPoll_Delete(&c->entry);
         return false;
      }
      c->outPos += (size_t)n;
   }
   NatTextBuf_Clear(&c->out);
   c->outPos = 0;
   if (c->quit) {
      /* Closing with unread input would reset the connection, and a reset may discard
       * the "200 OK" the client has not read yet: what the client already sent (the LF
       * after "QUIT\r", say) is read and dropped first. */
      shutdown(c->entry.fd, SHUT_WR);
      char sink[512];
      for (int i = 0; i < 16 && recv(c->entry.fd, sink, sizeof sink, MSG_DONTWAIT) > 0; i++) {
      }
      NatPoll_Delete(&c->entry);
      return false;
   }
   SetEvents(c, POLLIN);
   return true;
}

void
PeerText(int fd, char *text, size_t size)
{
   struct sockaddr_storage ss;
   socklen_t sl = sizeof ss;
   memset(&ss, 0, sizeof ss);
   if (getpeername(fd, (struct sockaddr *)&ss, &sl) < 0) {
      snprintf(text, size, "<error %s>", strerror(errno));
      return;
   }
   if (ss.ss_family == AF_INET) {
      const struct sockaddr_in *sin = reinterpret_cast<const struct sockaddr_in *>(&ss);
      const uint8_t *a = reinterpret_cast<const uint8_t *>(&sin->sin_addr.s_addr);
      snprintf(text, size, "%u.%u.%u.%u/%u", a[0], a[1], a[2], a[3], ntohs(sin->sin_port));
   } else if (ss.ss_family == AF_UNIX) {
      const struct sockaddr_un *sun = reinterpret_cast<const struct sockaddr_un *>(&ss);
      size_t plen = sl > offsetof(struct sockaddr_un, sun_path)
                       ? sl - offsetof(struct sockaddr_un, sun_path) : 0;
      if (plen == 0) {
         snprintf(text, size, "<zero>");
      } else if (sl >= 3 && sl <= sizeof(struct sockaddr_un)) {
         /* The path is shown as data, never as a format. */
         size_t n = strnlen(sun->sun_path, plen);
         if (sun->sun_path[0] == '\0') {
            n = plen;
         }
         if (n > size - 1) {
            n = size - 1;
         }
         memcpy(text, sun->sun_path, n);
         text[n] = '\0';
         for (size_t i = 0; i < n; i++) {
            if (text[i] == '\0') {
               text[i] = '@';
            }
         }
      } else {
         snprintf(text, size, "<wrong UNIX data>");
      }
   } else {
      snprintf(text, size, "<unknown>");
   }
}

void
DumpControl(std::string *out)
{
   char line[256];
   out->append("210-Control connections\r\n");
   unsigned n = 0;
   for (CtlConn *c = head.prev; c != &head; c = c->prev) {
      char peer[121];
      PeerText(c->entry.fd, peer, sizeof peer);
      snprintf(line, sizeof line, "211-fd %u, from ", (unsigned)c->entry.fd);
      out->append(line);
      out->append(peer);
      out->append("\r\n");
      n++;
   }
   snprintf(line, sizeof line, "219-%u entries\r\n", n);
   out->append(line);
}

/* Runs one complete line; false when the connection was deleted. */
bool
Command(CtlConn *c)
{
   NatTextBuf_Clear(&c->out);
   c->outPos = 0;
   bool reply = true;
   if (c->line.error) {
      NatTextBuf_AppendStr(&c->out, "500 Not enough memory\r\n");
   } else if (c->overlong) {
      NatTextBuf_AppendStr(&c->out, "502 Unknown command\r\n");
   } else if (c->line.len == 0) {
      reply = false;
   } else {
      std::string_view cmd(c->line.data, c->line.len);
      if ((cmd.size() == 5 && strncasecmp(c->line.data, "CONNS", 5) == 0) ||
          (cmd.size() == 1 && (cmd[0] == 's' || cmd[0] == 'S'))) {
         try {
            std::string dump;
            NatControl_Dump(&dump);
            NatTextBuf_Append(&c->out, dump.data(), dump.size());
         } catch (const std::bad_alloc &) {
            NatTextBuf_Clear(&c->out);
            c->out.error = true;
         }
      } else if (cmd.size() == 4 && strncasecmp(c->line.data, "QUIT", 4) == 0) {
         NatTextBuf_AppendStr(&c->out, "200 OK\r\n");
         c->quit = true;
      } else {
         NatTextBuf_AppendStr(&c->out, "502 Unknown command\r\n");
      }
   }
   NatTextBuf_Clear(&c->line);
   c->overlong = false;
   if (c->out.error) {
      NatTextBuf_Clear(&c->out);
      NatTextBuf_AppendStr(&c->out, "501 Not enough memory for command output\r\n");
   }
   if (reply) {
      return SendOutput(c, false);
   }
   return true;
}

void
ConnEvent(NatPollEntry *e, struct pollfd *pfd)
{
   CtlConn *c = reinterpret_cast<CtlConn *>(e);
   if (pfd->revents & POLLOUT) {
      if (!SendOutput(c, true)) {
         return;
      }
   }
   if (!(pfd->revents & (POLLIN | POLLHUP | POLLERR)) || (c->events & POLLOUT)) {
      return;
   }
   for (int i = 0; i < CTL_BURST; i++) {
      char b;
      ssize_t n = recv(e->fd, &b, 1, MSG_DONTWAIT);
      if (n == 0) {
         NatPoll_Delete(e);
         return;
      }
      if (n < 0) {
         if (errno != EAGAIN && errno != EINTR) {
            NatPoll_Delete(e);
         }
         return;
      }
      if (b != '\r' && b != '\n') {
         if (c->line.len >= CTL_MAX_LINE) {
            c->overlong = true;
         } else {
            NatTextBuf_Append(&c->line, &b, 1);
         }
         continue;
      }
      if (!Command(c)) {
         return;
      }
      if (c->events & POLLOUT) {
         return;
      }
   }
}

void
Accept(NatPollEntry *e, struct pollfd *)
{
   if (!NatControl_Adopt(e->fd, true)) {
      NatPoll_BackOffListener(e, &reinterpret_cast<Listener *>(e)->retry, errno);
   }
}

void
ListenAgain(NatTimer *, void *data)
{
   NatPoll_ListenAgain(static_cast<NatPollEntry *>(data));
}

} // namespace

bool
NatControl_Adopt(int fd, bool accept)
{
   CtlConn *c = static_cast<CtlConn *>(calloc(1, sizeof *c));
   if (c == nullptr) {
      if (!accept) {
         close(fd);
      }
      return false;
   }
   NatPoll_InitEntry(&c->entry, ConnEvent, ConnDestroy);
   c->entry.owner = c;
   NatTextBuf_Init(&c->line);
   NatTextBuf_Init(&c->out);
   c->next = &head;
   c->prev = head.prev;
   head.prev->next = c;
   head.prev = c;
   connCount++;
   c->entry.fd = accept ? accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK) : fd;
   if (!accept && c->entry.fd >= 0) {
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
   }
   if (c->entry.fd >= 0 && accept) {
      /*
       * A guest's connection to any host address reaches this listener through the
       * NAT's own sockets: the tables are for the host, not for the guests.
       */
      struct sockaddr_in peer;
      socklen_t pl = sizeof peer;
      if (getpeername(c->entry.fd, (struct sockaddr *)&peer, &pl) == 0 &&
          peer.sin_family == AF_INET && TcpNat_IsOwnSocket(&peer)) {
         ConnDestroy(&c->entry);
         errno = EPERM;
         return false;
      }
   }
   if (c->entry.fd < 0 || NatPoll_Add(&c->entry) < 0) {
      int err = c->entry.fd < 0 ? errno : ENOMEM;
      ConnDestroy(&c->entry);
      errno = err;   /* the listener backs off when descriptors ran out */
      return false;
   }
   SetEvents(c, POLLIN);
   return true;
}

namespace {

void
AddListener(int fd, char *path)
{
   Listener *l = static_cast<Listener *>(calloc(1, sizeof *l));
   if (l == nullptr) {
      close(fd);
      if (path != nullptr) {
         unlink(path);
         free(path);
      }
      return;
   }
   NatPoll_InitEntry(&l->entry, Accept, ListenerDestroy);
   NatTimer_Init(&l->retry, ListenAgain, &l->entry);
   l->entry.owner = l;
   l->entry.fd = fd;
   l->path = path;
   if (NatPoll_Add(&l->entry) < 0) {
      ListenerDestroy(&l->entry);
      return;
   }
   if (path != nullptr) {
      unixPath = path;
   }
   NatPoll_SetEvents(&l->entry, POLLIN);
}

} // namespace

namespace {

/*
 * A daemon ended by SIGKILL leaves its socket behind, and the next one is named after a
 * new pid: without this every start would add one. A socket of this name that refuses a
 * connection has no daemon behind it any more.
 */
void
RemoveStaleSockets(void)
{
   DIR *d = opendir("/var/run");
   if (d == nullptr) {
      return;
   }
   unsigned self = (unsigned)getpid();
   int checked = 0;
   struct dirent *de;
   while ((de = readdir(d)) != nullptr && checked < 4096) {
      const char *n = de->d_name;
      if (strncmp(n, "lanxnat.", 8) != 0 || n[8] == '\0' ||
          strspn(n + 8, "0123456789") != strlen(n + 8) || strlen(n) > 32) {
         continue;
      }
      checked++;
      char *end;
      unsigned long pid = strtoul(n + 8, &end, 10);
      if (pid == self) {
         continue;
      }
      struct sockaddr_un sun;
      memset(&sun, 0, sizeof sun);
      sun.sun_family = AF_UNIX;
      snprintf(sun.sun_path, sizeof sun.sun_path, "/var/run/%.32s", n);
      struct stat st;
      if (lstat(sun.sun_path, &st) < 0 || !S_ISSOCK(st.st_mode)) {
         continue;
      }
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) {
         break;
      }
      if (connect(fd, (struct sockaddr *)&sun, sizeof sun) < 0 && errno == ECONNREFUSED) {
         unlink(sun.sun_path);
      }
      close(fd);
   }
   closedir(d);
}

} // namespace

void
NatControl_InitUnix(void)
{
   RemoveStaleSockets();
   struct sockaddr_un sun;
   memset(&sun, 0, sizeof sun);
   sun.sun_family = AF_UNIX;
   snprintf(sun.sun_path, sizeof sun.sun_path, "/var/run/lanxnat.%u", (unsigned)getpid());
   int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
   if (fd < 0) {
      return;
   }
   unlink(sun.sun_path);
   /* Root's daemon, root's socket: the dump shows every guest's connections. */
   mode_t old = umask(0177);
   int rc = bind(fd, (struct sockaddr *)&sun, sizeof sun);
   umask(old);
   if (rc < 0 || listen(fd, 10) < 0) {
      if (rc == 0) {
         unlink(sun.sun_path);
      }
      close(fd);
      return;
   }
   char *path = strdup(sun.sun_path);
   if (path == nullptr) {
      unlink(sun.sun_path);
      close(fd);
      return;
   }
   AddListener(fd, path);
}

static int tcpPort = 0;

void
NatControl_InitTcp(void)
{
   int port = NatConf_GetInt("host", "configport", 0);
   if (port <= 0 || port >= 65536) {
      return;
   }
   int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
   if (fd < 0) {
      return;
   }
   int one = 1;
   struct sockaddr_in sin;
   memset(&sin, 0, sizeof sin);
   sin.sin_family = AF_INET;
   sin.sin_addr.s_addr = natG.extIP;
   sin.sin_port = htons((uint16_t)port);
   if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0 ||
       bind(fd, (struct sockaddr *)&sin, sizeof sin) < 0 || listen(fd, 10) < 0) {
      close(fd);
      return;
   }
   AddListener(fd, nullptr);
   tcpPort = port;
}

bool
NatControl_IsTcpPort(int port)
{
   return tcpPort != 0 && port == tcpPort;
}

const char *
NatControl_UnixPath(void)
{
   return unixPath.c_str();
}

void
NatControl_Dump(std::string *out)
{
   DumpControl(out);
   NatArp_DumpTable(out);
   NatUdp_DumpTable(out);
   NatIcmp_DumpTable(out);
   TcpNat_DumpTable(out);
   NatTcpForward_DumpTable(out);
   out->append("200 OK\r\n");
}
