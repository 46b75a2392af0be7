// The VM manager and the connection manager on their real roads (strace shows the programs
// started on the way), each case in a child
// with a private mount and network namespace (loopback only): a private /etc with a PAM
// service, a user and /etc/zorvik of its own, a tmpfs /run with the stand-in VM process
// installed set-uid root as <libdir>/bin/zorvik-kyrn and zorvik-hostd. Opening a VM spawns
// the real zorvik-rivur (-n -p), which starts the stand-in and hands it the connection
// on "kyrn-vmdb"; a login over TCP goes to zorvik-rivur started per connection, inetd
// style, with a right and a wrong PAM password, and a server's VM is reached over the VM
// process's own TLS session. Each request ends in exactly one slot,
// after the call returned, from the GLib main loop. Skipped (with the reason) where the
// machine refuses the namespace or a tool is missing.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <glib.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cnx.h"
#include "cuiCnx.h"
#include "cuiRegistry.h"
#include "cuiRemoteDeviceMgr.h"
#include "cuiVM.h"
#include "cuiVMRemDev.h"
#include "onPoll.h"
#include "oracle.h"
#include "pollGtk.h"
#include "preference.h"
#include "vmdb.h"

namespace {

const char kRivur[] = ZV_BINARY_DIR "/apps/zorauthd/zorvik-rivur";
const char kStandin[] = ZV_BINARY_DIR "/tests/support/kyrn-standin/kyrn-standin";
const char kUser[] = "guitest";
const char kPassword[] = "Gui-test pass 1";
const char kVmDir[] = "/run/vms";

// Failures of the child, one line each.
std::string gFailures;

void Check(bool ok, const std::string &what)
{
   if (!ok) {
      gFailures += what + "\n";
   }
}

bool Sh(const std::string &cmd)
{
   int status = 0;
   std::string out = oracle::Shell(cmd + " 2>&1", &status);
   if (status != 0) {
      gFailures += "set-up: " + cmd + ": " + out + "\n";
   }
   return status == 0;
}

// The private root: everything below lives in the child's namespace only.
bool SetUpRoot(const std::string &scratch)
{
   std::string etc = scratch + "/etc";
   return Sh("ip link set lo up") && Sh("cp -a /etc '" + etc + "' && mount --bind '" + etc + "' /etc") &&
          Sh("mount -t tmpfs -o mode=0755 tmpfs /run && mkdir -m 0755 /run/zorvik") &&
          Sh("mkdir -p /etc/zorvik/ssl && openssl req -x509 -newkey rsa:2048 -nodes -days 2"
             " -subj /CN=localhost -addext subjectAltName=DNS:localhost"
             " -keyout /etc/zorvik/ssl/rui.key -out /etc/zorvik/ssl/rui.crt >/dev/null 2>&1 &&"
             " chmod 600 /etc/zorvik/ssl/rui.key") &&
          // The client trusts the daemon's certificate as a user who accepted it would.
          Sh("cat /etc/zorvik/ssl/rui.crt >> /etc/ssl/certs/ca-certificates.crt") &&
          Sh(std::string("useradd -M -d /nonexistent -s /bin/false -p \"$(openssl passwd -6 '") +
             kPassword + "')\" " + kUser) &&
          Sh("printf 'auth required pam_unix.so\\naccount required pam_unix.so\\n'"
             " > /etc/pam.d/zorvik-rivur") &&
          Sh(std::string("mkdir -p /run/zlib/bin && for n in zorvik-kyrn zorvik-hostd; do cp '") +
             kStandin + "' /run/zlib/bin/$n && chmod 4755 /run/zlib/bin/$n; done") &&
          Sh(std::string("printf 'libdir = /run/zlib\\nrivur.fullpath = ") + kRivur +
             "\\n' > /etc/zorvik/config") &&
          Sh(std::string("mkdir -m 0755 ") + kVmDir);
}

/*
 * fn run in a child with the private root; the child's failures come back as text. An
 * empty optional means skipped, with the reason in *why.
 */
bool InPrivateRoot(const std::function<void(const std::string &scratch)> &fn, std::string *out,
                   std::string *why)
{
   if (geteuid() != 0) {
      *why = "needs root for a private mount namespace, PAM and set-uid programs";
      return false;
   }
   for (const char *tool : {"unshare", "useradd", "openssl", "ip", "strace"}) {
      if (oracle::Shell(std::string("command -v ") + tool + " >/dev/null && echo y") != "y\n") {
         *why = std::string(tool) + " is not installed";
         return false;
      }
   }
   char tmpl[] = "/tmp/cui_road.XXXXXX";
   if (mkdtemp(tmpl) == nullptr) {
      *why = "no scratch directory";
      return false;
   }
   std::string scratch = tmpl;
   int fds[2];
   if (pipe(fds) != 0) {
      *why = "no pipe";
      return false;
   }
   pid_t pid = fork();
   if (pid == 0) {
      close(fds[0]);
      // lumetui's start-up (Sig_Init) keeps a write to a peer that has gone from ending
      // the process; the roads run as the GUI does.
      signal(SIGPIPE, SIG_IGN);
      if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 ||
          mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
         _exit(77);
      }
      mkdir((scratch + "/home").c_str(), 0700);
      mkdir((scratch + "/tmp").c_str(), 0700);
      setenv("HOME", (scratch + "/home").c_str(), 1);
      setenv("TMPDIR", (scratch + "/tmp").c_str(), 1);
      if (SetUpRoot(scratch)) {
         fn(scratch);
      }
      ssize_t n = write(fds[1], gFailures.data(), gFailures.size());
      _exit(n == (ssize_t)gFailures.size() ? 0 : 1);
   }
   close(fds[1]);
   char buf[4096];
   for (ssize_t r; (r = read(fds[0], buf, sizeof buf)) > 0;) {
      out->append(buf, (size_t)r);
   }
   close(fds[0]);
   int status = 0;
   waitpid(pid, &status, 0);
   oracle::Shell("rm -rf '" + scratch + "'");
   if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
      *why = "the machine refuses a private mount and network namespace";
      return false;
   }
   if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      *out += "the child ended with status " + std::to_string(status) + "\n";
   }
   return true;
}

// Runs the main loop until pred holds (at most 30 s), then what is already queued.
bool LoopUntil(const std::function<bool()> &pred)
{
   gint64 end = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
   guint tick = g_timeout_add(50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
   while (!pred() && g_get_monotonic_time() < end) {
      g_main_context_iteration(nullptr, TRUE);
   }
   g_source_remove(tick);
   for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); i++) {
   }
   return pred();
}

struct Ending {
   int done = 0, aborted = 0, duringCall = 0;
   bool cancelled = false;
   std::string message;
};

// The UI side: the GLib loop, a database, the managers, as the GUI sets them up.
struct Ui {
   IVmdbPoll *poll = nullptr;
   VmdbDb *db = nullptr;
   std::unique_ptr<vmdb::Ctx> ctx;
   std::unique_ptr<cui::CnxMgr> cnxMgr;
   std::unique_ptr<cui::VMMgr> vmMgr;

   Ui()
   {
      Preference_Init();
      Poll_InitGtk();
      poll = VmdbPoll_AllocOnGtk();
      Vmdb_AllocDb(&db);
      ctx = std::make_unique<vmdb::Ctx>(db, poll);
      cnxMgr = std::make_unique<cui::CnxMgr>();
      vmMgr = std::make_unique<cui::VMMgr>(*ctx);
      cui::SetCnxMgr(cnxMgr.get());
      cui::SetVMMgr(vmMgr.get());
   }
   ~Ui()
   {
      cui::SetVMMgr(nullptr);
      cui::SetCnxMgr(nullptr);
      vmMgr.reset();
      cnxMgr.reset();
      ctx.reset();
      Vmdb_ReleaseDb(db);
      OnPoll_Release(poll);
      Poll_Exit();
      Preference_Exit();
   }

   // A request whose slots record into e; the loop runs until it ended.
   void Call(Ending &e, const std::function<void(const cui::AbortSlot &)> &req, bool *inCall)
   {
      *inCall = true;
      cui::AbortSlot aborted = [&e, inCall](bool cancelled, const cui::Error &err) {
         e.aborted++;
         e.duringCall += *inCall;
         e.cancelled = cancelled;
         e.message = err.what();
      };
      req(aborted);
      *inCall = false;
      Check(LoopUntil([&] { return e.done + e.aborted > 0; }), "a request never ended");
   }
};

// strace -f -e trace=execve attached to this process until the object goes: every
// program it and its children start, as strace writes them to a file.
class ExecTrace {
public:
   explicit ExecTrace(const std::string &file) : file_(file)
   {
      pid_t self = getpid();
      pid_ = fork();
      if (pid_ == 0) {
         int null = open("/dev/null", O_WRONLY);
         dup2(null, 1);
         dup2(null, 2);
         execlp("strace", "strace", "-f", "-qq", "-s", "256", "-e", "trace=execve", "-o",
                file_.c_str(), "-p", std::to_string(self).c_str(), (char *)nullptr);
         _exit(127);
      }
      // Attached once the kernel names a tracer for this process.
      attached_ = LoopUntil([] {
         return oracle::ReadFile("/proc/self/status").find("TracerPid:\t0\n") == std::string::npos;
      });
   }
   ~ExecTrace() { Stop(); }
   bool Attached() const { return attached_; }
   std::string Stop()
   {
      if (pid_ > 0) {
         kill(pid_, SIGINT);
         waitpid(pid_, nullptr, 0);
         pid_ = -1;
      }
      return oracle::ReadFile(file_);
   }

private:
   std::string file_;
   pid_t pid_ = -1;
   bool attached_ = false;
};

// A VM configuration of the private root owned by root, steered through its socket.
std::string WriteVm(const std::string &name)
{
   std::string path = std::string(kVmDir) + "/" + name + ".kyrn";
   oracle::WriteFile(path, "config.version = \"8\"\ndisplayName = \"" + name +
                              "\"\nstandin.execState = \"poweredOff\"\n"
                              "standin.commands = \"" + kVmDir + "/" + name + ".cmd\"\n");
   chmod(path.c_str(), 0600);
   return path;
}

// One line to the stand-in's command socket and its answer ("" when it is not there).
std::string Steer(const std::string &socketPath, const std::string &line)
{
   return oracle::Shell("printf '%s\\n' '" + line + "' | timeout 10 python3 -c \""
                        "import socket,sys\n"
                        "s=socket.socket(socket.AF_UNIX)\n"
                        "s.connect(sys.argv[1]); s.sendall(sys.stdin.buffer.read())\n"
                        "b=b''\n"
                        "while not b.endswith(b'\\\\n'):\n"
                        "  d=s.recv(512)\n"
                        "  if not d: break\n"
                        "  b+=d\n"
                        "sys.stdout.write(b.decode())\" '" + socketPath + "' 2>/dev/null");
}

TEST(VMRoad, OpeningALocalVMStartsItThroughTheDaemonAndPowersItOn)
{
   std::string out, why;
   bool ran = InPrivateRoot([](const std::string &scratch) {
      std::string cfg = WriteVm("road");
      Ui ui;
      bool inCall = false;
      Ending open;
      cui::VM *vm = nullptr;
      ExecTrace trace(scratch + "/execve.txt");
      Check(trace.Attached(), "strace did not attach");
      ui.Call(open, [&](const cui::AbortSlot &aborted) {
         ui.vmMgr->OpenVM(cfg, [&](cui::VM *v, bool) {
            vm = v;
            open.done++;
            open.duringCall += inCall;
         }, aborted);
      }, &inCall);
      Check(open.done == 1 && open.aborted == 0, "open: " + open.message);
      Check(open.duringCall == 0, "open ended inside the call");
      // The daemon was spawned without a login, and it started the VM program.
      std::string execs = trace.Stop();
      Check(execs.find(std::string("execve(\"") + kRivur + "\", [\"zorvik-rivur\", \"-n\", \"-p\"]") !=
               std::string::npos, "no zorvik-rivur -n -p in:\n" + execs);
      Check(execs.find("execve(\"/run/zlib/bin/zorvik-kyrn\"") != std::string::npos,
            "the daemon did not start the VM program:\n" + execs);
      if (vm == nullptr) {
         return;
      }
      Check(vm->GetVMPath() == "/vm/#1/", "the VM's entry is " + vm->GetVMPath());
      Check(ui.ctx->Get("/vm/#1/kyrn/execState/val") == "poweredOff",
            "the tree was not mirrored under /vm/#1/");
      Ending on;
      ui.Call(on, [&](const cui::AbortSlot &aborted) {
         vm->SetPowerState(cui::power::STATE_ON, cui::power::OPTION_ORDINARY, aborted,
                           [&] {
                              on.done++;
                              on.duringCall += inCall;
                           });
      }, &inCall);
      Check(on.done == 1 && on.aborted == 0 && on.duringCall == 0, "power on: " + on.message);
      std::string state = Steer(std::string(kVmDir) + "/road.cmd", "power state");
      Check(state == "ok poweredOn\n", "the VM process says " + state);

      // The guest powers off: the VM object raises its notice.
      int notices = 0;
      vm->poweredOff.connect([&] { notices++; });
      Check(Steer(std::string(kVmDir) + "/road.cmd", "power guest-off") == "ok\n",
            "the stand-in refused the guest power-off");
      Check(LoopUntil([&] { return notices == 1; }), "no power-off notice");

      // Closing the VM ends its connection, and with it the VM process.
      Ending closed;
      ui.Call(closed, [&](const cui::AbortSlot &aborted) {
         ui.vmMgr->CloseVM(vm, [&] { closed.done++; }, aborted);
      }, &inCall);
      Check(closed.done == 1, "close: " + closed.message);
      // The process removes its command socket as it ends.
      std::string sock = std::string(kVmDir) + "/road.cmd";
      Check(LoopUntil([&] { return access(sock.c_str(), F_OK) != 0; }),
            "the VM process outlived its tree connection");
   }, &out, &why);
   if (!ran) {
      GTEST_SKIP() << why;
   }
   EXPECT_EQ(out, "");
}

// zorvik-rivur as inetd runs it: one daemon per accepted TCP connection on loopback.
class Inetd {
public:
   Inetd()
   {
      lst_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      struct sockaddr_in a = {};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      if (bind(lst_, (struct sockaddr *)&a, sizeof a) != 0 || listen(lst_, 4) != 0 ||
          getsockname(lst_, (struct sockaddr *)&a, &len) != 0) {
         return;
      }
      port_ = ntohs(a.sin_port);
      thread_ = std::thread([this] { Run(); });
   }
   ~Inetd()
   {
      stop_ = true;
      shutdown(lst_, SHUT_RDWR);
      if (thread_.joinable()) {
         thread_.join();
      }
      close(lst_);
      for (pid_t p : pids_) {
         kill(p, SIGKILL);
         waitpid(p, nullptr, 0);
      }
   }
   int Port() const { return port_; }

private:
   void Run()
   {
      for (int n = 0; n < 32 && !stop_; n++) {
         int c = accept4(lst_, nullptr, nullptr, SOCK_CLOEXEC);
         if (c < 0) {
            return;
         }
         pid_t pid = fork();
         if (pid == 0) {
            dup2(c, 0);
            dup2(c, 1);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            execl(kRivur, "zorvik-rivur", (char *)nullptr);
            _exit(127);
         }
         close(c);
         if (pid > 0) {
            pids_.push_back(pid);
         }
      }
   }

   int lst_ = -1;
   int port_ = 0;
   std::atomic<bool> stop_{false};
   std::thread thread_;
   std::vector<pid_t> pids_;
};

TEST(VMRoad, ATcpLoginEndsInTheOpenedSlotOrWithThePamRefusal)
{
   std::string out, why;
   bool ran = InPrivateRoot([](const std::string &) {
      Ui ui;
      Inetd inetd;
      Check(inetd.Port() != 0, "no listener");
      struct Case {
         const char *password;
         bool opened;
         const char *message;   // part of the refusal
      } cases[] = {
         { kPassword, true, "" },
         { "wrong password", false, "Login (username/password) incorrect" },
      };
      for (const Case &c : cases) {
         bool inCall = false;
         Ending e;
         cui::Cnx *cnx = nullptr;
         std::string host = "localhost:" + std::to_string(inetd.Port());
         ui.Call(e, [&](const cui::AbortSlot &aborted) {
            ui.cnxMgr->OpenCnx(host, kUser, c.password, false, [&](cui::Cnx *x) {
               cnx = x;
               e.done++;
               e.duringCall += inCall;
            }, aborted);
         }, &inCall);
         std::string tag = std::string("password '") + c.password + "': ";
         Check(e.duringCall == 0, tag + "ended inside the call");
         Check(e.done == (c.opened ? 1 : 0) && e.aborted == (c.opened ? 0 : 1),
               tag + "done " + std::to_string(e.done) + " aborted " + std::to_string(e.aborted) +
                  " " + e.message);
         Check(e.message.find(c.message) != std::string::npos, tag + e.message);
         Check(e.message.find(c.password) == std::string::npos || c.opened,
               tag + "the error text holds the password");
         if (cnx != nullptr) {
            Check(!cnx->IsLocal() && cnx->GetUser() == kUser, tag + "not the server connection");
            Ending closed;
            ui.Call(closed, [&](const cui::AbortSlot &aborted) {
               ui.cnxMgr->CloseCnx(cnx, aborted, [&] { closed.done++; });
            }, &inCall);
            Check(closed.done == 1, tag + "close: " + closed.message);
         }
      }
   }, &out, &why);
   if (!ran) {
      GTEST_SKIP() << why;
   }
   EXPECT_EQ(out, "");
}

TEST(VMRoad, AServersVMOpensOverItsOwnTlsSessionAndEndsWithIt)
{
   std::string out, why;
   bool ran = InPrivateRoot([](const std::string &) {
      Ui ui;
      Inetd inetd;
      Check(inetd.Port() != 0, "no listener");
      // The VM of the server's user, in a directory of that user's (its command socket
      // goes beside it).
      std::string dir = std::string(kVmDir) + "/far";
      std::string cfg = dir + "/far.kyrn";
      if (!Sh("mkdir -m 0755 " + dir + " && chown " + kUser + " " + dir)) {
         return;
      }
      oracle::WriteFile(cfg, "config.version = \"8\"\ndisplayName = \"far\"\n"
                             "standin.execState = \"poweredOff\"\n"
                             "standin.commands = \"" + dir + "/far.cmd\"\n");
      Sh("chown " + std::string(kUser) + " " + cfg + " && chmod 600 " + cfg);
      bool inCall = false;
      Ending login;
      cui::Cnx *cnx = nullptr;
      std::string host = "localhost:" + std::to_string(inetd.Port());
      ui.Call(login, [&](const cui::AbortSlot &aborted) {
         ui.cnxMgr->OpenCnx(host, kUser, kPassword, false, [&](cui::Cnx *x) {
            cnx = x;
            login.done++;
         }, aborted);
      }, &inCall);
      Check(cnx != nullptr, "login: " + login.message);
      if (cnx == nullptr) {
         return;
      }
      // The key keeps the login for the server's VMs, the password only encrypted.
      utf::string kept;
      Check(cnx->GetServerKey().GetPassword(&kept) && kept == kPassword,
            "the connection does not keep its login");
      Check(std::string(reinterpret_cast<const char *>(cnx->GetServerKey().Record().buffer),
                        cnx->GetServerKey().Record().length).find(kPassword) == std::string::npos,
            "the kept password is in clear");

      struct Case {
         bool byId;
         bool opens;
         const char *message;   // part of the refusal
      } cases[] = {
         // A host's identifier is the configuration path it lists the VM by; the second
         // open finds the VM open already.
         { true, true, "" },
         { false, true, "" },
      };
      cui::VM *vm = nullptr;
      for (const Case &c : cases) {
         Ending open;
         ui.Call(open, [&](const cui::AbortSlot &aborted) {
            cui::VMMgr::OpenedSlot opened = [&](cui::VM *v, bool) {
               vm = v;
               open.done++;
               open.duringCall += inCall;
            };
            (c.byId ? ui.vmMgr->MakeOpenSlot(cfg, opened, aborted)
                    : ui.vmMgr->MakeOpenSlot("", cfg, opened, aborted))(cnx);
         }, &inCall);
         std::string tag = c.byId ? "by id: " : "by path: ";
         Check(open.duringCall == 0, tag + "ended inside the call");
         Check(open.done == (c.opens ? 1 : 0) && open.aborted == (c.opens ? 0 : 1),
               tag + "done " + std::to_string(open.done) + " " + open.message);
         Check(open.message.find(c.message) != std::string::npos, tag + open.message);
      }
      if (vm == nullptr) {
         return;
      }
      Check(vm->GetConnection() == cnx, "the VM does not name its server connection");
      Check(ui.ctx->Get(vm->GetVMPath() + "kyrn/execState/val") == "poweredOff",
            "the server VM's tree was not mirrored");
      Ending on;
      ui.Call(on, [&](const cui::AbortSlot &aborted) {
         vm->SetPowerState(cui::power::STATE_ON, cui::power::OPTION_ORDINARY, aborted,
                           [&] { on.done++; });
      }, &inCall);
      Check(on.done == 1, "power on: " + on.message);
      Check(Steer(dir + "/far.cmd", "power state") == "ok poweredOn\n",
            "the server's VM process is not on");
      // Closing the VM ends its TLS session, and with it the VM process.
      Ending closed;
      ui.Call(closed, [&](const cui::AbortSlot &aborted) {
         ui.vmMgr->CloseVM(vm, [&] { closed.done++; }, aborted);
      }, &inCall);
      Check(closed.done == 1, "close: " + closed.message);
      std::string sock = dir + "/far.cmd";
      Check(LoopUntil([&] { return access(sock.c_str(), F_OK) != 0; }),
            "the server's VM process outlived its tree connection");
   }, &out, &why);
   if (!ran) {
      GTEST_SKIP() << why;
   }
   EXPECT_EQ(out, "");
}

// What the VM's device list says of one drive: connected, on its client backend, served
// by this console, and from what ("" when the list has no such drive).
std::string DriveState(cui::VM *vm, const std::string &key)
{
   std::string out;
   bool got = false;
   vm->GetRemDevs([&](const cui::VM::RemDevList &devs) {
      for (cui::vmdevice::RemovableDevice *d : devs) {
         auto *client = dynamic_cast<cui::vmdevice::ClientBackend *>(d);
         if (d->GetKey() == key && client != nullptr) {
            out = std::string(d->GetCurrentlyConnected() ? "connected" : "disconnected") +
                  (client->GetUseClientBackend() ? " client" : "") +
                  (client->GetIsLocalClient() ? " this " + client->GetClientPath() : "");
         }
      }
      got = true;
   });
   LoopUntil([&] { return got; });
   return out;
}

std::string Hex(const std::string &bytes)
{
   static const char kDigits[] = "0123456789abcdef";
   std::string out;
   for (unsigned char c : bytes) {
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
   }
   return out;
}

TEST(VMRoad, AServersDriveIsServedThisConsolesImageThroughTheRemoteDeviceChannel)
{
   std::string out, why;
   bool ran = InPrivateRoot([](const std::string &scratch) {
      Ui ui;
      Inetd inetd;
      Check(inetd.Port() != 0, "no listener");
      std::string dir = std::string(kVmDir) + "/rd";
      std::string cfg = dir + "/rd.kyrn";
      std::string log = dir + "/device-commands.log";
      if (!Sh("mkdir -m 0755 " + dir + " && chown " + kUser + " " + dir)) {
         return;
      }
      oracle::WriteFile(cfg, "config.version = \"8\"\ndisplayName = \"rd\"\n"
                             "standin.execState = \"poweredOff\"\n"
                             "standin.commands = \"" + dir + "/rd.cmd\"\n"
                             "ide1:0.present = \"TRUE\"\nide1:0.deviceType = \"cdrom-raw\"\n"
                             "ide1:0.fileName = \"auto detect\"\n"
                             "ide1:0.startConnected = \"FALSE\"\n"
                             "ethernet0.present = \"TRUE\"\n");
      Sh("chown " + std::string(kUser) + " " + cfg + " && chmod 600 " + cfg);
      // This console's image: 3 blocks and a bit, each byte its own.
      std::string image = scratch + "/disc #1.iso", bytes;
      for (int i = 0; i < 3 * 512 + 7; i++) {
         bytes += static_cast<char>((i * 7 + 3) & 0xff);
      }
      oracle::WriteFile(image, bytes);
      std::string fifo = scratch + "/pipe";
      mkfifo(fifo.c_str(), 0600);

      bool inCall = false;
      Ending login;
      cui::Cnx *cnx = nullptr;
      ui.Call(login, [&](const cui::AbortSlot &aborted) {
         ui.cnxMgr->OpenCnx("localhost:" + std::to_string(inetd.Port()), kUser, kPassword,
                            false, [&](cui::Cnx *x) {
                               cnx = x;
                               login.done++;
                            }, aborted);
      }, &inCall);
      Check(cnx != nullptr, "login: " + login.message);
      if (cnx == nullptr) {
         return;
      }
      Ending open;
      cui::VM *vm = nullptr;
      ui.Call(open, [&](const cui::AbortSlot &aborted) {
         ui.vmMgr->MakeOpenSlot("", cfg, [&](cui::VM *v, bool) {
            vm = v;
            open.done++;
         }, aborted)(cnx);
      }, &inCall);
      Check(vm != nullptr, "open: " + open.message);
      if (vm == nullptr) {
         return;
      }
      cui::RemoteDeviceMgr &mgr = vm->GetRemoteDeviceMgr();
      int changes = 0;
      mgr.changed.connect([&] { changes++; });
      struct Outcome {
         int done = 0, failed = 0, errors = 0;
         std::string message;
      };
      auto connect = [&](Outcome &o, const std::string &key, const std::string &path) {
         bool in = true;
         int during = 0;
         mgr.ConnectDevice(key, true, path, [&] {
            o.done++;
            during += in;
         }, [&](bool, const cui::Error &e) {
            o.failed++;
            o.message = e.what();
            during += in;
         }, [&o](bool, const cui::Error &e) {
            o.errors++;
            o.message = e.what();
         });
         in = false;
         LoopUntil([&] { return o.done + o.failed > 0; });
         Check(during == 0, key + ": ended inside the call");
      };

      // Refusals: by this console (the file) and by the VM (the drive), each with its
      // reason, and nothing connected.
      struct Refusal {
         const char *key;
         std::string path;
         std::string message;
      } refusals[] = {
         {"ide1:0", scratch + "/none.iso", "Cannot open " + scratch + "/none.iso: No such file"},
         {"ide1:0", fifo, fifo + " is neither a disk image file nor a device"},
         {"ide1:0", image, "The drive ide1:0 does not use a device of the console."},
         {"ethernet0", image, "The virtual machine has no drive ethernet0."},
         {"ide0:0", image, "The virtual machine has no drive ide0:0."},
         {"ide 1", image, "The virtual machine has no device 'ide 1'"},
      };
      for (const Refusal &r : refusals) {
         Outcome o;
         connect(o, r.key, r.path);
         Check(o.failed == 1 && o.done == 0 && o.message.find(r.message) == 0,
               std::string(r.key) + " " + r.path + ": failed " + std::to_string(o.failed) +
                  " with '" + o.message + "'");
      }
      Check(mgr.GetNumConnected() == 0 && changes == 0, "a refused drive counts");

      // The switch to the client backend is a change of the VM's configuration.
      Ending sw;
      ui.Call(sw, [&](const cui::AbortSlot &aborted) {
         vm->RemDevSetUseClientBackend("ide1:0", aborted, [&] { sw.done++; }, true);
      }, &inCall);
      Check(sw.done == 1, "client backend: " + sw.message);
      std::string saved = oracle::ReadFile(cfg);
      Check(saved.find("ide1:0.clientDevice = \"TRUE\"") != std::string::npos &&
               saved.find("ide1:0.fileName = \"auto detect\"") != std::string::npos,
            "the configuration saved:\n" + saved);
      Check(DriveState(vm, "ide1:0") == "disconnected client", "before: " +
            DriveState(vm, "ide1:0"));

      // Connected: the VM read the image's first block through the channel and says so
      // in its tree; a read of its own gets the image's bytes.
      Outcome on;
      connect(on, "ide1:0", image);
      Check(on.done == 1 && on.failed == 0, "connect: " + on.message);
      Check(mgr.GetIsConnected("ide1:0") && mgr.GetClientDevice("ide1:0") == image &&
               mgr.GetNumConnected() == 1 && changes == 1, "the manager does not count it");
      Check(oracle::ReadFile(log).find("remoteDevice attach ide1:0 " + image + " size 1543 first " +
                                       Hex(bytes.substr(0, 16)) + " result done") !=
               std::string::npos, "the VM's log:\n" + oracle::ReadFile(log));
      Check(LoopUntil([&] { return DriveState(vm, "ide1:0") == "connected client this " + image; }),
            "connected: " + DriveState(vm, "ide1:0"));
      std::string steer = dir + "/rd.cmd";
      Check(Steer(steer, "remdev read ide1:0 1030 513") ==
               "ok 513 " + Hex(bytes.substr(1030, 32)) + "\n", "a read of the VM's");
      Outcome again;
      connect(again, "ide1:0", image);
      Check(again.failed == 1 && again.message == "The device ide1:0 is connected already",
            "a second connect: " + again.message);

      mgr.DisconnectDevice("ide1:0");
      Check(LoopUntil([&] { return DriveState(vm, "ide1:0") == "disconnected client"; }),
            "disconnected: " + DriveState(vm, "ide1:0"));
      Check(on.errors == 0, "an error of a drive disconnected: " + on.message);

      // Later failures end the drive with the device error: the image shrinking under
      // it, the VM reporting one.
      struct Later {
         const char *what;
         std::function<void()> make;
         std::string message;
      } later[] = {
         {"shrunk",
          [&] {
             truncate(image.c_str(), 600);
             Steer(steer, "remdev read ide1:0 1024 100");
          },
          image + " cannot be read at offset 1024: the file ends early"},
         {"the VM's error", [&] { Steer(steer, "remdev fail ide1:0 The drive broke"); },
          "The drive broke"},
      };
      for (Later &l : later) {
         oracle::WriteFile(image, bytes);
         Outcome o;
         connect(o, "ide1:0", image);
         Check(mgr.GetIsConnected("ide1:0"), std::string(l.what) + ": not connected");
         l.make();
         Check(LoopUntil([&] { return o.errors > 0; }) && o.errors == 1 &&
                  o.message == l.message, std::string(l.what) + ": '" + o.message + "'");
         Check(!mgr.GetIsConnected("ide1:0") && mgr.GetNumConnected() == 0,
               std::string(l.what) + ": still counted");
         Check(LoopUntil([&] { return DriveState(vm, "ide1:0") == "disconnected client"; }),
               std::string(l.what) + ": " + DriveState(vm, "ide1:0"));
      }
      oracle::WriteFile(image, bytes);

      // Disconnected by this console (the menu's toggle) or by the VM: no error either way.
      for (bool ours : {true, false}) {
         Outcome o;
         connect(o, "ide1:0", image);
         Check(o.done == 1, "reconnect: " + o.message);
         Check(LoopUntil([&] { return DriveState(vm, "ide1:0").rfind("connected", 0) == 0; }),
               "reconnected: " + DriveState(vm, "ide1:0"));
         if (ours) {
            vm->ToggleRemDev("ide1:0");
         } else {
            Check(Steer(steer, "remdev detach ide1:0") == "ok\n", "the VM's detach");
         }
         std::string tag = ours ? "ours: " : "the VM's: ";
         Check(LoopUntil([&] { return DriveState(vm, "ide1:0") == "disconnected client"; }),
               tag + DriveState(vm, "ide1:0"));
         Check(LoopUntil([&] { return mgr.GetNumConnected() == 0; }) && o.errors == 0,
               tag + "error '" + o.message + "'");
         std::string want = std::string("remoteDevice detach ide1:0 result ") +
                            (ours ? "closed" : "done");
         std::string vmLog = oracle::ReadFile(log);
         Check(vmLog.substr(vmLog.rfind("remoteDevice ")).rfind(want, 0) == 0, tag + vmLog);
      }

      // Closing the VM with a drive connected ends the channel with it, quietly.
      Outcome last;
      connect(last, "ide1:0", image);
      Ending closed;
      ui.Call(closed, [&](const cui::AbortSlot &aborted) {
         ui.vmMgr->CloseVM(vm, [&] { closed.done++; }, aborted);
      }, &inCall);
      Check(closed.done == 1, "close: " + closed.message);
      LoopUntil([&] { return access(steer.c_str(), F_OK) != 0; });
      Check(last.errors == 0, "an error after the close: " + last.message);
   }, &out, &why);
   if (!ran) {
      GTEST_SKIP() << why;
   }
   EXPECT_EQ(out, "");
}

} // namespace
