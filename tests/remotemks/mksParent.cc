/*
 * mks-parent: the UI side of the remote console, as far as the console sees it. It keeps
 * a VM database, starts zorvik-remotemks with the database pipe (-@), the descriptor
 * socket (-H) and the VNC protocol (-P 2), connects to the VM process (kyrn-standin's
 * VNC port on loopback), makes the RFB handshake the VM's authentication step makes and
 * passes the connected descriptor over the -H socket as one SCM_RIGHTS message. It
 * mounts the console's /vm/#1/ tree and prints what the console mirrors there; on
 * "drop" it asks the VM process to close the console's connection and reports how the
 * console ended.
 *
 *   mks-parent <zorvik-remotemks> <kyrn-standin> <work directory>
 *              [drop|reconnect|close-db|bad-host|give-up|typed|typed-reconnect|typed-handlers|
 *               tls [right|wrong [C-value]]]
 *   mks-parent <zorvik-remotemks> <kyrn-standin> <work directory> xconsole [options]
 *
 * "tls" makes kyrn-standin a certificate with openssl, lets it serve the console's
 * connection over TLS and gives the console the certificate's thumbprint to verify
 * (without -I); "wrong" gives it another thumbprint, and a C-value is passed as -C.
 * "typed" runs the typed-message road: kyrn-standin serves its console over the typed
 * protocol;
 * "typed-reconnect" posts a reconnect command to such a console instead of powering on;
 * "typed-handlers" has the VM send its MKS messages after the paint, the last
 * one a message the console must refuse.
 *
 * "bad-host" first posts a reconnect command with an sslHostname too long to read;
 * "give-up" sets remote/attemptReconnect, lets the VM close and clears the flag, which
 * ends the waiting console.
 *
 * "drop" (the default) ends with the VM's close; "reconnect" first sets
 * remote/attemptReconnect, lets the VM close, passes a new connection and a reconnect
 * command, and drops again once the console is back; "close-db" closes this side's
 * database connection instead, which ends the console too.
 *
 * Every step is bounded in time; the exit status is 0 when the console connected,
 * published remote/connected, and ended on its own once the VM process closed.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctype.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "../support/readExact.h"
#include "../support/childFds.h"
#include "log.h"
#include "mksParentX.h"
#include "onPoll.h"
#include "pollDefault.h"
#include "pollInterface.h"
#include "vmdb.h"
#include "vmdbArray.h"
#include "vmdbCnx.h"
#include "vmdbPipe_Streams.h"
#include "vmdbUtil.h"

namespace {

struct Standin {
   pid_t pid = -1;
   int to = -1, from = -1;
   std::string buf;

   // extraFd, when given, is open in kyrn-standin as descriptor 3.
   bool Start(const char *exe, const std::string &dir, int extraFd = -1)
   {
      std::ofstream(dir + "/vm.kyrn") << "config.version = \"8\"\ndisplayName = \"console\"\n";
      std::ofstream(dir + "/vm.vmsd");
      int in[2], out[2];
      // Close-on-exec, so neither kyrn-standin nor the console keeps the other ends (the
      // stand-in ends when its input does).
      if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
         return false;
      }
      std::string cfg = dir + "/vm.kyrn";
      pid = fork();
      if (pid == 0) {
         if (extraFd >= 0) {
            ChildFds_Place({{in[0], 0}, {out[1], 1}, {extraFd, 3}});
         } else {
            ChildFds_Place({{in[0], 0}, {out[1], 1}});
         }
         execl(exe, exe, cfg.c_str(), (char *)nullptr);
         _exit(127);
      }
      close(in[0]);
      close(out[1]);
      to = in[1];
      from = out[0];
      return pid > 0;
   }
   std::string Command(const std::string &cmd)
   {
      std::string line = cmd + "\n";
      if (!cmd.empty() && write(to, line.data(), line.size()) != (ssize_t)line.size()) {
         return "";
      }
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (buf.find('\n') == std::string::npos) {
         int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                       end - std::chrono::steady_clock::now()).count();
         struct pollfd p = {from, POLLIN, 0};
         if (left <= 0 || poll(&p, 1, left) <= 0) {
            return "";
         }
         char b[512];
         ssize_t r = read(from, b, sizeof b);
         if (r <= 0) {
            return "";
         }
         buf.append(b, (size_t)r);
      }
      size_t nl = buf.find('\n');
      std::string l = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      return l;
   }
   void Stop()
   {
      if (to >= 0) {
         close(to);
         to = -1;
      }
      for (int i = 0; i < 100 && pid > 0; i++) {
         if (waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            break;
         }
         struct pollfd p = {from, POLLIN, 0};
         poll(&p, 1, 50);
         char b[256];
         if (p.revents != 0 && read(from, b, sizeof b) <= 0) {
            // Its output ended; the wait above collects it.
         }
      }
      if (pid > 0) {
         kill(pid, SIGKILL);
         waitpid(pid, nullptr, 0);
         pid = -1;
      }
      if (from >= 0) {
         close(from);
         from = -1;
      }
   }
};

using testio::ReadExact;

/* RFB 3.8, security None, shared: the stream stops right before ServerInit. */
bool
Handshake(int fd)
{
   char version[12];
   uint8 count = 0, types[16], result[4], none = 1, shared = 1;
   return ReadExact(fd, version, 12) && memcmp(version, "RFB 003.008\n", 12) == 0 &&
          write(fd, version, 12) == 12 && ReadExact(fd, &count, 1) && count > 0 &&
          count <= sizeof types && ReadExact(fd, types, count) && write(fd, &none, 1) == 1 &&
          ReadExact(fd, result, 4) && memcmp(result, "\0\0\0\0", 4) == 0 &&
          write(fd, &shared, 1) == 1;
}

bool
SendFd(int sock, int fd)
{
   char byte = 0;
   struct iovec iov = {&byte, 1};
   union {
      struct cmsghdr align;
      char buf[CMSG_SPACE(sizeof(int))];
   } u;
   memset(&u, 0, sizeof u);
   struct msghdr m = {};
   m.msg_iov = &iov;
   m.msg_iovlen = 1;
   m.msg_control = u.buf;
   m.msg_controllen = sizeof u.buf;
   struct cmsghdr *c = CMSG_FIRSTHDR(&m);
   c->cmsg_level = SOL_SOCKET;
   c->cmsg_type = SCM_RIGHTS;
   c->cmsg_len = CMSG_LEN(sizeof(int));
   memcpy(CMSG_DATA(c), &fd, sizeof fd);
   return sendmsg(sock, &m, 0) == 1;
}

std::string
Get(VmdbCtx *ctx, const std::string &path)
{
   char b[4096];  // room for a message text
   VmdbError e = Vmdb_Get(ctx, path.c_str(), b, sizeof b);
   return e < 0 ? "<error>" : e == 1 ? "<unset>" : b;
}

template <class F>
bool
LoopUntil(F done, int ms)
{
   auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
   while (!done()) {
      if (std::chrono::steady_clock::now() > end) {
         return false;
      }
      Poll_LoopTimeout(FALSE, nullptr, POLL_CLASS_MAIN, 10000);
   }
   return true;
}

int
ConnectVM(const std::string &port)
{
   int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   struct sockaddr_in a = {};
   a.sin_family = AF_INET;
   a.sin_port = htons((uint16_t)atoi(port.c_str()));
   a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   if (connect(tcp, (sockaddr *)&a, sizeof a) != 0 || !Handshake(tcp)) {
      close(tcp);
      return -1;
   }
   return tcp;
}

/*
 * With remote/attemptReconnect set the VM's close leaves the console waiting; a new
 * connection passed over -H and a reconnect command bring it back.
 */
bool PostReconnect(VmdbCtx *ctx, std::string *element);

bool
Reconnect(VmdbCtx *ctx, Standin &vm, int hostSock, const std::string &port)
{
   Vmdb_SetBool(ctx, "/m/mks/remote/attemptReconnect", TRUE);
   if (!LoopUntil([&] { return Get(ctx, "/m/mks/remote/attemptReconnect") == "1"; }, 5000)) {
      return false;
   }
   printf("Set remote/attemptReconnect; kyrn-standin closes the console's connection: %s\n",
          vm.Command("vnc-drop").c_str());
   if (!LoopUntil([&] { return Get(ctx, "/m/mks/remote/connected") == "0"; }, 20000)) {
      fprintf(stderr, "mks-parent: remote/connected did not go false\n");
      return false;
   }
   printf("The console waits: remote/connected = 0.\n");
   int tcp = ConnectVM(port);
   if (tcp < 0 || !SendFd(hostSock, tcp)) {
      return false;
   }
   close(tcp);
   std::string e;
   if (!PostReconnect(ctx, &e)) {
      return false;
   }
   printf("Passed a new connection over -H and posted a reconnect command.\n");
   if (!LoopUntil([&] { return Get(ctx, "/m/mks/remote/connected") == "1"; }, 20000)) {
      fprintf(stderr, "mks-parent: the console did not reconnect\n");
      return false;
   }
   printf("The console reconnected: remote/connected = 1, the command is %s.\n",
          Get(ctx, e + "status").c_str());
   Vmdb_SetBool(ctx, "/m/mks/remote/attemptReconnect", FALSE);
   return LoopUntil([&] { return Get(ctx, "/m/mks/remote/attemptReconnect") == "0"; }, 5000);
}

/*
 * A reconnect command whose sslHostname is longer than the console reads: it is marked
 * done without a reconnect, and the console stays connected.
 */
bool
UnreadableHostReconnect(VmdbCtx *ctx)
{
   char elem[VMDB_PATH_SIZE], abs[VMDB_PATH_SIZE];
   if (Vmdb_NewArrayIndex(ctx, "/m/mks/remote/cmd/##", elem) < 0 ||
       Vmdb_GetAbsPath(ctx, elem, abs) < 0) {
      return false;
   }
   std::string e = abs;
   if (e.back() != '/') {
      e += '/';
   }
   std::string host(600, 'h');
   Vmdb_BeginTransaction(ctx);
   Vmdb_Set(ctx, (e + "op").c_str(), "reconnect");
   Vmdb_SetBool(ctx, (e + "op/reconnect/in/sslRequired").c_str(), TRUE);
   Vmdb_Set(ctx, (e + "op/reconnect/in/sslHostname").c_str(), host.c_str());
   if (Vmdb_EndTransaction(ctx, TRUE) < 0) {
      fprintf(stderr, "mks-parent: the reconnect command was refused\n");
      return false;
   }
   printf("Posted a reconnect command with a %zu-byte sslHostname.\n", host.size());
   if (!LoopUntil([&] { return Get(ctx, e + "status") == "done"; }, 20000)) {
      fprintf(stderr, "mks-parent: the command never became done (%s)\n",
              Get(ctx, e + "status").c_str());
      return false;
   }
   // One more round trip through the console, so a reconnect it started would show.
   Vmdb_SetBool(ctx, "/m/mks/remote/attemptReconnect", FALSE);
   LoopUntil([&] { return Get(ctx, "/m/mks/remote/attemptReconnect") == "0"; }, 5000);
   printf("The command is done; the console stays connected: remote/connected = %s.\n",
          Get(ctx, "/m/mks/remote/connected").c_str());
   return Get(ctx, "/m/mks/remote/connected") == "1";
}

/*
 * With remote/attemptReconnect set the VM's close leaves the console waiting; clearing
 * the flag then, while it is not connected, ends it.
 */
bool
GiveUp(VmdbCtx *ctx, Standin &vm)
{
   Vmdb_SetBool(ctx, "/m/mks/remote/attemptReconnect", TRUE);
   if (!LoopUntil([&] { return Get(ctx, "/m/mks/remote/attemptReconnect") == "1"; }, 5000)) {
      return false;
   }
   printf("Set remote/attemptReconnect; kyrn-standin closes the console's connection: %s\n",
          vm.Command("vnc-drop").c_str());
   if (!LoopUntil([&] { return Get(ctx, "/m/mks/remote/connected") == "0"; }, 20000)) {
      fprintf(stderr, "mks-parent: remote/connected did not go false\n");
      return false;
   }
   printf("The console waits: remote/connected = 0; clearing remote/attemptReconnect.\n");
   Vmdb_SetBool(ctx, "/m/mks/remote/attemptReconnect", FALSE);
   return true;
}

int
Fail(const char *what)
{
   fprintf(stderr, "mks-parent: %s\n", what);
   return 1;
}

// Mounts the console's VM tree at /m/ (the parent's view of the VM node).
bool
Mount(VmdbCtx *ctx, const char *cnx)
{
   std::string type = std::string(cnx) + "type/sub/";
   char elem[VMDB_PATH_SIZE], abs[VMDB_PATH_SIZE];
   if (Vmdb_NewArrayIndex(ctx, (type + "mountState/req/#").c_str(), elem) < 0) {
      return false;
   }
   Vmdb_GetAbsPath(ctx, elem, abs);
   std::string req = abs;
   std::string e = req + "val/path/#1/";
   Vmdb_BeginTransaction(ctx);
   Vmdb_Set(ctx, (type + "mountState/new").c_str(), abs);
   Vmdb_Set(ctx, (e + "local").c_str(), "/m/");
   Vmdb_Set(ctx, (e + "remote").c_str(), "/vm/#1/");
   Vmdb_SetBool(ctx, (e + "present").c_str(), TRUE);
   Vmdb_SetBool(ctx, (e + "doUnset").c_str(), TRUE);
   Vmdb_EndTransaction(ctx, TRUE);
   return LoopUntil([&] { return Get(ctx, req + "status") != "<unset>"; }, 20000) &&
          Get(ctx, req + "status") == "done";
}

// Posts a plain reconnect command; element: its path, ending in '/'.
bool
PostReconnect(VmdbCtx *ctx, std::string *element)
{
   char elem[VMDB_PATH_SIZE], abs[VMDB_PATH_SIZE];
   if (Vmdb_NewArrayIndex(ctx, "/m/mks/remote/cmd/##", elem) < 0 ||
       Vmdb_GetAbsPath(ctx, elem, abs) < 0) {
      fprintf(stderr, "mks-parent: no command element\n");
      return false;
   }
   std::string e = abs;
   if (e.back() != '/') {
      e += '/';
   }
   Vmdb_BeginTransaction(ctx);
   Vmdb_Set(ctx, (e + "op").c_str(), "reconnect");
   Vmdb_SetBool(ctx, (e + "op/reconnect/in/sslRequired").c_str(), FALSE);
   VmdbError err = Vmdb_EndTransaction(ctx, TRUE);
   if (err < 0) {
      fprintf(stderr, "mks-parent: the reconnect command was refused (%d)\n", err);
      return false;
   }
   *element = e;
   return true;
}

/*
 * The typed-message road: kyrn-standin (argv[2]) serves its console over the typed
 * protocol on one end of a socketpair, the console gets the other end with -P 1; once
 * remote/connected is set the VM powers the console on and paints; closing the
 * stand-in's input ends it and with it the console.
 */
int
Typed(const char *console, const char *standinExe, const std::string &dir, bool reconnect,
      bool handlers)
{
   int vmPair[2], dbPair[2], hostPair[2];
   if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, vmPair) != 0 ||
       socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, dbPair) != 0 ||
       socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, hostPair) != 0) {
      return Fail("no socket pairs");
   }
   Standin vm;
   if (!vm.Start(standinExe, dir, vmPair[1]) || vm.Command("") != "ready") {
      vm.Stop();
      return Fail("kyrn-standin did not start");
   }
   close(vmPair[1]);
   std::string served = vm.Command("typed-serve 3");
   printf("kyrn-standin: %s\n", served.c_str());
   if (served.rfind("ok typed", 0) != 0) {
      vm.Stop();
      return Fail("kyrn-standin does not serve the typed session");
   }
   std::string log = dir + "/remotemks.log";
   std::string supp = dir + "/lsan.supp";
   std::ofstream(supp) << "leak:PollDefault_Callback\n";
   std::string lsan = "suppressions=" + supp;
   if (const char *old = getenv("LSAN_OPTIONS")) {
      lsan = std::string(old) + ":" + lsan;
   }
   if (reconnect || handlers) {
      // That console ends in a panic, without the teardown the leak check would expect.
      lsan += ":detect_leaks=0";
   }
   pid_t pid = fork();
   if (pid == 0) {
      setenv("LSAN_OPTIONS", lsan.c_str(), 1);
      ChildFds_Place({{dbPair[1], 10}, {hostPair[1], 11}});
      execl(console, console, "-@", "vm=1;gui=true;vmdbPipeHandle=10", "-H", "11", "-P", "1",
            "-I", "-L", log.c_str(), (char *)nullptr);
      _exit(127);
   }
   if (pid < 0) {
      // The waits below would take -1 as any child, the stand-in's too.
      vm.Stop();
      return Fail("could not fork the console");
   }
   close(dbPair[1]);
   close(hostPair[1]);
   if (!SendFd(hostPair[0], vmPair[0])) {
      vm.Stop();
      return Fail("could not pass the descriptor");
   }
   close(vmPair[0]);
   printf("Started zorvik-remotemks (pid %d) with -P 1 on kyrn-standin's socket.\n", (int)pid);
   Poll_InitDefault();
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   if (Vmdb_AllocDb(&db) != 0 || Vmdb_AllocCtx(db, &ctx) != 0) {
      vm.Stop();
      return Fail("no database");
   }
   IVmdbPoll *poll = OnPoll_New(0x80000001u);
   fcntl(dbPair[0], F_SETFL, O_NONBLOCK);
   VmdbPipe *p = VmdbPipeStreams_New(dbPair[0], FALSE);
   p->AddRef(p);
   char cnx[VMDB_PATH_SIZE];
   VmdbError err = Vmdb_ConnectOnPipe(db, VMDB_CNX_SUBSCRIBER, p, poll, cnx);
   p->Release(p);
   int status = 1;
   // What the VM noted from the session, gathered while waiting for one thing in it.
   std::string noted;
   auto notes = [&](const std::string &what) {
      return LoopUntil([&] {
         std::string in = vm.Command("typed-input");
         if (in.rfind("ok ", 0) == 0 && in != "ok none") {
            noted += "|" + in.substr(3);
         }
         return noted.find(what) != std::string::npos;
      }, 20000);
   };
   if (err == 0 && Mount(ctx, cnx) &&
       LoopUntil([&] { return Get(ctx, "/m/mks/remote/connected") == "1"; }, 20000)) {
      printf("The console's mirrored tree: connected = %s, canReconnect = %s\n",
             Get(ctx, "/m/mks/remote/connected").c_str(),
             Get(ctx, "/m/mks/remote/canReconnect").c_str());
      std::string e;
      int spare[2];
      if (reconnect) {
         // Only the VNC road reconnects: the typed console ends at the command, even
         // before the commit is answered.
         if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, spare) == 0 &&
             SendFd(hostPair[0], spare[0])) {
            PostReconnect(ctx, &e);
            printf("Passed a new connection over -H and posted a reconnect command.\n");
            close(spare[0]);
            close(spare[1]);
         }
      } else {
         printf("kyrn-standin: %s\n", vm.Command("typed power-on").c_str());
         if (notes("painted")) {
            printf("kyrn-standin painted after the power-on.\n");
            if (handlers) {
               // The VM's own messages to the console: absolute pointing, LEDs, key
               // repeat, releasing the keys; then one the console must never get.
               for (const char *c : {"typed post 219 1", "typed post 216 5",
                                     "typed post 217 1 500 30", "typed post 178 0",
                                     "typed post 176", "typed post 172"}) {
                  printf("kyrn-standin: %s\n", vm.Command(c).c_str());
               }
               printf("kyrn-standin sent the MKS messages.\n");
            }
         }
      }
      if (reconnect || handlers) {
         // The stand-in goes when its input ends, and the console with it: not before
         // the console has met the last message (its panic's post then waits for a UI
         // that does not answer, and the VM's end ends it).
         const char *mark = reconnect ? "NOT_IMPLEMENTED" : "NOT_REACHED";
         LoopUntil([&] {
            std::ifstream lf(log);
            std::string all((std::istreambuf_iterator<char>(lf)), std::istreambuf_iterator<char>());
            return all.find(mark) != std::string::npos;
         }, 20000);
      }
      vm.Stop();
      int ws = 0;
      pid_t done = 0;
      LoopUntil([&] { return (done = waitpid(pid, &ws, WNOHANG)) == pid; }, 20000);
      if (done == pid) {
         pid = -1;
         printf("The console ended on its own with status %d.\n",
                WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws));
         status = WIFEXITED(ws) ? 0 : 1;
      }
   } else {
      fprintf(stderr, "mks-parent: the typed console never set remote/connected\n");
   }
   vm.Stop();
   if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
   }
   std::ifstream lf(log);
   std::string line;
   printf("From the console's log:\n");
   while (std::getline(lf, line)) {
      if (line.find("MKS Remote") != std::string::npos ||
          line.find("MKS client") != std::string::npos ||
          line.find("NOT_IMPLEMENTED") != std::string::npos ||
          line.find("NOT_REACHED") != std::string::npos ||
          line.find("switching absolute") != std::string::npos ||
          line.find("Remote MKS exit") != std::string::npos) {
         printf("  %s\n", line.c_str());
      }
   }
   Vmdb_FreeCtx(ctx);
   Vmdb_Disconnect(db, nullptr);
   Vmdb_ReleaseDb(db);
   OnPoll_Release(poll);
   return status;
}

// Runs a command line and gives its standard output.
std::string
Output(const std::string &cmd)
{
   std::string out;
   FILE *f = popen(cmd.c_str(), "r");
   if (f == nullptr) {
      return out;
   }
   char b[512];
   size_t n;
   while ((n = fread(b, 1, sizeof b, f)) > 0) {
      out.append(b, n);
   }
   pclose(f);
   return out;
}

/*
 * The VM's certificate as the UI knows it: a self-signed one made by openssl for
 * kyrn-standin, and its SHA-1 thumbprint as openssl prints it ("AB:CD:...").
 */
bool
MakeCertificate(const std::string &dir, std::string *thumbprint)
{
   std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
   if (system(("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=kyrn-standin"
               " -keyout '" + key + "' -out '" + cert + "' >/dev/null 2>&1").c_str()) != 0) {
      return false;
   }
   std::string out = Output("openssl x509 -noout -fingerprint -sha1 -in '" + cert + "'");
   size_t eq = out.find('=');
   if (eq == std::string::npos) {
      return false;
   }
   *thumbprint = out.substr(eq + 1, 59);
   return thumbprint->size() == 59;
}

/*
 * The X road ("xconsole"): the console draws the VM's screen into a child of this UI's
 * console window on a private Xvfb. Options after the mode:
 *   --depth D       the server's depth and the guest's (24, the default, 16, or 8: a
 *                   colour-mapped guest on the server's PseudoColor visual)
 *   --tcp           the console reaches the server over TCP (127.0.0.1:N)
 *   --xvfb ARG      one more server argument (repeatable)
 *   --set K=V       a console setting, passed on as -s K=V (repeatable)
 *   --record Q      records while the screen changes, quality Q, into <dir>/movie.avi
 *   --screenshot    asks for a screenshot and stores its PNG as <dir>/screenshot.png
 *   --move          gives the console a second window and checks its child moved there
 *   --log-has TEXT  the console's log, once it ended, must hold a line with TEXT (the
 *                   road it drew on, such as the OpenGL chain's choice of textures;
 *                   repeatable)
 *   --expect-event ID  the console must raise the event ID (a message id such as
 *                   msg.mks.vmglPanic) before the VM goes; it is answered like the rest
 *   --no-leak-check the console's exit skips the leak checker of a sanitizer build (the
 *                   other checks stay): once power-off unloads the GL library, what its
 *                   driver kept for the process's life no longer names its module
 *   --events        raises a hint, a post and a question in the console and answers them
 *   --grab          asks the console to grab and ungrab and tries the X pointer meanwhile
 *   --typed         the console speaks the typed message protocol (-P 1) to kyrn-standin
 *                   instead of VNC (24-bit server only); the VM powers it on and paints
 *   --shm           kyrn-standin offers its screen in a shared segment before the console
 *                   connects over VNC, so updates come as SharedFBRect through it
 *   --keys          asks the console to grab, types "a b" with xdotool and checks the VM
 *                   got their scan codes down and up, in order; then ungrabs
 *   --pref K=V      the UI's preference K under mks/prefs (repeatable): with any --pref
 *                   or --step the UI writes its whole preference set, its defaults but
 *                   for these, before it hands over its window
 *   --step S        after the picture, one step of a person at the console (repeatable,
 *                   run in order; each bounded in time):
 *                     click, move:X,Y, key:KEYS (xdotool, in the console's window),
 *                     focus (the console's window gets the input focus), cover (another
 *                     client's window maps over the console), clip:TEXT (an xclip owns
 *                     the clipboard with TEXT), keylist:LIST (the UI's hooked keys),
 *                     request:STATE (a grab-state request), grabbed:STATE (waits for
 *                     mks/grabState/val), stays:STATE (it keeps STATE for 2 s), nograb
 *                     (it does not become "grabbed" in 2 s), held / free (another
 *                     client's XGrabPointer fails / succeeds), sent:TEXT (waits until
 *                     what kyrn-standin received holds TEXT), unsent:TEXT (it does not),
 *                     hooked:TEXT (waits for mks/uiHookedKeys/pressed = TEXT),
 *                     vm:COMMAND (a kyrn-standin command, answered "ok"),
 *                     set:PATH=VALUE (the UI sets mks/PATH), drag:X,Y=ANSWER (the UI's
 *                     queryButtonDownUngrab at (X, Y) answers ANSWER),
 *                     shows:X,Y,PPM (the window shows the picture at (X, Y), within 1
 *                     a channel), colour:X,Y,RRGGBB (the window's pixel there)
 *   --cursor KIND   has kyrn-standin define its "color", "alpha" or "translucent"
 *                   cursor (with --set mks.noHostCursor=TRUE the first is shot
 *                   ungrabbed where the guest's cursor is), asks the console to grab, requires
 *                   the first motion after the grab to draw it, moves the X pointer to
 *                   the points below and keeps at each the VM's picture and import's
 *                   shot of the window for an outside composite (repeatable; 24-bit
 *                   server only)
 * It leaves <dir>/vm.ppm (the picture the VM served last), <dir>/expected.ppm (that
 * picture at the server's colour depth) and <dir>/window.png (import's shot of the
 * console's window) for outside comparison; the exit status is 0 when every step held.
 * With --cursor, <dir>/cursor-checks names one shot a line: "KIND X Y PICTURE SHOT",
 * the cursor's hot spot at (X, Y) of the window.
 */
// Posts one command under (MKS) cmd/## with its "in" values; the element's path or "".
std::string
PostCommand(VmdbCtx *ctx, const std::string &op,
            const std::vector<std::pair<std::string, std::string>> &in)
{
   char elem[VMDB_PATH_SIZE], abs[VMDB_PATH_SIZE];
   if (Vmdb_NewArrayIndex(ctx, "/m/mks/cmd/##", elem) < 0 ||
       Vmdb_GetAbsPath(ctx, elem, abs) < 0) {
      return "";
   }
   std::string e = abs;
   if (e.back() != '/') {
      e += '/';
   }
   // The operation first: its arguments live under the branch it chooses.
   Vmdb_BeginTransaction(ctx);
   Vmdb_Set(ctx, (e + "op").c_str(), op.c_str());
   for (const auto &kv : in) {
      Vmdb_Set(ctx, (e + "op/" + op + "/in/" + kv.first).c_str(), kv.second.c_str());
   }
   return Vmdb_EndTransaction(ctx, TRUE) < 0 ? "" : e;
}


// The console's local entries: "uiWindow mksWindow" per entry.
std::vector<std::pair<int64, int64>>
LocalConsoles(VmdbCtx *ctx)
{
   std::vector<std::pair<int64, int64>> out;
   char cur[VMDB_PATH_SIZE] = "/m/mks/consoles/local/#";
   // The elements follow the array's placeholder as its siblings.
   for (int n = 0; n < 64 && Vmdb_GetNextSibling(ctx, cur, cur) == 0; n++) {
      std::string b = cur;
      if (b.empty() || b.back() != '/') {
         b += '/';
      }
      int64 ui = 0, mks = 0;
      if (Vmdb_GetInt64(ctx, (b + "uiWindow").c_str(), &ui) >= 0 &&
          Vmdb_GetInt64(ctx, (b + "mksWindow").c_str(), &mks) >= 0) {
         out.push_back({ui, mks});
      }
   }
   return out;
}

// The ids of the events answered so far, in their order.
std::vector<std::string> gAnsweredIds;

bool
Answered(const std::string &idPart)
{
   for (const std::string &id : gAnsweredIds) {
      if (id.find(idPart) != std::string::npos) {
         return true;
      }
   }
   return false;
}

/*
 * What a UI does with the console's messages and hints: shows them (here: prints them
 * once, with the kind of answer they want) and answers the ones that wait, with the
 * first choice.
 */
void
AnswerEvents(VmdbCtx *ctx, std::vector<std::string> *seen)
{
   char cur[VMDB_PATH_SIZE] = "/m/mks/msg/event/#";
   for (int n = 0; n < 256 && Vmdb_GetNextSibling(ctx, cur, cur) == 0; n++) {
      std::string b = cur;
      if (b.empty() || b.back() != '/') {
         b += '/';
      }
      if (Get(ctx, b + "prompt") == "1" && Get(ctx, b + "input/choice") == "<unset>") {
         if (std::find(seen->begin(), seen->end(), b) == seen->end()) {
            seen->push_back(b);
            std::string text = Get(ctx, b + "text");
            std::replace(text.begin(), text.end(), '\n', ' ');
            printf("The console says (%s; type %s, choiceType %s, defaultChoice %s,"
                   " cancelChoice %s): %s\n", Get(ctx, b + "id").c_str(),
                   Get(ctx, b + "type").c_str(), Get(ctx, b + "choiceType").c_str(),
                   Get(ctx, b + "defaultChoice").c_str(),
                   Get(ctx, b + "cancelChoice").c_str(), text.c_str());
         }
         if (Vmdb_SetInt(ctx, (b + "input/choice").c_str(), 0) >= 0) {
            gAnsweredIds.push_back(Get(ctx, b + "id"));
            printf("Answered it with choice 0.\n");
         }
      }
   }
}

/*
 * A grab- or window-state request as the UI makes one: the wanted value in a new
 * request element, then the state's "new" pointing at it.
 */
bool
RequestState(VmdbCtx *ctx, const std::string &state, const char *wanted)
{
   std::string base = "/m/mks/" + state + "/";
   char elem[VMDB_PATH_SIZE], abs[VMDB_PATH_SIZE];
   if (Vmdb_NewArrayIndex(ctx, (base + "req/#").c_str(), elem) < 0 ||
       Vmdb_GetAbsPath(ctx, elem, abs) < 0) {
      return false;
   }
   std::string e = abs;
   if (e.back() == '/') {
      e.pop_back();
   }
   std::string index = e.substr(e.rfind('/') + 1);
   return Vmdb_Set(ctx, (e + "/val").c_str(), wanted) >= 0 &&
          Vmdb_Set(ctx, (base + "new").c_str(), ("../req/" + index + "/").c_str()) >= 0;
}

// kyrn-standin's 16 x 16 cursors, hot spot (1, 2): the colour that cursor pixel (x, y),
// on or below the diagonal, gives over the screen's colour under.
unsigned
CursorColour(const std::string &kind, unsigned x, unsigned y, unsigned under)
{
   if (kind == "color") {
      return 0xff0000u | (x * 16) << 8 | y * 16;
   }
   unsigned a = kind == "alpha" ? 0xff : 0x40 + y * 8, out = 0;
   const unsigned colour[3] = {x * 16, y * 16, 0x80};
   for (int k = 0; k < 3; k++) {
      unsigned d = under >> (16 - 8 * k) & 0xff;
      out = out << 8 | std::min(255u, colour[k] * a / 255 + d * (255 - a) / 255);
   }
   return out;
}

const char *
GrabResult(int r)
{
   return r == 0 ? "GrabSuccess" : r == 1 ? "AlreadyGrabbed" : r == 2 ? "GrabInvalidTime" :
          r == 3 ? "GrabNotViewable" : r == 4 ? "GrabFrozen" : "an error";
}

// The UI's preference set as it writes it: its defaults, then the overrides "K=V".
bool
WritePrefs(VmdbCtx *ctx, const std::vector<std::string> &overrides)
{
   std::vector<std::pair<std::string, std::string>> set = {
      {"motionGrab", "1"}, {"motionUngrab", "1"}, {"ungrabIfObscured", "1"},
      {"grabOnKeyPress", "0"}, {"grabOnMouseClick", "1"}, {"hideCursorOnUngrab", "1"},
      {"partialGrab", "1"}, {"mapMacShortcutKeys", "1"}, {"mapControlAndGUIClick", "1"},
      {"mapISONumpadEnterToAltGr", "1"}, {"handleFullScreen", "0"},
      {"fullScreenFitMode", "none"}, {"gamingMouseMode", "automatic"},
   };
   for (const std::string &kv : overrides) {
      size_t eq = kv.find('=');
      if (eq == std::string::npos) {
         return false;
      }
      bool known = false;
      for (auto &p : set) {
         if (p.first == kv.substr(0, eq)) {
            p.second = kv.substr(eq + 1);
            known = true;
         }
      }
      if (!known) {
         return false;
      }
   }
   Vmdb_BeginTransaction(ctx);
   for (const auto &p : set) {
      Vmdb_Set(ctx, ("/m/mks/prefs/" + p.first).c_str(), p.second.c_str());
   }
   return Vmdb_EndTransaction(ctx, TRUE) >= 0;
}

/*
 * A person at the console: xdotool's pointer and keys in the console's window, another
 * client's window and pointer grab, an xclip owning the clipboard, and the UI's own
 * requests; what kyrn-standin received is gathered as it comes.
 */
struct ConsoleSteps {
   VmdbCtx *ctx;
   Standin &vm;
   std::string display, dir;
   unsigned long window;
   std::string received;
   pid_t clip = -1;

   void Gather()
   {
      std::string r = vm.Command("vnc-input");
      if (r.rfind("ok ", 0) == 0 && r != "ok none") {
         received += "|" + r.substr(3);
      }
   }
   bool Has(const std::string &text) { return (received + "|").find("|" + text) != std::string::npos; }
   bool Tool(const std::string &args)
   {
      return system(("DISPLAY=" + display + " xdotool " + args + " >/dev/null 2>&1").c_str()) == 0;
   }
   std::string Win() { return std::to_string(window); }

   template <class Loop>
   bool Run(const std::string &st, Loop &loop, std::string *why)
   {
      size_t colon = st.find(':');
      std::string kind = st.substr(0, colon);
      std::string arg = colon == std::string::npos ? "" : st.substr(colon + 1);
      *why = "no such step";
      if (kind == "click") {
         *why = "xdotool failed";
         return Tool("mousemove --window " + Win() + " 100 80 click 1");
      }
      if (kind == "move") {
         size_t comma = arg.find(',');
         *why = "xdotool failed";
         return comma != std::string::npos &&
                Tool("mousemove --window " + Win() + " " + std::to_string(atoi(arg.c_str())) +
                     " " + std::to_string(atoi(arg.c_str() + comma + 1)));
      }
      if (kind == "key") {
         *why = "xdotool failed";
         for (char c : arg) {
            if (!isalnum((unsigned char)c) && c != '+' && c != '_') {
               return false;
            }
         }
         return Tool("key --delay 20 " + arg);
      }
      if (kind == "focus") {
         *why = "xdotool failed";
         return Tool("windowfocus " + Win());
      }
      if (kind == "cover") {
         parentx::MakeConsoleWindow(0, 0);
         return true;
      }
      if (kind == "clip") {
         return Clip(arg, loop, why);
      }
      if (kind == "keylist") {
         *why = "the database refused the list";
         return Vmdb_Set(ctx, "/m/mks/uiHookedKeys/keylist", arg.c_str()) >= 0;
      }
      if (kind == "request") {
         *why = "the request was refused";
         return RequestState(ctx, "grabState", arg.c_str());
      }
      if (kind == "grabbed") {
         loop([&] { return Get(ctx, "/m/mks/grabState/val") == arg; }, 20000);
         *why = "mks/grabState/val is " + Get(ctx, "/m/mks/grabState/val");
         return Get(ctx, "/m/mks/grabState/val") == arg;
      }
      if (kind == "stays") {
         // What did not happen has no event to wait for: a change within 2 s fails.
         loop([&] { return Get(ctx, "/m/mks/grabState/val") != arg; }, 2000);
         *why = "mks/grabState/val became " + Get(ctx, "/m/mks/grabState/val");
         return Get(ctx, "/m/mks/grabState/val") == arg;
      }
      if (kind == "nograb") {
         loop([&] { return Get(ctx, "/m/mks/grabState/val") == "grabbed"; }, 2000);
         *why = "the console grabbed";
         return Get(ctx, "/m/mks/grabState/val") != "grabbed";
      }
      if (kind == "held" || kind == "free") {
         int r = parentx::TryGrabPointer();
         *why = std::string("another client's XGrabPointer got ") + GrabResult(r);
         return r == (kind == "held" ? 1 : 0);
      }
      if (kind == "sent") {
         loop([&] { Gather(); return Has(arg); }, 20000);
         *why = "kyrn-standin received only " + received;
         return Has(arg);
      }
      if (kind == "unsent") {
         Gather();
         *why = "kyrn-standin received " + received;
         return !Has(arg);
      }
      if (kind == "set") {
         // PATH=VALUE under the console's mks/ node, as the UI writes it.
         size_t eq = arg.find('=');
         *why = "the database refused it";
         if (eq == std::string::npos ||
             Vmdb_Set(ctx, ("/m/mks/" + arg.substr(0, eq)).c_str(),
                      arg.substr(eq + 1).c_str()) < 0) {
            return false;
         }
         // A command's answer after it: the console has taken the change by then.
         std::string node = PostCommand(ctx, "startWatermark", {});
         *why = "the console did not answer after the change";
         return loop([&] { return Get(ctx, node + "status") == "done"; }, 20000);
      }
      if (kind == "drag") {
         // X,Y=ANSWER: the UI's queryButtonDownUngrab at (X, Y) is done with that answer.
         int x = 0, y = 0;
         char want[16] = "";
         if (sscanf(arg.c_str(), "%d,%d=%15s", &x, &y, want) != 3) {
            return false;
         }
         std::string node = PostCommand(ctx, "queryButtonDownUngrab",
                                        {{"x", std::to_string(x)}, {"y", std::to_string(y)}});
         loop([&] { return Get(ctx, node + "status") != "<unset>"; }, 20000);
         std::string status = Get(ctx, node + "status");
         std::string got = Get(ctx, node + "op/queryButtonDownUngrab/out/ungrab/");
         *why = "the command ended " + status + " with " + got;
         return status == "done" && got == want;
      }
      if (kind == "vm") {
         std::string r = vm.Command(arg);
         printf("kyrn-standin answered %s: %s\n", arg.c_str(), r.c_str());
         *why = "kyrn-standin answered " + r;
         return r.rfind("ok", 0) == 0;
      }
      if (kind == "shows") {
         // X,Y,PICTURE: the window shows the PPM there, within 1 a channel.
         int x = 0, y = 0;
         char path[4096] = "";
         *why = "the window does not show it (see the .shown.ppm beside it)";
         return sscanf(arg.c_str(), "%d,%d,%4095s", &x, &y, path) == 3 &&
                parentx::WaitShowsPPMAt(window, x, y, path, 1, 20000,
                                        std::string(path) + ".shown.ppm");
      }
      if (kind == "colour") {
         int x = 0, y = 0;
         unsigned rgb = 0;
         *why = "the window does not show that colour there";
         return sscanf(arg.c_str(), "%d,%d,%x", &x, &y, &rgb) == 3 &&
                parentx::WaitForColour(window, x, y, rgb, 20000);
      }
      if (kind == "hooked") {
         loop([&] { return Get(ctx, "/m/mks/uiHookedKeys/pressed") == arg; }, 20000);
         *why = "uiHookedKeys/pressed is " + Get(ctx, "/m/mks/uiHookedKeys/pressed");
         return Get(ctx, "/m/mks/uiHookedKeys/pressed") == arg;
      }
      return false;
   }

   template <class Loop>
   bool Clip(const std::string &text, Loop &loop, std::string *why)
   {
      std::string file = dir + "/clip.txt";
      std::ofstream(file) << text;
      Stop();
      clip = fork();
      if (clip == 0) {
         setenv("DISPLAY", display.c_str(), 1);
         int in = open(file.c_str(), O_RDONLY);
         int null = open("/dev/null", O_WRONLY);
         dup2(in, 0);
         dup2(null, 1);
         dup2(null, 2);
         execlp("xclip", "xclip", "-quiet", "-i", "-selection", "clipboard", (char *)nullptr);
         _exit(127);
      }
      // xclip owns the selection once it answers a request of its own kind.
      *why = "xclip never owned the clipboard";
      return clip > 0 && loop([&] {
         return Output("DISPLAY=" + display + " xclip -o -selection clipboard 2>/dev/null") ==
                text;
      }, 20000);
   }
   void Stop()
   {
      if (clip > 0) {
         kill(clip, SIGTERM);
         waitpid(clip, nullptr, 0);
         clip = -1;
      }
   }
};

int
XConsole(const char *consoleExe, const char *standinExe, const std::string &dir,
         const std::vector<std::string> &opts)
{
   int depth = 24;
   bool tcp = false, shot = false, move = false, leakCheck = true, events = false, grab = false;
   bool typed = false, shm = false, keys = false;
   std::string record;
   std::vector<std::string> logHas, expectEvents, cursors;
   std::vector<std::string> xvfbArgs, settings, prefs, steps;
   for (size_t i = 0; i < opts.size(); i++) {
      const std::string &o = opts[i];
      bool more = i + 1 < opts.size();
      if (o == "--depth" && more) {
         depth = atoi(opts[++i].c_str());
      } else if (o == "--tcp") {
         tcp = true;
      } else if (o == "--xvfb" && more) {
         xvfbArgs.push_back(opts[++i]);
      } else if (o == "--set" && more) {
         settings.push_back(opts[++i]);
      } else if (o == "--record" && more) {
         record = opts[++i];
      } else if (o == "--screenshot") {
         shot = true;
      } else if (o == "--move") {
         move = true;
      } else if (o == "--no-leak-check") {
         leakCheck = false;
      } else if (o == "--log-has" && more) {
         logHas.push_back(opts[++i]);
      } else if (o == "--expect-event" && more) {
         expectEvents.push_back(opts[++i]);
      } else if (o == "--pref" && more) {
         prefs.push_back(opts[++i]);
      } else if (o == "--step" && more) {
         steps.push_back(opts[++i]);
      } else if (o == "--events") {
         events = true;
      } else if (o == "--grab") {
         grab = true;
      } else if (o == "--typed") {
         typed = true;
      } else if (o == "--shm") {
         shm = true;
      } else if (o == "--keys") {
         keys = true;
      } else if (o == "--cursor" && more &&
                 (opts[i + 1] == "color" || opts[i + 1] == "alpha" ||
                  opts[i + 1] == "translucent")) {
         cursors.push_back(opts[++i]);
      } else {
         return Fail(("unknown xconsole option " + o).c_str());
      }
   }
   if (depth != 24 && depth != 16 && depth != 8) {
      return Fail("the depth is 24, 16 or 8");
   }
   if (depth != 24 && !cursors.empty()) {
      return Fail("the cursor's shots are compared on a 24-bit server only");
   }
   if (typed && (depth != 24 || shm || !cursors.empty() || !record.empty() || events)) {
      return Fail("the typed road runs on a 24-bit server without --shm, --cursor, --record"
                  " or --events");
   }
   std::string display;
   if (!parentx::Start(depth, xvfbArgs, tcp, &display)) {
      return Fail("Xvfb did not start");
   }
   unsigned long uiWindow = parentx::MakeConsoleWindow(0, 0);
   printf("Started Xvfb on %s (depth %d) and made the UI's console window 0x%lx.\n",
          display.c_str(), depth, uiWindow);

   Standin vm;
   int vmPair[2] = {-1, -1};
   if (typed && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, vmPair) != 0) {
      parentx::Stop();
      return Fail("no socket pair");
   }
   if (!vm.Start(standinExe, dir, vmPair[1])) {
      parentx::Stop();
      return Fail("kyrn-standin did not start");
   }
   int tcpFd = -1;
   std::string port = vm.Command("");
   if (typed && port == "ready") {
      // The console's end of the pair stands for the connection the VM accepted.
      close(vmPair[1]);
      std::string served = vm.Command("typed-serve 3 size 320x200");
      printf("kyrn-standin serves its console over the typed protocol: %s\n", served.c_str());
      tcpFd = served.rfind("ok typed", 0) == 0 ? vmPair[0] : -1;
   } else if (port == "ready") {
      port = vm.Command("vnc-listen 0 " + std::to_string(depth == 24 ? 32 : depth));
      if (shm && port.rfind("ok vnc ", 0) == 0) {
         std::string seg = vm.Command("vnc-shm");
         printf("kyrn-standin keeps its screen in a shared segment: %s\n", seg.c_str());
         port = seg.rfind("ok shm ", 0) == 0 ? port : "";
      }
      tcpFd = port.rfind("ok vnc ", 0) == 0 ? ConnectVM(port.substr(7)) : -1;
   }
   int dbPair[2], hostPair[2];
   if (tcpFd < 0 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, dbPair) != 0 ||
       socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, hostPair) != 0) {
      vm.Stop();
      parentx::Stop();
      return Fail("no connection to kyrn-standin's console");
   }
   std::string log = dir + "/remotemks.log";
   std::string supp = dir + "/lsan.supp";
   std::ofstream(supp) << "leak:PollDefault_Callback\n";
   std::string lsan = "suppressions=" + supp;
   if (const char *old = getenv("LSAN_OPTIONS")) {
      lsan = std::string(old) + ":" + lsan;
   }
   if (!leakCheck) {
      lsan += ":detect_leaks=0";
   }
   pid_t console = fork();
   if (console == 0) {
      setenv("LSAN_OPTIONS", lsan.c_str(), 1);
      setenv("DISPLAY", display.c_str(), 1);
      ChildFds_Place({{dbPair[1], 10}, {hostPair[1], 11}});
      std::vector<std::string> args = {consoleExe, "-@", "vm=1;gui=true;vmdbPipeHandle=10",
                                       "-H", "11", "-P", typed ? "1" : "2", "-I", "-L",
                                       log};
      for (const std::string &kv : settings) {
         args.push_back("-s");
         args.push_back(kv);
      }
      std::vector<char *> argv;
      for (std::string &a : args) {
         argv.push_back(a.data());
      }
      argv.push_back(nullptr);
      execv(consoleExe, argv.data());
      _exit(127);
   }
   if (console < 0) {
      // The waits below would take -1 as any child, the stand-in's too.
      vm.Stop();
      return Fail("could not fork the console");
   }
   close(dbPair[1]);
   close(hostPair[1]);
   bool passed = SendFd(hostPair[0], tcpFd);
   close(tcpFd);

   // This side's own database log, for when the connection fails.
   Log_Init((dir + "/parent.log").c_str(), nullptr, nullptr);
   Poll_InitDefault();
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   IVmdbPoll *poll = OnPoll_New(0x80000001u);
   char cnx[VMDB_PATH_SIZE];
   bool ok = passed && Vmdb_AllocDb(&db) == 0 && Vmdb_AllocCtx(db, &ctx) == 0;
   if (ok) {
      fcntl(dbPair[0], F_SETFL, O_NONBLOCK);
      VmdbPipe *p = VmdbPipeStreams_New(dbPair[0], FALSE);
      p->AddRef(p);
      ok = Vmdb_ConnectOnPipe(db, VMDB_CNX_SUBSCRIBER, p, poll, cnx) == 0;
      p->Release(p);
   }
   ok = ok && Mount(ctx, cnx);
   std::vector<std::string> seen;
   // Every wait of the X road also answers the console's questions and hints.
   auto LoopUntil = [&](auto done, int ms) {
      return ::LoopUntil([&] {
         if (ctx != nullptr) {
            AnswerEvents(ctx, &seen);
         }
         return done();
      }, ms);
   };
   auto waitStatus = [&](const std::string &node) {
      LoopUntil([&] { return Get(ctx, node + "status") != "<unset>"; }, 20000);
      return Get(ctx, node + "status");
   };
   auto step = [&](bool holds, const char *what) {
      if (ok && !holds) {
         fprintf(stderr, "mks-parent: %s\n", what);
         ok = false;
      }
      return ok;
   };
   step(ok, "the console's tree could not be mounted");
   // What the VM noted from a typed session, gathered while waiting for one thing in it.
   std::string noted;
   auto typedNotes = [&](const std::string &what, int ms) {
      return LoopUntil([&] {
         std::string in = vm.Command("typed-input");
         if (in.rfind("ok ", 0) == 0 && in != "ok none") {
            noted += "|" + in.substr(3);
         }
         return noted.find(what) != std::string::npos;
      }, ms);
   };
   if (ok && typed) {
      // The typed console draws once the VM powers it on, and the VM paints on the
      // console's first request.
      step(LoopUntil([&] { return Get(ctx, "/m/mks/remote/connected") == "1"; }, 20000),
           "the typed console never connected");
      printf("kyrn-standin: %s\n", ok ? vm.Command("typed power-on").c_str() : "");
      step(typedNotes("painted", 20000), "kyrn-standin never painted");
      // The VM hides its cursor (id 5), which the console would draw over the picture.
      step(ok && vm.Command("typed post 208 5 0 10 10") == "ok post 208",
           "kyrn-standin could not hide its cursor");
   }
   // The UI's windows: the display first, then the window, as the UI hands them over.
   if (ok && (!prefs.empty() || !steps.empty())) {
      step(WritePrefs(ctx, prefs), "the UI's preferences could not be written");
   }
   if (ok) {
      Vmdb_Set(ctx, "/m/mks/view/display", display.c_str());
      Vmdb_SetInt64(ctx, "/m/mks/view/val", (int64)uiWindow);
   }
   std::vector<std::pair<int64, int64>> consoles;
   step(LoopUntil([&] {
           consoles = LocalConsoles(ctx);
           return Get(ctx, "/m/mks/remote/connected") == "1" &&
                  Get(ctx, "/m/mks/present") == "1" && consoles.size() == 1 &&
                  consoles[0].second != 0 && Get(ctx, "/m/mks/virtualScreen/width") == "320";
        }, 20000),
        "the console never showed itself in the tree");
   if (!ok) {
      fprintf(stderr, "  present %s, connected %s, %zu local entries, virtualScreen/width %s,"
              " view/val %s\n", Get(ctx, "/m/mks/present").c_str(),
              Get(ctx, "/m/mks/remote/connected").c_str(), consoles.size(),
              Get(ctx, "/m/mks/virtualScreen/width").c_str(),
              Get(ctx, "/m/mks/view/val").c_str());
   }
   unsigned long mksWindow = ok ? (unsigned long)consoles[0].second : 0;
   if (ok) {
      printf("The console's mirrored tree under /vm/#1/mks/:\n");
      for (const char *n : {"present", "remote/connected", "virtualScreen/width",
                            "virtualScreen/height", "windowSize/width", "windowSize/height",
                            "hotKeyPrefix"}) {
         printf("  %s = %s\n", n, Get(ctx, std::string("/m/mks/") + n).c_str());
      }
      printf("  consoles/local: uiWindow 0x%llx, mksWindow 0x%llx\n",
             (unsigned long long)consoles[0].first, (unsigned long long)consoles[0].second);
      int x = 0, y = 0, w = 0, h = 0;
      bool geo = parentx::Geometry(mksWindow, &x, &y, &w, &h);
      printf("  the console's window: %dx%d at (%d, %d) in 0x%lx (%s)\n", w, h, x, y,
             parentx::LastChild(uiWindow), geo ? "exists" : "gone");
      step(consoles[0].first == (int64)uiWindow &&
              parentx::LastChild(uiWindow) == mksWindow &&
              parentx::Geometry(mksWindow, &x, &y, &w, &h) && w == 320 && h == 200,
           "the console's window is not the 320 x 200 child of the UI's window");
   }
   std::string movie = dir + "/movie.avi", rec;
   if (ok && !record.empty()) {
      std::string node = PostCommand(ctx, "beginRecording",
                                     {{"quality/", record}, {"filename/", movie},
                                      {"encodeEmptyFrames/", "1"}});
      std::string status = waitStatus(node);
      rec = Get(ctx, node + "op/beginRecording/out/index/");
      printf("beginRecording (%s) into movie.avi: %s, index %s\n", record.c_str(),
             status.c_str(), rec.c_str());
      step(status == "done" && rec != "<unset>", "the recording did not start");
      if (ok) {
         printf("  its recordings entry: status %s\n",
                Get(ctx, "/m/mks/recordings/" + rec + "/status").c_str());
      }
   }
   if (ok && !typed) {
      // One after the other (the order of a call's arguments is not the order of words).
      std::string said;
      for (const char *c : {"vnc-step 7", "vnc-paint 40 30 100 60 00ff00",
                            "vnc-paint 200 120 64 48 ff00ff"}) {
         said += std::string(said.empty() ? "" : ", ") + c + ": " + vm.Command(c);
      }
      printf("kyrn-standin changes its screen: %s\n", said.c_str());
      // The console may make its window again meanwhile (a fall-back from OpenGL to
      // the software console): the entry names the window to look at.
      bool shown = LoopUntil([&] {
         consoles = LocalConsoles(ctx);
         if (consoles.size() == 1 && consoles[0].second != 0) {
            mksWindow = (unsigned long)consoles[0].second;
         }
         return parentx::WaitForColour(mksWindow, 45, 35, 0x00ff00, 100) &&
                parentx::WaitForColour(mksWindow, 210, 130, 0xff00ff, 100);
      }, 20000);
      if (!shown) {
         vm.Command("vnc-ppm " + dir + "/failed-vm.ppm");
         std::string cmd = "import -display " + display + " -window " +
                           std::to_string(mksWindow) + " " + dir + "/failed-window.png";
         if (system(cmd.c_str()) != 0) {
            fprintf(stderr, "mks-parent: no picture of the failure\n");
         }
      }
      step(shown, "the console's window never showed the VM's painting (see failed-*)");
   }
   std::string ppm = dir + "/vm.ppm", expected = dir + "/expected.ppm";
   if (ok) {
      // Held still: the picture last served is what the window must come to show.
      if (typed) {
         step(vm.Command("typed ppm " + ppm) == "ok", "kyrn-standin wrote no picture");
      } else {
         vm.Command("vnc-pause");
         step(vm.Command("vnc-ppm " + ppm) == "ok", "kyrn-standin wrote no picture");
      }
      consoles = LocalConsoles(ctx);
      if (consoles.size() == 1 && (unsigned long)consoles[0].second != mksWindow) {
         printf("The console made a new window: mksWindow 0x%llx.\n",
                (unsigned long long)consoles[0].second);
         mksWindow = (unsigned long)consoles[0].second;
      }
      bool same = ok && parentx::WaitShowsPPM(mksWindow, ppm, 20000);
      if (ok && !same) {
         std::string cmd = "import -display " + display + " -window " +
                           std::to_string(mksWindow) + " " + dir + "/failed-window.png";
         if (system(cmd.c_str()) != 0) {
            fprintf(stderr, "mks-parent: no picture of the failure\n");
         }
      }
      step(same, "the console's window does not show the VM's picture (see failed-window.png)");
      step(parentx::WriteAsShown(mksWindow, ppm, expected), "no expected picture");
      char cmd[512];
      snprintf(cmd, sizeof cmd, "import -display %s -window 0x%lx -depth 8 %s/window.png",
               display.c_str(), mksWindow, dir.c_str());
      step(system(cmd) == 0, "import could not take the window's picture");
      if (ok) {
         printf("The console's window 0x%lx shows kyrn-standin's picture pixel for pixel"
                " (read back from the server); import took it as window.png.\n", mksWindow);
      }
   }
   if (ok && shot) {
      std::string node = PostCommand(ctx, "getScreenshot", {});
      std::string status = waitStatus(node);
      uint32 len = 0;
      std::vector<uint8> png;
      if (Vmdb_GetBinary(ctx, (node + "op/getScreenshot/out/data").c_str(), nullptr, &len) ==
             VMDB_E_BUFFER_TOO_SMALL && len > 0 && len < (64u << 20)) {
         png.resize(len);
         Vmdb_GetBinary(ctx, (node + "op/getScreenshot/out/data").c_str(), png.data(), &len);
         png.resize(len);
      }
      std::ofstream(dir + "/screenshot.png", std::ios::binary)
         .write(reinterpret_cast<const char *>(png.data()), (std::streamsize)png.size());
      printf("getScreenshot: %s, %zu bytes of PNG in out/data (screenshot.png).\n",
             status.c_str(), png.size());
      step(status == "done" && !png.empty(), "the screenshot failed");
   }
   if (ok && !typed) {
      vm.Command("vnc-resume");
   }
   if (ok && keys) {
      // Keys typed while the console holds the grab reach the VM as scan codes.
      step(RequestState(ctx, "grabState", "grabbed"), "the grab request was refused");
      step(LoopUntil([&] { return Get(ctx, "/m/mks/grabState/val") == "grabbed"; }, 20000),
           "the console never published grabbed");
      vm.Command(typed ? "typed-input" : "vnc-input");
      std::string cmd = "DISPLAY=" + display + " xdotool key --delay 5 a b";
      step(system(cmd.c_str()) == 0, "xdotool could not type");
      const std::string want = typed ? "key 30 1|key 30 0|key 48 1|key 48 0"
                                     : "key 0x1e down|key 0x1e up|key 0x30 down|key 0x30 up";
      std::string got;
      LoopUntil([&] {
         std::string in = vm.Command(typed ? "typed-input" : "vnc-input");
         for (size_t at = 3; in.rfind("ok ", 0) == 0 && at < in.size();) {
            size_t bar = std::min(in.find('|', at), in.size());
            std::string one = in.substr(at, bar - at);
            if (one.rfind("key ", 0) == 0) {
               got += (got.empty() ? "" : "|") + one;
            }
            at = bar + 1;
         }
         return got.size() >= want.size();
      }, 20000);
      printf("The VM got the keys typed into the grabbed console: %s\n", got.c_str());
      step(got == want, "the VM did not get the keys' scan codes in order");
      step(RequestState(ctx, "grabState", "ungrabbedHard"), "the ungrab request was refused");
      step(LoopUntil([&] { return Get(ctx, "/m/mks/grabState/val") == "ungrabbedHard"; },
                     20000),
           "the console never published ungrabbedHard");
   }
   if (ok && !rec.empty()) {
      // A few more changes for the recording, then its end.
      for (int i = 0; i < 3; i++) {
         vm.Command("vnc-step 5");
      }
      std::string node = PostCommand(ctx, "endRecording", {{"index/", rec}});
      std::string status = waitStatus(node);
      printf("endRecording %s: %s; the recordings entry is %s.\n", rec.c_str(),
             status.c_str(), Get(ctx, "/m/mks/recordings/" + rec + "/status").c_str());
      step(status == "done", "the recording did not end");
   }
   if (ok && move) {
      unsigned long second = parentx::MakeConsoleWindow(300, 200);
      Vmdb_SetInt64(ctx, "/m/mks/view/val", (int64)second);
      step(LoopUntil([&] {
              consoles = LocalConsoles(ctx);
              return consoles.size() == 1 && consoles[0].first == (int64)second &&
                     consoles[0].second != 0;
           }, 20000),
           "the console's entry did not follow the new window");
      if (ok) {
         mksWindow = (unsigned long)consoles[0].second;
         printf("A new view/val 0x%lx: the entry now holds uiWindow 0x%llx, mksWindow 0x%lx;"
                " its child is 0x%lx.\n", second, (unsigned long long)consoles[0].first,
                mksWindow, parentx::LastChild(second));
         step(parentx::LastChild(second) == mksWindow, "the child did not move");
         // And as xwininfo sees the tree: the console's window is the new one's child.
         char cmd[256], id[32];
         snprintf(cmd, sizeof cmd, "xwininfo -display %s -tree -id 0x%lx", display.c_str(),
                  second);
         snprintf(id, sizeof id, "0x%lx", mksWindow);
         std::string tree;
         if (FILE *f = popen(cmd, "r")) {
            char line[512];
            while (fgets(line, sizeof line, f) != nullptr) {
               tree += line;
            }
            pclose(f);
         }
         step(tree.find("1 child:") != std::string::npos &&
                 tree.find(std::string("     ") + id + " ") != std::string::npos,
              "xwininfo -tree does not show the console's window under the new one");
         if (ok) {
            printf("xwininfo -tree: 0x%lx has 1 child, %s.\n", second, id);
         }
      }
   }
   if (ok && events) {
      // A hint: Xvfb has no video-mode extension, which the console tells at power-on.
      step(LoopUntil([&] { return Answered("novidmodes"); }, 20000),
           "the console's hint about the video modes never came");
      // A post: the VM's own console went full screen with direct VGA.
      printf("kyrn-standin's own console goes full screen: %s\n",
             vm.Command("vnc-vmstate 3").c_str());
      step(LoopUntil([&] { return Answered("vncClientFullScreen"); }, 20000),
           "the console's post about the full-screen VM never came");
      // A question: another console seems to hold the input lock when a grab is asked
      // for; the answer Yes has the console override (clear) it.
      parentx::SetInputLock(1);
      step(RequestState(ctx, "grabState", "grabbed"), "the grab request was refused");
      step(LoopUntil([&] { return Answered("lockFail"); }, 20000),
           "the console's question about the input lock never came");
      step(LoopUntil([&] { return parentx::InputLock() == 0; }, 20000),
           "the console did not override the lock after the answer");
      if (ok) {
         printf("After the answer the console overrode the input lock: it reads %ld.\n",
                parentx::InputLock());
      }
   }
   if (ok && grab) {
      // The console's grab holds the X pointer: another client cannot take it until
      // the UI asks the console to let go.
      step(RequestState(ctx, "grabState", "grabbed"), "the grab request was refused");
      step(LoopUntil([&] { return Get(ctx, "/m/mks/grabState/val") == "grabbed"; }, 20000),
           "the console never published grabbed");
      int held = ok ? parentx::TryGrabPointer() : -1;
      if (ok) {
         printf("While the console holds its grab (input lock %ld), another client's"
                " XGrabPointer gets %s.\n", parentx::InputLock(), GrabResult(held));
      }
      step(held == 1, "the console's grab did not hold the X pointer");
      step(RequestState(ctx, "grabState", "ungrabbedHard"), "the ungrab request was refused");
      step(LoopUntil([&] { return Get(ctx, "/m/mks/grabState/val") == "ungrabbedHard"; },
                     20000),
           "the console never published ungrabbedHard");
      int freed = ok ? parentx::TryGrabPointer() : -1;
      if (ok) {
         printf("After the ungrab (input lock %ld) it gets %s.\n", parentx::InputLock(),
                GrabResult(freed));
      }
      step(freed == 0, "the console kept the X pointer after the ungrab");
   }
   if (ok && !steps.empty()) {
      ConsoleSteps person{ctx, vm, display, dir, mksWindow};
      for (const std::string &st : steps) {
         std::string why;
         bool held = person.Run(st, LoopUntil, &why);
         printf("step %s: %s\n", st.c_str(), held ? "holds" : why.c_str());
         if (!step(held, ("the step " + st + " failed: " + why).c_str())) {
            break;
         }
      }
      printf("kyrn-standin received: %s\n", person.received.c_str());
      person.Stop();
   }
   if (ok && !cursors.empty()) {
      // The console draws the guest's cursor itself while it holds the grab (with
      // mks.noHostCursor, which leaves the X pointer out of the window): the hot spot
      // must land on the X pointer's point, over the picture the VM served. With
      // mks.noHostCursor the X pointer never shows the guest's cursor, so the console
      // draws it ungrabbed too, where the VM put it.
      bool drawnUngrabbed = false;
      for (const std::string &kv : settings) {
         drawnUngrabbed = drawnUngrabbed || kv == "mks.noHostCursor=TRUE";
      }
      std::ofstream checks(dir + "/cursor-checks");
      const int points[][2] = {{38, 28}, {0, 0}};
      // One shot with the hot spot at (px, py): the VM's picture, the window showing
      // cursor pixels (1, 2) and (15, 15) there (a translucent one's blend within 2 a
      // channel), import's picture, and the window looked at again after it, so a late
      // move of the VM's own does not slip into it. move() places the pointer for a try.
      auto shoot = [&](const std::string &kind, int px, int py, const std::string &name,
                       const std::function<void()> &move, const char *what) {
         unsigned under[2] = {};
         step(vm.Command("vnc-ppm " + name + ".ppm") == "ok" &&
                 parentx::PPMPixel(name + ".ppm", px, py, &under[0]) &&
                 parentx::PPMPixel(name + ".ppm", px + 14, py + 13, &under[1]),
              "kyrn-standin wrote no picture");
         unsigned tolerance = kind == "translucent" ? 2 : 0;
         auto there = [&](int ms) {
            return parentx::WaitForColour(mksWindow, px, py, CursorColour(kind, 1, 2, under[0]),
                                          ms, tolerance) &&
                   parentx::WaitForColour(mksWindow, px + 14, py + 13,
                                          CursorColour(kind, 15, 15, under[1]), ms, tolerance);
         };
         bool taken = false;
         for (int round = 0; ok && !taken && round < 40; round++) {
            move();
            if (!there(500)) {
               continue;
            }
            char cmd[512];
            snprintf(cmd, sizeof cmd, "import -display %s -window 0x%lx -depth 8 %s.png",
                     display.c_str(), mksWindow, name.c_str());
            step(system(cmd) == 0, "import could not take the window's picture");
            taken = ok && there(0);
         }
         if (ok && !taken) {
            std::string cmd = "import -display " + display + " -window " +
                              std::to_string(mksWindow) + " " + name + "-failed.png";
            if (system(cmd.c_str()) != 0) {
               fprintf(stderr, "mks-parent: no picture of the failure\n");
            }
         }
         step(taken, (std::string("the console never drew its cursor ") + what +
                      " (see cursor-*-failed.png)").c_str());
         if (ok) {
            checks << kind << ' ' << px << ' ' << py << ' ' << name << ".ppm " << name
                   << ".png\n";
         }
         return taken;
      };
      for (size_t k = 0; ok && k < cursors.size(); k++) {
         const std::string &kind = cursors[k];
         step(vm.Command("vnc-cursor " + kind) == "ok", "kyrn-standin defined no cursor");
         if (ok && k == 0 && drawnUngrabbed) {
            // kyrn-standin's pointer is absolute, so the VM sends no position: the cursor
            // stays where the session began, hot spot at (0, 0), until a grabbed motion.
            std::string name = dir + "/cursor-" + kind + "-ungrabbed";
            if (shoot(kind, 0, 0, name, [] {}, "ungrabbed where the guest's cursor is")) {
               printf("Ungrabbed, with mks.noHostCursor: the window shows the %s cursor's"
                      " hot spot where the guest's cursor is, (0, 0); import took it as"
                      " %s.png.\n", kind.c_str(), name.substr(dir.size() + 1).c_str());
            }
         }
         if (ok && k == 0) {
            step(RequestState(ctx, "grabState", "grabbed"), "the grab request was refused");
            step(LoopUntil([&] { return Get(ctx, "/m/mks/grabState/val") == "grabbed"; },
                           20000),
                 "the console never published grabbed");
            // The first motion after the grab already shows the cursor at the pointer
            // (a point of its own: a shot must not find the cursor at its point before
            // its motions).
            int px = 100, py = 80;
            unsigned under = 0;
            step(vm.Command("vnc-ppm " + dir + "/cursor-first.ppm") == "ok" &&
                    parentx::PPMPixel(dir + "/cursor-first.ppm", px, py, &under),
                 "kyrn-standin wrote no picture");
            if (ok) {
               parentx::WarpPointer(mksWindow, px, py);
            }
            step(ok && parentx::WaitForColour(mksWindow, px, py,
                                              CursorColour(kind, 1, 2, under), 5000,
                                              kind == "translucent" ? 2 : 0),
                 "the first motion after the grab drew no cursor at the pointer");
            if (ok) {
               printf("The first motion after the grab, to (%d, %d), drew the %s cursor"
                      " there.\n", px, py, kind.c_str());
            }
         }
         for (size_t p = 0; ok && p < sizeof points / sizeof points[0]; p++) {
            int px = points[p][0], py = points[p][1];
            std::string name = dir + "/cursor-" + kind + "-" + std::to_string(p);
            auto move = [&] {
               parentx::WarpPointer(mksWindow, px + 20, py + 20);
               parentx::WarpPointer(mksWindow, px, py);
            };
            if (shoot(kind, px, py, name, move, "at the X pointer")) {
               printf("Grabbed, with the X pointer at (%d, %d): the window shows the %s"
                      " cursor's hot spot there; import took it as %s.png.\n", px, py,
                      kind.c_str(), name.substr(dir.size() + 1).c_str());
            }
         }
      }
      if (ok) {
         step(RequestState(ctx, "grabState", "ungrabbedHard"), "the ungrab request was refused");
         step(LoopUntil([&] {
                 return Get(ctx, "/m/mks/grabState/val") == "ungrabbedHard";
              }, 20000),
              "the console never published ungrabbedHard");
      }
   }
   for (const std::string &id : expectEvents) {
      step(LoopUntil([&] { return Answered(id); }, 20000),
           ("the console never raised " + id).c_str());
   }
   int status = ok ? 0 : 1;
   if (ok) {
      printf("kyrn-standin closes the console's connection: %s\n",
             vm.Command(typed ? "typed stop" : "vnc-drop").c_str());
      bool cleared = !typed && LoopUntil([&] {
         return Get(ctx, "/m/mks/remote/connected") != "1";
      }, 20000);
      int ws = 0;
      pid_t done = 0;
      LoopUntil([&] { return (done = waitpid(console, &ws, WNOHANG)) == console; }, 20000);
      if (done == console) {
         console = -1;
         // A typed console ends at once when its VM goes, leaving the flag as it was.
         printf("remote/connected was cleared (%s) and the console ended on its own with"
                " status %d.\n", typed ? "not on the typed road" : cleared ? "yes" : "no",
                WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws));
         status = (cleared || typed) && WIFEXITED(ws) && WEXITSTATUS(ws) == 0 ? 0 : 1;
      } else {
         fprintf(stderr, "mks-parent: the console did not end\n");
         status = 1;
      }
   }
   if (status == 0 && shm) {
      // The pixels must have come through the segment, not over the connection.
      std::ifstream in(log);
      std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (all.find("shared frame buffer refused") != std::string::npos) {
         fprintf(stderr, "mks-parent: the console refused the VM's shared segment\n");
         status = 1;
      } else {
         printf("The console drew from the VM's shared segment.\n");
      }
   }
   for (const std::string &text : logHas) {
      if (status != 0) {
         break;
      }
      std::ifstream in(log);
      std::string line, found;
      while (found.empty() && std::getline(in, line)) {
         if (line.find(text) != std::string::npos) {
            found = line;
         }
      }
      if (found.empty()) {
         fprintf(stderr, "mks-parent: the console's log has no line with \"%s\"\n",
                 text.c_str());
         status = 1;
      } else {
         printf("The console's log: %s\n", found.c_str());
      }
   }
   if (console > 0) {
      kill(console, SIGKILL);
      waitpid(console, nullptr, 0);
   }
   if (status != 0) {
      std::ifstream in(log);
      std::string line;
      fprintf(stderr, "The console's log:\n");
      while (std::getline(in, line)) {
         fprintf(stderr, "  %s\n", line.c_str());
      }
   }
   if (ctx != nullptr) {
      Vmdb_FreeCtx(ctx);
   }
   if (db != nullptr) {
      Vmdb_Disconnect(db, nullptr);
      Vmdb_ReleaseDb(db);
   }
   OnPoll_Release(poll);
   vm.Stop();
   parentx::Stop();
   return status;
}


}  // namespace

int
main(int argc, char **argv)
{
   bool xconsole = argc >= 5 && strcmp(argv[4], "xconsole") == 0;
   if (argc < 4 || (argc > 7 && !xconsole)) {
      fprintf(stderr, "usage: mks-parent <zorvik-remotemks> <kyrn-standin> <dir>"
                      " [drop|reconnect|close-db|bad-host|give-up|typed|typed-reconnect|typed-handlers|"
                      "tls [right|wrong [-C value]]|xconsole [options]]\n");
      return 2;
   }
   std::string mode = argc >= 5 ? argv[4] : "drop";
   bool tls = mode == "tls";
   bool wrongThumbprint = tls && argc >= 6 && std::string(argv[5]) == "wrong";
   const char *checkArg = tls && argc == 7 ? argv[6] : nullptr;
   signal(SIGPIPE, SIG_IGN);
   setvbuf(stdout, nullptr, _IOLBF, 0);
   std::string dir = argv[3];
   if (mode == "typed" || mode == "typed-reconnect" || mode == "typed-handlers") {
      return Typed(argv[1], argv[2], dir, mode == "typed-reconnect", mode == "typed-handlers");
   }
   if (xconsole) {
      return XConsole(argv[1], argv[2], dir, std::vector<std::string>(argv + 5, argv + argc));
   }
   std::string thumbprint;
   int vmPair[2] = {-1, -1};
   if (tls) {
      if (!MakeCertificate(dir, &thumbprint)) {
         return Fail("openssl made no certificate");
      }
      printf("openssl made kyrn-standin's certificate, thumbprint %s.\n", thumbprint.c_str());
      if (wrongThumbprint) {
         thumbprint[0] = thumbprint[0] == '0' ? '1' : '0';
         printf("The console is told to expect %s instead.\n", thumbprint.c_str());
      }
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, vmPair) != 0) {
         return Fail("no socket pair");
      }
   }
   Standin vm;
   if (!vm.Start(argv[2], dir, vmPair[1])) {
      return Fail("kyrn-standin did not start");
   }
   std::string port = vm.Command("");   // its "ready" line
   port = port == "ready" ? vm.Command("vnc-listen 0") : "";
   if (port.rfind("ok vnc ", 0) != 0) {
      vm.Stop();
      return Fail("kyrn-standin did not listen");
   }
   port = port.substr(7);
   int tcp = -1;
   if (tls) {
      // The VM's authentication step is done; the console's connection speaks TLS from
      // ServerInit on, kyrn-standin as the server with the certificate made above.
      close(vmPair[1]);
      std::string r = vm.Command("vnc-attach 3 ssl " + dir + "/cert.pem " + dir + "/key.pem");
      if (r != "ok") {
         vm.Stop();
         return Fail("kyrn-standin did not take the TLS connection");
      }
      tcp = vmPair[0];
      printf("kyrn-standin serves the console's connection over TLS.\n");
   } else {
      tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      struct sockaddr_in a = {};
      a.sin_family = AF_INET;
      a.sin_port = htons((uint16_t)atoi(port.c_str()));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(tcp, (sockaddr *)&a, sizeof a) != 0 || !Handshake(tcp)) {
         vm.Stop();
         return Fail("the VNC handshake with kyrn-standin failed");
      }
      printf("Connected to kyrn-standin's console on 127.0.0.1:%s (RFB 3.8, security None).\n",
             port.c_str());
   }

   int dbPair[2], hostPair[2];
   if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, dbPair) != 0 ||
       socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, hostPair) != 0) {
      vm.Stop();
      return Fail("no socket pairs");
   }
   std::string log = dir + "/remotemks.log";
   // The console ends inside a poll callback (it never returns from its exit); the
   // entries the poll loop's dispatch still holds at that moment are not leaks.
   std::string supp = dir + "/lsan.supp";
   std::ofstream(supp) << "leak:PollDefault_Callback\n";
   std::string lsan = "suppressions=" + supp;
   if (const char *old = getenv("LSAN_OPTIONS")) {
      lsan = std::string(old) + ":" + lsan;
   }
   pid_t console = fork();
   if (console == 0) {
      setenv("LSAN_OPTIONS", lsan.c_str(), 1);
      ChildFds_Place({{dbPair[1], 10}, {hostPair[1], 11}});
      std::string at = "vm=1;gui=true;vmdbPipeHandle=10";
      std::string expect = "remotemks.sslThumbprint=" + thumbprint;
      std::vector<const char *> args = {argv[1], "-@", at.c_str(), "-H", "11", "-P", "2",
                                        "-L", log.c_str()};
      if (!tls) {
         args.push_back("-I");
      } else {
         args.insert(args.end(), {"-s", expect.c_str()});
         if (checkArg != nullptr) {
            args.insert(args.end(), {"-C", checkArg});
         }
      }
      args.push_back(nullptr);
      execv(argv[1], const_cast<char *const *>(args.data()));
      _exit(127);
   }
   if (console < 0) {
      // The waits below would take -1 as any child, the stand-in's too.
      vm.Stop();
      return Fail("could not fork the console");
   }
   close(dbPair[1]);
   close(hostPair[1]);
   if (!SendFd(hostPair[0], tcp)) {
      vm.Stop();
      return Fail("could not pass the descriptor");
   }
   close(tcp);
   printf("Started zorvik-remotemks (pid %d) with -@ vm=1;gui=true;vmdbPipeHandle=10 -H 11"
          " -P 2 and passed it the connected descriptor over -H.\n", (int)console);

   Poll_InitDefault();
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   int status = 1;
   if (Vmdb_AllocDb(&db) != 0 || Vmdb_AllocCtx(db, &ctx) != 0) {
      return Fail("no database");
   }
   IVmdbPoll *poll = OnPoll_New(0x80000001u);
   fcntl(dbPair[0], F_SETFL, O_NONBLOCK);
   VmdbPipe *p = VmdbPipeStreams_New(dbPair[0], FALSE);
   p->AddRef(p);
   char cnx[VMDB_PATH_SIZE];
   VmdbError err = Vmdb_ConnectOnPipe(db, VMDB_CNX_SUBSCRIBER, p, poll, cnx);
   p->Release(p);
   bool ok = err == 0 && Mount(ctx, cnx);
   std::string req;
   int early = 0;
   pid_t gone = 0;
   auto connectedOrGone = [&] {
      return (ok && Get(ctx, "/m/mks/remote/connected") == "1") ||
             (gone = waitpid(console, &early, WNOHANG)) == console;
   };
   if ((LoopUntil(connectedOrGone, 20000), gone == console)) {
      // A console that cannot make its connection (a peer that fails verification) ends.
      console = -1;
      printf("The console ended before it connected, with status %d.\n",
             WIFEXITED(early) ? WEXITSTATUS(early) : 128 + WTERMSIG(early));
      status = WIFEXITED(early) ? 0 : 1;
   } else if (!ok) {
      fprintf(stderr, "mks-parent: the console's tree could not be mounted (%d)\n", err);
   } else if (Get(ctx, "/m/mks/remote/connected") != "1") {
      fprintf(stderr, "mks-parent: the console never set remote/connected (%s)\n",
              Get(ctx, "/m/mks/remote/connected").c_str());
   } else {
      printf("The console's mirrored tree under /vm/#1/mks/remote/:\n");
      for (const char *n : {"connected", "canReconnect", "attemptReconnect"}) {
         printf("  %s = %s\n", n, Get(ctx, std::string("/m/mks/remote/") + n).c_str());
      }
      std::string paint = vm.Command("vnc-paint 40 30 100 60 00ff00");
      printf("kyrn-standin painted a green rectangle: %s\n", paint.c_str());
      bool stepsOk = true;
      bool ended = false;   // the console was brought to its end by the steps
      if (mode == "reconnect") {
         stepsOk = Reconnect(ctx, vm, hostPair[0], port);
      } else if (mode == "bad-host") {
         stepsOk = UnreadableHostReconnect(ctx);
      } else if (mode == "give-up") {
         stepsOk = GiveUp(ctx, vm);
         ended = stepsOk;
      }
      if (ended) {
         // Nothing more to do: the console ends by itself.
      } else if (stepsOk && mode == "close-db") {
         Vmdb_Disconnect(db, nullptr);
         printf("Closed this side's database connection.\n");
      } else if (stepsOk) {
         std::string drop = vm.Command("vnc-drop");
         printf("kyrn-standin closed the console's connection: %s\n", drop.c_str());
      }
      int ws = 0;
      pid_t done = 0;
      if (stepsOk) {
         LoopUntil([&] { return (done = waitpid(console, &ws, WNOHANG)) == console; }, 20000);
      }
      if (done == console) {
         console = -1;
         printf("The console ended on its own with status %d.\n",
                WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws));
         status = WIFEXITED(ws) ? 0 : 1;
      } else {
         fprintf(stderr, "mks-parent: the console did not end\n");
      }
   }
   if (console > 0) {
      kill(console, SIGKILL);
      waitpid(console, nullptr, 0);
   }
   std::ifstream in(log);
   std::string line;
   printf("From the console's log:\n");
   while (std::getline(in, line)) {
      if (line.find("MKS Remote") != std::string::npos ||
          line.find("VNC CLIENT") != std::string::npos ||
          line.find("Remote MKS exit") != std::string::npos ||
          line.find("MrVmdb") != std::string::npos || line.find("SSL") != std::string::npos) {
         printf("  %s\n", line.c_str());
      }
   }
   Vmdb_FreeCtx(ctx);
   Vmdb_Disconnect(db, nullptr);
   Vmdb_ReleaseDb(db);
   OnPoll_Release(poll);
   vm.Stop();
   return status;
}
