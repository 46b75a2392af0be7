// Host connections: the blocking daemon conversation runs on a worker thread; its ending
// is handed to the main loop, where only the slots are touched.
#include "cuiCnx.h"

#include <glib.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <functional>

#include "cnx.h"
#include "cuiText.h"
#include "msg.h"
#include "ssl.h"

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
};

namespace {

// One connect through the daemon: the descriptor, or the library's error text.
void
Connect(CnxAuthParams *params, int *fd, bool *ok, std::string *message)
{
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

} // namespace

Cnx::~Cnx()
{
   if (fd_ >= 0) {
      close(fd_);
   }
}

void
Cnx::ConnectVM(const utf::string &cfgPath, const sigc::slot<void, int> &done,
               const AbortSlot &aborted)
{
   auto job = std::make_shared<CnxMgr::Job>();
   std::string cfg = cfgPath;
   if (!IsLocal()) {
      Error e(GetLocalString(MSGID(cui.cnx.remoteFile)
                             "A configuration file can only be opened on the local host."));
      AbortSlot a = aborted;
      PostToMainLoop([a, e] { a(false, e); });
      return;
   }
   job->work = [cfg](CnxMgr::Job &j) {
      Connect(CnxUtil_NewAuthParams(nullptr, 0, nullptr, nullptr, cfg.c_str(), "kyrn-vmdb"),
              &j.fd, &j.ok, &j.message);
   };
   sigc::slot<void, int> d = done;
   AbortSlot a = aborted;
   job->finish = [d, a, cfg](CnxMgr::Job &j) {
      if (j.ok) {
         int fd = j.fd;
         j.fd = -1;
         d(fd);
      } else {
         a(false, Error(Format(MSGID(cui.cnx.vmFailed) "Cannot connect to the virtual machine %s: %s",
                               cfg, j.message)));
      }
   };
   mgr_.Start(job);
}

CnxMgr::CnxMgr() : client_(new Cnx(*this, "", "", -1))
{
   // Logins over TCP run inside TLS; a second initialisation does nothing.
   SSL_Init(nullptr, "/usr/lib/zorvik", "libdir");
   Cnx_Init();
}

CnxMgr::~CnxMgr()
{
   *alive_ = false;
   for (std::thread &t : workers_) {
      t.join();
   }
   // Endings that were still queued now drop their descriptors (OnJobDone).
   servers_.clear();
   client_.reset();
}

void
CnxMgr::Start(std::shared_ptr<Job> job)
{
   job->alive = alive_;
   job->mgr = this;
   workers_.emplace_back([job] {
      job->work(*job);
      g_idle_add(OnJobDone, new std::shared_ptr<Job>(job));
   });
   job->worker = workers_.back().get_id();
}

int
CnxMgr::OnJobDone(void *data)
{
   std::shared_ptr<Job> job = *static_cast<std::shared_ptr<Job> *>(data);
   delete static_cast<std::shared_ptr<Job> *>(data);
   if (*job->alive) {
      CnxMgr *mgr = job->mgr;
      for (auto it = mgr->workers_.begin(); it != mgr->workers_.end(); ++it) {
         if (it->get_id() == job->worker) {
            it->join();
            mgr->workers_.erase(it);
            break;
         }
      }
      job->finish(*job);
   }
   if (job->fd >= 0) {
      close(job->fd);
   }
   return G_SOURCE_REMOVE;
}

void
CnxMgr::OpenCnx(const utf::string &host, const utf::string &user, const utf::string &password,
                bool hijack, const sigc::slot<void, Cnx *> &opened, const AbortSlot &aborted)
{
   if (hijack) {
      for (const auto &c : servers_) {
         if (c->GetHost() == host && c->GetUser() == user) {
            Cnx *p = c.get();
            sigc::slot<void, Cnx *> o = opened;
            PostToMainLoop([o, p] { o(p); });
            return;
         }
      }
   }
   std::string name = host;
   int port = CNX_DEFAULT_PORT;
   size_t colon = name.rfind(':');
   if (colon != std::string::npos && name.find(']') == std::string::npos) {
      port = atoi(name.c_str() + colon + 1);
      name.resize(colon);
   }
   if (name.empty() || port <= 0 || port > 65535) {
      Error e(Format(MSGID(cui.cnx.badHost) "The host name \"%s\" is not valid.", host));
      AbortSlot a = aborted;
      PostToMainLoop([a, e] { a(false, e); });
      return;
   }
   auto job = std::make_shared<Job>();
   std::string u = user;
   // The only copy of the password is the connection parameters', wiped when freed.
   // A server connection is the host agent's ("ze-zad"), reached after the login.
   CnxAuthParams *params = CnxUtil_NewAuthParams(name.c_str(), port, u.c_str(),
                                                 password.c_str(), nullptr, "ze-zad");
   job->work = [params](Job &j) { Connect(params, &j.fd, &j.ok, &j.message); };
   sigc::slot<void, Cnx *> o = opened;
   AbortSlot a = aborted;
   utf::string h = host;
   job->finish = [this, o, a, h, u](Job &j) {
      if (j.ok) {
         servers_.push_back(std::unique_ptr<Cnx>(new Cnx(*this, h, u, j.fd)));
         j.fd = -1;
         o(servers_.back().get());
      } else {
         a(false, Error(Format(MSGID(cui.cnx.loginFailed) "Cannot connect to %s: %s", h,
                               j.message)));
      }
   };
   Start(job);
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
