/*
 * Connections to hosts through the authentication daemon (lib/connect). The client
 * connection (GetClientCnx) is the local host: reaching a VM's tree through it spawns the
 * local daemon ("zorvik-rivur -n -p"), which starts the VM process when needed. OpenCnx
 * logs in to a host's daemon over TCP with a user name and password (sent only inside
 * TLS) and opens a server connection.
 *
 * Every blocking step runs on a worker thread of the manager; its ending (a descriptor,
 * a new connection or an error) reaches exactly one slot, later, from the main loop.
 * A server connection keeps its login in a cui::ServerKey, the password encrypted, for
 * the further logins that reach the server's VMs (each is a connection of its own); the
 * plaintext copies of a login are wiped with its parameters once it is over.
 * The VM process of a server runs TLS on the connection handed to it: ConnectVM gives a
 * plain descriptor whose far end a thread of its own relays through that session.
 * The manager owns its connections; CloseCnx deletes one.
 *
 * A server connection is a session with the server's host agent, kept open: at the
 * login the agent lists the VMs the login may open (GetVMs, in the agent's order), and
 * when the session ends from the far side (the agent or the network gone) the
 * connection emits interrupted, once.
 */
#ifndef RODEVIVEROZ_CUI_CNX_H
#define RODEVIVEROZ_CUI_CNX_H

#include <sigc++/sigc++.h>

#include <list>
#include <memory>
#include <thread>

#include "cuiHostInventory.h"
#include "cuiServerKey.h"
#include "cuiSlots.h"
#include "utfString.h"

struct CnxAuthParams;
struct CnxCancel;

namespace cui {

class CnxMgr;

class Cnx : public sigc::trackable {
public:
   ~Cnx();

   bool IsLocal() const { return key_.host.empty(); }
   bool GetIsRemote() const { return !IsLocal(); }
   const utf::string &GetHost() const { return key_.host; }
   const utf::string &GetUser() const { return key_.user; }
   // The connection's login: host, user and the password, encrypted (all empty for the
   // client connection).
   const ServerKey &GetServerKey() const { return key_; }
   // The VM process's tree of a configuration file on the connection's host: done gets
   // a descriptor joined to its "kyrn-vmdb" socket (the caller's to close).
   void ConnectVM(const utf::string &cfgPath, const sigc::slot<void, int> &done,
                  const AbortSlot &aborted);
   // For a caller with a worker of its own: the parameters of a connection to another
   // service of a VM on this connection's host (main thread; the login's password is
   // copied into them), then the blocking connect (any thread), which takes them and
   // gives a plain descriptor or -1 with the reason.
   CnxAuthParams *NewServiceParams(const utf::string &cfgPath, const char *service) const;
   static int ConnectService(CnxAuthParams *params, const utf::string &host,
                             std::string *error);

   // The VMs the host agent listed at the login (none for the client connection).
   const std::vector<HostVM> &GetVMs() const { return vms_; }

   sigc::signal<void> interrupted;

private:
   friend class CnxMgr;
   Cnx(CnxMgr &mgr, const ServerKey &key, int fd, std::vector<HostVM> vms = {});
   static int OnSessionEvent(int fd, unsigned int condition, void *data);

   CnxMgr &mgr_;
   ServerKey key_;
   int fd_;   // the host agent's session, -1 for the client connection
   std::vector<HostVM> vms_;
   unsigned int watch_ = 0;
};

// A login under way (OpenCnx): Cancel, on the main thread, shuts its sockets down at
// once, so that the login ends (aborted, cancelled) however its peer stalls. Harmless
// once the login is over; an empty handle does nothing.
class CnxLogin {
public:
   CnxLogin() = default;
   explicit CnxLogin(std::shared_ptr<CnxCancel> cancel) : cancel_(std::move(cancel)) {}
   void Cancel() const;

private:
   std::shared_ptr<CnxCancel> cancel_;
};

class CnxMgr {
public:
   CnxMgr();
   // Cancels what its workers wait for and never waits on the network: a worker that
   // does not end at once is left to end by itself.
   ~CnxMgr();

   Cnx *GetClientCnx() { return client_.get(); }
   // host is "name" or "name:port" (default port 902). hijack: reuse an open connection
   // to the same host and user.
   CnxLogin OpenCnx(const utf::string &host, const utf::string &user,
                    const utf::string &password, bool hijack,
                    const sigc::slot<void, Cnx *> &opened, const AbortSlot &aborted);
   void CloseCnx(Cnx *cnx, const AbortSlot &aborted, const EmptySlot &closed);
   // "name" or "name:port" into its parts; false when either is not usable.
   static bool SplitHost(const utf::string &host, std::string *name, int *port);
   // The TLS library, loaded once per process by the first caller (any thread; the
   // others wait for it). Every login and console connection calls it before its
   // handshake; the manager's construction also queues it for the first idle moment of
   // the main loop, so the window maps before the library is loaded.
   static void EnsureSSL();

private:
   friend class Cnx;
   struct Job;
   void Start(std::shared_ptr<Job> job);
   static int OnJobDone(void *data);
   static int OnIdleSSL(void *data);

   std::unique_ptr<Cnx> client_;
   std::list<std::unique_ptr<Cnx>> servers_;
   struct Worker {
      std::thread thread;
      std::shared_ptr<Job> job;
   };
   std::list<Worker> workers_;
   std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
   unsigned int sslIdle_ = 0;
};

} // namespace cui

#endif
