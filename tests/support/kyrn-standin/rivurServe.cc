// The stand-in as the process the authentication daemon starts and hands clients to.
//
// Installed as <libdir>/bin/zorvik-kyrn (set-uid root, as the VM program is) it is
// started with "CONFIG -@ ..." or with extra arguments before CONFIG; as zorvik-hostd
// with no argument; and by a test with "--serve KEY SOCKET..." for a management agent
// or a proxied service. It makes its socket directory, publishes the link of its key
// through the connection library, listens on "<socket>-fd" for each of its sockets,
// sends its pid to whoever connects, takes the descriptor with its five strings and
// answers on the passed connection with one JSON line of what it received and who it
// is (uid, gid, groups, arguments, environment, and under "start" what it was started
// with: umask, working directory, limits and open descriptors); with the "SSL" flag it
// first runs the server side of a TLS handshake on it, as a VM process does.
//
// The VM configuration chooses how a start fails: standin.fail = "stderr" (a line on
// standard error, exit 1), "silent" (exit 1), "hang" (never listens), "flood" (5000
// bytes of output, exit 1) or "servercontrol" (only that socket listens). It ends on
// SIGTERM or after standin.lifetime seconds (default 60) without a hand-off. A hand-off
// on "kyrn-vmdb" gets the VM's tree instead of the report (vmdbServe.cc), one on
// "mks" while that tree is served the VM's screen (its VNC server, vncCommands.cc), and
// one on "remoteDevice" then a console's image for a drive (remoteDeviceCommands.cc).
// Over TLS (a client that logged in over TCP) the tree is served through the process's
// own TLS session (tlsRelay.cc).
#include <errno.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <type_traits>
#include <string>
#include <vector>

#include "cnx.h"
#include "cnxInt.h"
#include "dictionary.h"
#include "msg.h"
#include "ssl.h"
#include "sslSocket.h"
#include "standin.h"

extern char **environ;

namespace standin {
namespace {

volatile sig_atomic_t stopping;

const char *const kVmSockets[] = { "mks", "control", "kyrn-vmdb", "ze-zad", "ze-zadssl",
                                   "kelpa-vmdb", "remoteDevice", "servercontrol" };

std::string
BaseName(const char *path)
{
   const char *slash = strrchr(path, '/');
   return slash != NULL ? slash + 1 : path;
}

// name = "value" lines of the VM configuration (first match wins).
std::map<std::string, std::string>
ReadConfig(const std::string &path)
{
   std::map<std::string, std::string> out;
   std::ifstream in(path);
   std::string line;
   for (int n = 0; n < 10000 && std::getline(in, line); n++) {
      size_t eq = line.find('=');
      if (eq == std::string::npos) {
         continue;
      }
      auto trim = [](std::string s) {
         size_t a = s.find_first_not_of(" \t\"");
         size_t b = s.find_last_not_of(" \t\"\r");
         return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
      };
      out.emplace(trim(line.substr(0, eq)), trim(line.substr(eq + 1)));
   }
   return out;
}

// Why the file is no VM configuration the process can run, or "" when it is one: a
// file that is not text, or text that is no list of settings (the dictionary's reason).
std::string
NotAConfiguration(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   std::string head(65536, '\0');
   in.read(&head[0], static_cast<std::streamsize>(head.size()));
   head.resize(static_cast<size_t>(in.gcount()));
   if (!in.bad() && head.find('\0') != std::string::npos) {
      return "it is not a text file";
   }
   Dictionary *d = Dictionary_Create();
   Msg_Reset(FALSE);
   bool ok = Dictionary_Load(d, path.c_str(), 0);
   Dictionary_Free(d);
   const char *m = ok ? nullptr : Msg_GetMessagesAndReset();
   if (ok) {
      return "";
   }
   std::string why = m != nullptr && *m != '\0' ? m : "it cannot be read";
   while (!why.empty() && (why.back() == '\n' || why.back() == '.')) {
      why.pop_back();
   }
   return why;
}

std::string
Json(const std::string &s)
{
   std::string o = "\"";
   for (unsigned char c : s) {
      if (c == '"' || c == '\\') {
         o += '\\';
         o += (char)c;
      } else if (c < 0x20 || c >= 0x7f) {
         char b[8];
         snprintf(b, sizeof b, "\\u%04x", c);
         o += b;
      } else {
         o += (char)c;
      }
   }
   return o + "\"";
}

template <typename T>
std::string
JsonList(const std::vector<T> &items)
{
   std::string o = "[";
   for (size_t i = 0; i < items.size(); i++) {
      if (i > 0) {
         o += ",";
      }
      if constexpr (std::is_same_v<T, std::string>) {
         o += Json(items[i]);
      } else {
         o += std::to_string(items[i]);
      }
   }
   return o + "]";
}

// What the process was started with, taken before it opens anything of its own.
std::string startState = "{}";

std::string
Limit(int resource)
{
   struct rlimit rl;
   if (getrlimit((__rlimit_resource)resource, &rl) != 0) {
      return "null";
   }
   auto one = [](rlim_t v) { return v == RLIM_INFINITY ? std::string("-1") : std::to_string(v); };
   return "[" + one(rl.rlim_cur) + "," + one(rl.rlim_max) + "]";
}

void
TakeStartState()
{
   mode_t mask = umask(0);
   umask(mask);
   char cwd[4096];
   if (getcwd(cwd, sizeof cwd) == NULL) {
      cwd[0] = '\0';
   }
   std::string fds = "{";
   // Bounded: a process has at most its descriptor limit of entries.
   DIR *d = opendir("/proc/self/fd");
   int own = d != NULL ? dirfd(d) : -1;
   for (struct dirent *e; d != NULL && (e = readdir(d)) != NULL;) {
      if (e->d_name[0] == '.' || atoi(e->d_name) == own) {
         continue;
      }
      char target[4096];
      ssize_t n = readlink(("/proc/self/fd/" + std::string(e->d_name)).c_str(), target,
                           sizeof target - 1);
      target[n > 0 ? n : 0] = '\0';
      fds += std::string(fds.size() > 1 ? "," : "") + Json(e->d_name) + ":" + Json(target);
   }
   if (d != NULL) {
      closedir(d);
   }
   startState = "{\"umask\":" + std::to_string(mask) + ",\"cwd\":" + Json(cwd) +
                ",\"fsize\":" + Limit(RLIMIT_FSIZE) + ",\"nofile\":" + Limit(RLIMIT_NOFILE) +
                ",\"core\":" + Limit(RLIMIT_CORE) + ",\"fds\":" + fds + "}}";
}

std::string
Report(const std::string &key, const std::string &socket, CnxConnection *cnx,
       const std::vector<std::string> &argv)
{
   uid_t ru, eu, su;
   gid_t rg, eg, sg;
   getresuid(&ru, &eu, &su);
   getresgid(&rg, &eg, &sg);
   int n = getgroups(0, NULL);
   std::vector<gid_t> g(n > 0 ? n : 0);
   if (n > 0) {
      getgroups(n, g.data());
   }
   std::vector<std::string> env;
   for (char **e = environ; e != NULL && *e != NULL; e++) {
      env.push_back(*e);
   }
   const char *args = Cnx_GetPeerArgs(cnx);
   return "{\"standin\":\"kyrn\",\"pid\":" + std::to_string(getpid()) +
          ",\"key\":" + Json(key) + ",\"socket\":" + Json(socket) +
          ",\"user\":" + Json(Cnx_GetPeerUser(cnx) ? Cnx_GetPeerUser(cnx) : "") +
          ",\"address\":" + Json(Cnx_GetPeerAddress(cnx) ? Cnx_GetPeerAddress(cnx) : "") +
          ",\"ssl\":" + (Cnx_GetSSL(cnx) ? "true" : "false") +
          ",\"proxy\":" + (Cnx_IsProxied(cnx) ? "true" : "false") +
          ",\"session\":" + Json(args ? args : "") +
          ",\"uid\":" + JsonList(std::vector<long>{ (long)ru, (long)eu, (long)su }) +
          ",\"gid\":" + JsonList(std::vector<long>{ (long)rg, (long)eg, (long)sg }) +
          ",\"groups\":" + JsonList(std::vector<long>(g.begin(), g.end())) +
          ",\"argv\":" + JsonList(argv) + ",\"env\":" + JsonList(env) +
          ",\"start\":" + startState + "}\r\n";
}

// Writes the report on the handed-over connection (over TLS when the client used it).
void
Answer(int fd, bool ssl, const std::string &text)
{
   if (!ssl) {
      for (size_t off = 0; off < text.size();) {
         ssize_t n = write(fd, text.data() + off, text.size() - off);
         if (n < 0 && errno == EINTR) {
            continue;
         }
         if (n < 0 && errno == EAGAIN) {
            struct pollfd p = { fd, POLLOUT, 0 };
            if (poll(&p, 1, 5000) <= 0) {
               break;
            }
            continue;
         }
         if (n <= 0) {
            break;
         }
         off += (size_t)n;
      }
      close(fd);
      return;
   }
   int flags = fcntl(fd, F_GETFL);
   fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
   SSLSock sock = SSL_NewSocket(fd, TRUE);
   if (sock == NULL) {
      close(fd);
      return;
   }
   // The server key is root's: read it with the set-uid identity, then drop it again.
   CnxBecomeRoot();
   Bool ok = SSL_SocketAccept(sock) && SSL_CompleteAccept(sock);
   CnxBecomeUser();
   if (ok) {
      SSL_SocketWrite(sock, text.data(), text.size());
   }
   SSL_CloseSocket(sock);
}

char *
LibDir(const char *def, const char *)
{
   return def != NULL ? strdup(def) : NULL;
}

int
Serve(const std::string &key, const std::vector<std::string> &sockets,
      const std::vector<std::string> &argv, int lifetime)
{
   if (!Cnx_CreateSocketDir(0)) {
      fprintf(stderr, "kyrn-standin: cannot make the socket directory\n");
      return 1;
   }
   std::vector<CnxAuthParams *> params;
   std::vector<CnxConnection *> listeners;
   for (const std::string &s : sockets) {
      CnxAuthParams *p = CnxUtil_AllocAuthParams();
      CnxUtil_SetLocal(p, s.c_str(), NULL, NULL, 1);
      CnxConnection *l = Cnx_NewConnection();
      if (!Cnx_Listen(p, l)) {
         fprintf(stderr, "kyrn-standin: cannot listen on %s-fd\n", s.c_str());
         return 1;
      }
      params.push_back(p);
      listeners.push_back(l);
   }
   // The link last: once it is there, every socket answers.
   if (!Cnx_UseConfigFile(key.c_str(), TRUE, sockets[0].c_str())) {
      fprintf(stderr, "kyrn-standin: another process serves %s\n", key.c_str());
      return 1;
   }
   // The daemon reads standard output only while it waits for the start.
   int devNull = open("/dev/null", O_RDWR);
   if (devNull >= 0) {
      dup2(devNull, 1);
      dup2(devNull, 2);
      close(devNull);
   }
   SSL_Init(LibDir, "/usr/lib/zorvik", "libdir");
   SSL_SetRequireServerCert(TRUE);
   time_t idleEnd = time(NULL) + lifetime;
   // Bounded: every pass waits at most 200 ms and the lifetime ends the loop.
   for (long pass = 0; !stopping && time(NULL) < idleEnd && pass < (long)lifetime * 10 + 10;
        pass++) {
      std::vector<struct pollfd> fds;
      for (CnxConnection *l : listeners) {
         fds.push_back({ l->sock, POLLIN, 0 });
      }
      // While a tree is served the process lives; its connection's end ends it.
      if (TreePollFds(&fds) || HostAgentBusy()) {
         idleEnd = time(NULL) + lifetime;
         pass = 0;
      }
      if (poll(fds.data(), fds.size(), 200) <= 0) {
         continue;
      }
      TreeOnPoll(fds.data() + listeners.size(), fds.size() - listeners.size());
      if (TreeEnded()) {
         break;
      }
      for (size_t i = 0; i < listeners.size(); i++) {
         if ((fds[i].revents & POLLIN) == 0) {
            continue;
         }
         CnxConnection *cnx = Cnx_NewConnection();
         if (Cnx_Continue(listeners[i], cnx)) {
            int fd = Cnx_GetFd(cnx, TRUE);
            // The VM's tree goes to whoever asks for "kyrn-vmdb", the VM's screen to
            // whoever asks for "mks" while the tree is served (neither over TLS).
            bool plain = !Cnx_GetSSL(cnx);
            bool taken = plain && ((sockets[i] == "kyrn-vmdb" && TreeHandoff(key, fd)) ||
                                   (sockets[i] == "mks" && ConsoleHandoff(fd)));
            if (!plain && sockets[i] == "kyrn-vmdb") {
               // Over TLS (a client of another host): the session is the process's own.
               int relayed = TlsAcceptRelayed(fd);
               if (relayed >= 0 && !TreeHandoff(key, relayed)) {
                  close(relayed);
               }
               taken = true;
            } else if (!plain && sockets[i] == "mks" && TreeServed()) {
               // The console keeps a copy of its own.
               int relayed = TlsAcceptRelayed(fd);
               if (relayed >= 0) {
                  ConsoleHandoff(relayed);
                  close(relayed);
               }
               taken = true;
            }
            // A drive on a console's image, while the tree is served (as the console).
            if (!taken && sockets[i] == "remoteDevice" && TreeServed()) {
               int relayed = plain ? fd : TlsAcceptRelayed(fd);
               if (relayed >= 0) {
                  RemoteDeviceHandoff(relayed);
                  if (!plain) {
                     close(relayed);
                  }
               }
               taken = true;
            }
            if (!taken && key == CNX_SERVERD_REGISTRATION) {
               // The host agent keeps its client for the session (hostAgent.cc).
               HostAgentHandoff(fd, Cnx_GetSSL(cnx), Report(key, sockets[i], cnx, argv),
                                Cnx_GetPeerUser(cnx) ? Cnx_GetPeerUser(cnx) : "");
            } else if (!taken) {
               Answer(fd, Cnx_GetSSL(cnx), Report(key, sockets[i], cnx, argv));
            }
            idleEnd = time(NULL) + lifetime;
            pass = 0;
         }
         Cnx_FreeConnection(cnx);
      }
   }
   TreeStop();
   Cnx_UseConfigFile(key.c_str(), FALSE, NULL);
   for (size_t i = 0; i < params.size(); i++) {
      Cnx_FreeConnection(listeners[i]);
      Cnx_RemoveListener(params[i]);
      CnxUtil_FreeAuthParams(params[i]);
   }
   Cnx_RemoveSocketDir();
   return 0;
}

} // namespace

bool
RivurServeWanted(int argc, char **argv)
{
   std::string name = BaseName(argv[0]);
   return name.rfind("zorvik-kyrn", 0) == 0 || name == "zorvik-hostd" ||
          (argc >= 2 && strcmp(argv[1], "--serve") == 0);
}

namespace {

int
RivurServeMain(int argc, char **argv)
{
   TakeStartState();
   // Set-uid root as the VM program is: root only for the socket tree's own steps.
   CnxBecomeUser();
   signal(SIGPIPE, SIG_IGN);
   struct sigaction sa = {};
   sa.sa_handler = [](int) { stopping = 1; };
   sigaction(SIGTERM, &sa, NULL);
   sigaction(SIGINT, &sa, NULL);

   std::vector<std::string> args(argv, argv + argc);
   std::string name = BaseName(argv[0]);
   if (argc >= 2 && strcmp(argv[1], "--serve") == 0) {
      if (argc < 4) {
         fprintf(stderr, "usage: kyrn-standin --serve KEY SOCKET...\n");
         return 2;
      }
      return Serve(argv[2], std::vector<std::string>(argv + 3, argv + argc), args, 60);
   }
   if (name == "zorvik-hostd") {
      return Serve(CNX_SERVERD_REGISTRATION, { "ze-zad", "ze-zadssl" }, args, 60);
   }
   // The VM: CONFIG -@ "" as the daemon starts it by default, else CONFIG last.
   if (argc < 2) {
      fprintf(stderr, "usage: zorvik-kyrn [ARG...] CONFIG [-@ X]\n");
      return 2;
   }
   std::string cfg = argc == 4 && strcmp(argv[2], "-@") == 0 ? argv[1] : argv[argc - 1];
   std::map<std::string, std::string> config = ReadConfig(cfg);
   std::string fail = config.count("standin.fail") ? config["standin.fail"] : "";
   int lifetime = config.count("standin.lifetime") ? atoi(config["standin.lifetime"].c_str())
                                                   : 60;
   if (lifetime <= 0 || lifetime > 3600) {
      lifetime = 60;
   }
   if (fail == "stderr") {
      fprintf(stderr, "kyrn-standin: cannot power on %s\n", cfg.c_str());
      return 1;
   }
   // A file that is no configuration ends the process at once with its reason, which
   // the daemon relays to the user interface; nothing is left waiting for a hand-off.
   std::string why = NotAConfiguration(cfg);
   if (!why.empty()) {
      fprintf(stderr, "The file %s is not a virtual machine configuration: %s.\n",
              cfg.c_str(), why.c_str());
      return 1;
   }
   if (fail == "silent") {
      return 1;
   }
   if (fail == "flood") {
      std::string line(49, 'x');
      for (int i = 0; i < 100; i++) {
         char tag[8];
         snprintf(tag, sizeof tag, "%03d", i);
         printf("%s%s\n", tag, line.substr(3).c_str());
      }
      fflush(stdout);
      return 1;
   }
   if (fail == "hang") {
      for (int i = 0; i < lifetime * 5 && !stopping; i++) {
         struct timespec ts = { 0, 200000000 };
         nanosleep(&ts, NULL);
      }
      return 0;
   }
   printf("kyrn-standin: serving %s\n", cfg.c_str());
   fflush(stdout);
   std::vector<std::string> sockets;
   if (fail == "servercontrol") {
      sockets.push_back("servercontrol");
   } else {
      sockets.assign(std::begin(kVmSockets), std::end(kVmSockets));
   }
   return Serve(cfg, sockets, args, lifetime);
}

} // namespace

int
RivurServe(int argc, char **argv)
{
   // No exit handlers: the start-up output the daemon relays is exactly what was written.
   int rc = RivurServeMain(argc, argv);
   fflush(NULL);
   _exit(rc);
}

} // namespace standin
