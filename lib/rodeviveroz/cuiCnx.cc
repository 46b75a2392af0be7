// Host connections: the blocking daemon conversation runs on a worker thread; its ending
// is handed to the main loop, where only the slots are touched.
#include "cuiCnx.h"

#include <errno.h>
#include <glib.h>
#include <glib-unix.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>

#include "cnx.h"
#include "cuiText.h"
#include "msg.h"
#include "ssl.h"
#include "sslRelay.h"
#include "sslSocket.h"

namespace cui {

struct CnxMgr::Job {
   // Runs on the worker thread: fills fd, or ok = false and message.
   std::function<void(Job &)> work;
   // Runs on the main loop with the result.
   std::function<void(Job &)> finish;
   int fd = -1;
   bool ok = false;
   std::string message;
   std::shared_ptr<bool> alive;
   std::thread::id worker;
   CnxMgr *mgr = nullptr;
   // Every socket of the job's connects: Cancel reaches them from the main thread.
   std::shared_ptr<CnxCancel> cancel{ Cnx_NewCancel(), Cnx_FreeCancel };
   std::atomic<bool> done{ false };
};

namespace {

// One connect through the daemon: the descriptor, or the library's error text.
void
Connect(CnxAuthParams *params, int *fd, bool *ok, std::string *message,
        CnxCancel *cancel = nullptr)
{
   if (params != nullptr) {
      params->cancel = cancel;
   }
   CnxConnection *cnx = Cnx_NewConnection();
   *ok = params != nullptr && cnx != nullptr && Cnx_Connect(params, cnx);
   if (*ok) {
      *fd = Cnx_GetFd(cnx, TRUE);
      *ok = *fd >= 0;
   }
   if (!*ok) {
      const char *m = cnx != nullptr ? Cnx_GetErrorMessage(cnx) : nullptr;
      *message = m != nullptr && *m != '\0' ? m : "The connection failed.";
   }
   if (cnx != nullptr) {
      Cnx_FreeConnection(cnx);
   }
   // Wipes the password.
   CnxUtil_FreeAuthParams(params);
}

/*
 * A connection to a server's VM process: the login, the hand-off on service, then the
 * VM process's own TLS session (checked against host, as the daemon's was), relayed to a
 * plain socket whose other end goes into *fd.
 */
void
ConnectRemoteVM(CnxAuthParams *params, const std::string &host, int *fd, bool *ok,
                std::string *message, CnxCancel *cancel = nullptr)
{
   int raw = -1;
   if (params != nullptr) {
      params->cancel = cancel;
   }
   CnxConnection *cnx = Cnx_NewConnection();
   *ok = params != nullptr && cnx != nullptr && Cnx_Connect(params, cnx);
   bool tls = *ok && Cnx_GetSSL(cnx);
   if (*ok) {
      raw = Cnx_GetFd(cnx, TRUE);
      *ok = raw >= 0;
   }
   if (!*ok) {
      const char *m = cnx != nullptr ? Cnx_GetErrorMessage(cnx) : nullptr;
      *message = m != nullptr && *m != '\0' ? m : "The connection failed.";
   }
   if (cnx != nullptr) {
      Cnx_FreeConnection(cnx);
   }
   CnxUtil_FreeAuthParams(params);
   if (!*ok) {
      return;
   }
   if (!tls) {
      *fd = raw;
      return;
   }
   SSLSock ssl = SSL_NewSocket(raw, TRUE);
   SSLVerifyParam verify = {};
   std::string name = host.substr(0, host.rfind(':'));
   g_strlcpy(verify.hostName, name.c_str(), sizeof verify.hostName);
   int pair[2];
   if (ssl == nullptr || !SSL_ConnectAndVerify(ssl, &verify)) {
      *ok = false;
      *message = verify.resultText[0] != '\0' ? verify.resultText
                                               : "The virtual machine's TLS session failed.";
   } else if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      *ok = false;
      *message = strerror(errno);
   } else if (!Cnx_CancelWatch(cancel, pair[0])) {
      close(pair[0]);
      close(pair[1]);
      *ok = false;
      *message = "Cancelled.";
   }
   if (!*ok) {
      if (ssl != nullptr) {
         SSL_CloseSocket(ssl);
      } else {
         close(raw);
      }
      return;
   }
   std::thread(SSL_RelayToPlain, ssl, pair[1]).detach();
   *fd = pair[0];
}

/*
 * The host agent's session once the login is through: its greeting line, then the answer
 * to "list". Every wait is bounded; false with the reason when the agent does not answer
 * as it should.
 */
bool
ReadVMList(int fd, std::vector<HostVM> *vms, std::string *message)
{
   const int kWaitMs = 15000;
   // The whole answer, however it trickles in: an agent sending a byte now and then
   // would otherwise hold the login for days.
   const gint64 kTotalUs = 120 * G_USEC_PER_SEC;
   const size_t kMaxGreeting = 65536;
   HostInventoryReader reader;
   bool greeted = false;
   size_t greeting = 0;
   gint64 end = g_get_monotonic_time() + kTotalUs;
   // Bounded: every pass waits at most kWaitMs, all of them until end, and a list has a
   // bounded size.
   for (int pass = 0; pass < 100000; pass++) {
      gint64 left = end - g_get_monotonic_time();
      struct pollfd p = { fd, POLLIN, 0 };
      int r = left <= 0 ? 0 : poll(&p, 1, (int)std::min<gint64>(kWaitMs, (left + 999) / 1000));
      if (r < 0 && errno == EINTR) {
         continue;
      }
      char buf[8192];
      ssize_t n = r > 0 ? read(fd, buf, sizeof buf) : -1;
      if (r == 0 || n <= 0) {
         *message = r == 0 ? "The host did not list its virtual machines in time."
                           : "The host closed the connection.";
         return false;
      }
      size_t off = 0;
      if (!greeted) {
         const char *nl = (const char *)memchr(buf, '\n', (size_t)n);
         greeting += nl != nullptr ? (size_t)(nl - buf) : (size_t)n;
         if (greeting > kMaxGreeting) {
            *message = "The host's greeting is too long.";
            return false;
         }
         if (nl == nullptr) {
            continue;
         }
         greeted = true;
         off = (size_t)(nl - buf) + 1;
         static const char kList[] = "list\r\n";
         if (write(fd, kList, sizeof kList - 1) != (ssize_t)(sizeof kList - 1)) {
            *message = "The host closed the connection.";
            return false;
         }
      }
      switch (reader.AddBytes(buf + off, (size_t)n - off)) {
      case HostInventoryReader::DONE:
         *vms = reader.TakeVMs();
         return true;
      case HostInventoryReader::BAD:
         *message = "The host's list of virtual machines is not readable: " + reader.GetError();
         return false;
      case HostInventoryReader::MORE:
         break;
      }
   }
   *message = "The host's list of virtual machines is too long.";
   return false;
}

} // namespace

Cnx::Cnx(CnxMgr &mgr, const ServerKey &key, int fd, std::vector<HostVM> vms)
   : mgr_(mgr), key_(key), fd_(fd), vms_(std::move(vms))
{
   if (fd_ >= 0) {
      watch_ = g_unix_fd_add(fd_, (GIOCondition)(G_IO_IN | G_IO_HUP | G_IO_ERR),
                             [](int f, GIOCondition c, void *d) {
                                return OnSessionEvent(f, c, d);
                             },
                             this);
   }
}

Cnx::~Cnx()
{
   if (watch_ != 0) {
      g_source_remove(watch_);
   }
   if (fd_ >= 0) {
      close(fd_);
   }
}

int
Cnx::OnSessionEvent(int fd, unsigned int, void *data)
{
   Cnx *self = static_cast<Cnx *>(data);
   // The agent says nothing unasked: anything it sends is dropped; its end is the news.
   char buf[4096];
   ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
   if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) {
      return G_SOURCE_CONTINUE;
   }
   self->watch_ = 0;
   self->interrupted.emit();
   return G_SOURCE_REMOVE;
}

void
Cnx::ConnectVM(const utf::string &cfgPath, const sigc::slot<void, int> &done,
               const AbortSlot &aborted)
{
   auto job = std::make_shared<CnxMgr::Job>();
   std::string cfg = cfgPath;
   if (IsLocal()) {
      job->work = [cfg](CnxMgr::Job &j) {
         Connect(CnxUtil_NewAuthParams(nullptr, 0, nullptr, nullptr, cfg.c_str(), "kyrn-vmdb"),
                 &j.fd, &j.ok, &j.message, j.cancel.get());
      };
   } else {
      // A login of its own: the daemon hands each connection to one service.
      CnxAuthParams *params = NewServiceParams(cfg, "kyrn-vmdb");
      std::string host = key_.host;
      job->work = [params, host](CnxMgr::Job &j) {
         ConnectRemoteVM(params, host, &j.fd, &j.ok, &j.message, j.cancel.get());
      };
   }
   sigc::slot<void, int> d = done;
   AbortSlot a = aborted;
   job->finish = [d, a, cfg](CnxMgr::Job &j) {
      if (j.ok) {
         int fd = j.fd;
         j.fd = -1;
         d(fd);
      } else {
         // The reason first: a long path would push it out of sight.
         a(Cnx_IsCancelled(j.cancel.get()),
           Error(Format(MSGID(cui.cnx.vmFailed) "Cannot connect to the virtual machine: %s "
                                                "(configuration file %s)",
                        j.message, cfg)));
      }
   };
   mgr_.Start(job);
}

CnxAuthParams *
Cnx::NewServiceParams(const utf::string &cfgPath, const char *service) const
{
   if (IsLocal()) {
      return CnxUtil_NewAuthParams(nullptr, 0, nullptr, nullptr, cfgPath.c_str(), service);
   }
   // The connect that follows runs on the caller's worker: the library is loaded here,
   // on the main thread, beside the other users that load it there.
   CnxMgr::EnsureSSL();
   utf::string password;
   std::string name;
   int port = 0;
   CnxAuthParams *params = nullptr;
   if (key_.GetPassword(&password) && CnxMgr::SplitHost(key_.host, &name, &port)) {
      params = CnxUtil_NewAuthParams(name.c_str(), port, key_.user.c_str(), password.c_str(),
                                     cfgPath.c_str(), service);
   }
   WipeString(&password);
   return params;
}

int
Cnx::ConnectService(CnxAuthParams *params, const utf::string &host, std::string *error)
{
   CnxMgr::EnsureSSL();
   int fd = -1;
   bool ok = false;
   if (params != nullptr && params->transport != CNX_TRANSPORT_TCP) {
      Connect(params, &fd, &ok, error);
   } else {
      ConnectRemoteVM(params, host, &fd, &ok, error);
   }
   return ok ? fd : -1;
}

void
CnxMgr::EnsureSSL()
{
   // Logins over TCP run inside TLS. Loading the library (and its configuration) is a
   // good part of a start, and the start page needs none of it.
   static std::once_flag once;
   std::call_once(once, [] { SSL_Init(nullptr, "/usr/lib/zorvik", "libdir"); });
}

int
CnxMgr::OnIdleSSL(void *data)
{
   static_cast<CnxMgr *>(data)->sslIdle_ = 0;
   EnsureSSL();
   return G_SOURCE_REMOVE;
}

CnxMgr::CnxMgr() : client_(new Cnx(*this, ServerKey(), -1))
{
   // Below the redraws: the window is up before the library loads, and the other users
   // of TLS in the process (which do not go through here) find it loaded as before.
   sslIdle_ = g_idle_add_full(G_PRIORITY_LOW, OnIdleSSL, this, nullptr);
   Cnx_Init();
}

CnxMgr::~CnxMgr()
{
   if (sslIdle_ != 0) {
      g_source_remove(sslIdle_);
   }
   *alive_ = false;
   // A worker blocked on a silent peer ends once its sockets are shut down; one that
   // still does not (a name look-up, say) is not waited for: it holds its job, and its
   // ending finds the manager gone (OnJobDone).
   for (Worker &w : workers_) {
      Cnx_Cancel(w.job->cancel.get());
   }
   auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
   for (Worker &w : workers_) {
      while (!w.job->done && std::chrono::steady_clock::now() < until) {
         std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (w.job->done) {
         w.thread.join();
      } else {
         w.thread.detach();
      }
   }
   workers_.clear();
   // Endings that were still queued now drop their descriptors (OnJobDone).
   servers_.clear();
   client_.reset();
}

void
CnxLogin::Cancel() const
{
   Cnx_Cancel(cancel_.get());
}

void
CnxMgr::Start(std::shared_ptr<Job> job)
{
   job->alive = alive_;
   job->mgr = this;
   EnsureSSL();
   workers_.push_back(Worker{ std::thread([job] {
                                 job->work(*job);
                                 job->done = true;
                                 g_idle_add(OnJobDone, new std::shared_ptr<Job>(job));
                              }),
                              job });
   job->worker = workers_.back().thread.get_id();
}

int
CnxMgr::OnJobDone(void *data)
{
   std::shared_ptr<Job> job = *static_cast<std::shared_ptr<Job> *>(data);
   delete static_cast<std::shared_ptr<Job> *>(data);
   if (*job->alive) {
      CnxMgr *mgr = job->mgr;
      for (auto it = mgr->workers_.begin(); it != mgr->workers_.end(); ++it) {
         if (it->thread.get_id() == job->worker) {
            it->thread.join();
            mgr->workers_.erase(it);
            break;
         }
      }
      // The login is over: a cancel from now on (its dialog going once the connection
      // is made, say) must not shut down the connection it made.
      bool cancelled = Cnx_IsCancelled(job->cancel.get());
      Cnx_CancelRelease(job->cancel.get());
      if (cancelled && job->ok) {
         // Cancelled after the worker got through: its sockets are shut down already.
         job->ok = false;
      }
      job->finish(*job);
   }
   if (job->fd >= 0) {
      close(job->fd);
   }
   return G_SOURCE_REMOVE;
}

CnxLogin
CnxMgr::OpenCnx(const utf::string &host, const utf::string &user, const utf::string &password,
                bool hijack, const sigc::slot<void, Cnx *> &opened, const AbortSlot &aborted)
{
   if (hijack) {
      for (const auto &c : servers_) {
         if (c->GetHost() == host && c->GetUser() == user) {
            Cnx *p = c.get();
            sigc::slot<void, Cnx *> o = opened;
            PostToMainLoop([o, p] { o(p); });
            return CnxLogin();
         }
      }
   }
   std::string name;
   int port = 0;
   // No host name is longer (the name service takes none); shown, it would only be a
   // wall of text, so it is not repeated.
   const size_t kMaxHostName = 255;
   if (host.size() > kMaxHostName + 6 ||
       (SplitHost(host, &name, &port) && name.size() > kMaxHostName)) {
      Error e(Format(MSGID(cui.cnx.longHost) "The host name is longer than %d bytes.",
                     (int)kMaxHostName));
      AbortSlot a = aborted;
      PostToMainLoop([a, e] { a(false, e); });
      return CnxLogin();
   }
   if (!SplitHost(host, &name, &port)) {
      Error e(Format(MSGID(cui.cnx.badHost) "The host name \"%s\" is not valid.", host));
      AbortSlot a = aborted;
      PostToMainLoop([a, e] { a(false, e); });
      return CnxLogin();
   }
   auto job = std::make_shared<Job>();
   std::string u = user;
   // The only copy of the password is the connection parameters', wiped when freed.
   // A server connection is the host agent's ("ze-zad"), reached after the login.
   CnxAuthParams *params = CnxUtil_NewAuthParams(name.c_str(), port, u.c_str(),
                                                 password.c_str(), nullptr, "ze-zad");
   auto vms = std::make_shared<std::vector<HostVM>>();
   std::string agentHost = host;
   job->work = [params, agentHost, vms](Job &j) {
      ConnectRemoteVM(params, agentHost, &j.fd, &j.ok, &j.message, j.cancel.get());
      if (j.ok && !ReadVMList(j.fd, vms.get(), &j.message)) {
         j.ok = false;
      }
   };
   sigc::slot<void, Cnx *> o = opened;
   AbortSlot a = aborted;
   utf::string h = host;
   // Kept for the logins to the server's VMs; encrypted from here on.
   auto key = std::make_shared<ServerKey>(host, user);
   key->SetPassword(password);
   job->finish = [this, o, a, h, key, vms](Job &j) {
      if (j.ok) {
         servers_.push_back(std::unique_ptr<Cnx>(new Cnx(*this, *key, j.fd, std::move(*vms))));
         j.fd = -1;
         o(servers_.back().get());
      } else if (Cnx_IsCancelled(j.cancel.get())) {
         a(true, Error(GetLocalString(MSGID(cui.cancelled) "Cancelled.")));
      } else {
         a(false, Error(Format(MSGID(cui.cnx.loginFailed) "Cannot connect to %s: %s", h,
                               j.message)));
      }
   };
   Start(job);
   return CnxLogin(job->cancel);
}

bool
CnxMgr::SplitHost(const utf::string &host, std::string *name, int *port)
{
   *name = host;
   *port = CNX_DEFAULT_PORT;
   size_t colon = name->rfind(':');
   if (colon != std::string::npos && name->find(']') == std::string::npos) {
      *port = atoi(name->c_str() + colon + 1);
      name->resize(colon);
   }
   return !name->empty() && *port > 0 && *port <= 65535;
}

void
CnxMgr::CloseCnx(Cnx *cnx, const AbortSlot &aborted, const EmptySlot &closed)
{
   for (auto it = servers_.begin(); it != servers_.end(); ++it) {
      if (it->get() == cnx) {
         servers_.erase(it);
         EmptySlot c = closed;
         PostToMainLoop([c] {
            if (c) {
               c();
            }
         });
         return;
      }
   }
   Error e(GetLocalString(MSGID(cui.cnx.notOpen) "The connection is not open."));
   AbortSlot a = aborted;
   PostToMainLoop([a, e] { a(false, e); });
}

} // namespace cui
