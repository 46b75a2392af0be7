/*
 * Carries messages between stream sockets and signal handlers on the GLib main loop. Received
 * bytes are cut into lines per peer, decoded and emitted by the connection; Control then completes
 * a pending request or emits the message for a dispatcher to execute. Sending runs the other way,
 * ending in a queue for each peer. The peer table is the shared state: a failing peer is only
 * marked there and removed later from an idle callback, so a broadcast can walk it undisturbed.
 */
#include "cuiIpc.h"

#include <glib.h>
#include <glibmm/main.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "log.h"

namespace lui {
namespace ipc {

namespace {

// Bytes a slow peer may leave unread before it is dropped: far above what the protocol's
// few short messages ever queue, and bounded against a peer that never reads.
constexpr size_t kMaxQueued = 1024 * 1024;
// This bound applies only to a peer that already has output waiting, so one that keeps up still
// gets its line when the others have used up the total.
constexpr size_t kMaxQueuedTotal = 8 * 1024 * 1024;

bool
SetNonBlocking(int fd)
{
   int fl = fcntl(fd, F_GETFL);
   return fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0 &&
          fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

bool
FillAddress(const utf::string &path, sockaddr_un *sun)
{
   memset(sun, 0, sizeof *sun);
   sun->sun_family = AF_UNIX;
   // An equal size is refused too, so the zeroed structure keeps a NUL after the path. Linux would
   // take an empty path as an abstract name, not a file.
   if (path.empty() || path.size() >= sizeof sun->sun_path) {
      return false;
   }
   memcpy(sun->sun_path, path.data(), path.size());
   return true;
}

} // namespace

/*
 * The peers of one connection object: their sockets, the unfinished line of each and
 * what waits to be written. Lines of one read are cut first and handed on one by one
 * afterwards, each only while its peer is still there, since a handler may drop it.
 */
class Peers {
public:
   explicit Peers(Connection &owner) : owner_(owner) {}
   ~Peers()
   {
      for (auto &p : peers_) {
         Close(*p.second);
      }
   }

   // Peers not yet known to be gone: one that is only waiting to be reported holds no place.
   size_t Count() const
   {
      size_t n = 0;
      for (auto &p : peers_) {
         n += !p.second->broken;
      }
      return n;
   }

   // The output waiting for all peers.
   size_t Queued() const
   {
      size_t n = 0;
      for (auto &p : peers_) {
         n += p.second->out.size();
      }
      return n;
   }

   void Add(int id, int fd)
   {
      auto p = std::make_unique<Peer>();
      p->fd = fd;
      // Only the id is bound, not the Peer, so the handler finds nothing once the peer is dropped.
      // Hang-ups and errors arrive there too, and recv tells the cause.
      p->readWatch = Glib::signal_io().connect(
         sigc::bind(sigc::mem_fun(*this, &Peers::OnReadable), id), fd,
         Glib::IO_IN | Glib::IO_HUP | Glib::IO_ERR);
      peers_[id] = std::move(p);
   }

   std::vector<int> IDs() const
   {
      std::vector<int> ids;
      for (auto &p : peers_) {
         if (!p.second->broken) {
            ids.push_back(p.first);
         }
      }
      return ids;
   }

   // Encodes once whatever the number of peers. True means that at least one peer's line was
   // queued or written, not that it was read.
   bool Send(int id, const cui::ipc::wire::Message &m)
   {
      std::string line;
      if (!cui::ipc::wire::Encode(m, &line)) {
         Log("ipc: message [%s] does not fit the wire, not sent.\n", m.word.c_str());
         return false;
      }
      if (id != -1) {
         auto it = peers_.find(id);
         return it != peers_.end() && Queue(id, *it->second, line);
      }
      bool any = false;
      for (int each : IDs()) {
         any |= Queue(each, *peers_[each], line);
      }
      return any;
   }

   // Closes and forgets the peer at once, without a signal; references to its Peer dangle
   // afterwards. An unknown id is ignored.
   void Drop(int id)
   {
      auto it = peers_.find(id);
      if (it != peers_.end()) {
         Close(*it->second);
         peers_.erase(it);
      }
   }

private:
   struct Peer {
      int fd = -1;
      cui::ipc::wire::LineReader reader;
      std::string out;
      sigc::connection readWatch, writeWatch;
      bool broken = false;
   };

   // The watches go first, so the main loop never polls a closed descriptor or one whose number
   // has been given out again.
   static void Close(Peer &p)
   {
      p.readWatch.disconnect();
      p.writeWatch.disconnect();
      if (p.fd >= 0) {
         close(p.fd);
         p.fd = -1;
      }
   }

   // Writes at once unless a write watch shows that earlier bytes still wait; those must leave
   // first. With 1000000 bytes waiting, a line of 50000 makes 1050000, above 1048576, and the peer
   // fails.
   bool Queue(int id, Peer &p, const std::string &line)
   {
      if (p.broken) {
         return false;
      }
      // A peer that is behind is dropped once the output waiting for all of them gets
      // large: many peers that never read would otherwise hold a queue each.
      if (p.out.size() + line.size() > kMaxQueued ||
          (!p.out.empty() && Queued() + line.size() > kMaxQueuedTotal)) {
         // Once per peer: what waited says which bound took it.
         Log("ipc: dropping connection %d: it does not read (%zu bytes waiting for it, "
             "%zu for all connections).\n", id, p.out.size(), Queued());
         Fail(id, p, ENOBUFS, "peer does not read");
         return false;
      }
      p.out += line;
      if (!p.writeWatch.connected()) {
         Flush(id, p);
      }
      return !p.broken;
   }

   void Flush(int id, Peer &p)
   {
      while (!p.out.empty()) {
         // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error handled below, in place
         // of a SIGPIPE that would by default end the process.
         ssize_t n = send(p.fd, p.out.data(), p.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
         if (n < 0 && errno == EINTR) {
            continue;
         }
         if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!p.writeWatch.connected()) {
               p.writeWatch = Glib::signal_io().connect(
                  sigc::bind(sigc::mem_fun(*this, &Peers::OnWritable), id), p.fd, Glib::IO_OUT);
            }
            return;
         }
         if (n < 0) {
            Fail(id, p, errno, strerror(errno));
            return;
         }
         p.out.erase(0, size_t(n));
      }
      // A socket with room is always writable, so a watch kept with nothing to send would wake the
      // main loop without pause.
      p.writeWatch.disconnect();
   }

   bool OnWritable(Glib::IOCondition, int id)
   {
      auto it = peers_.find(id);
      if (it != peers_.end()) {
         // The iterator stays valid across Flush, since a failure there only marks the peer. A
         // drained queue or a failed peer gives false, which ends the watch.
         Flush(id, *it->second);
         return it->second->writeWatch.connected() && !it->second->out.empty();
      }
      return false;
   }

   /*
    * Marks the peer gone and reports it from an idle callback: the caller may be in the
    * middle of a broadcast or a handler that walks tables keyed by this id.
    */
   void Fail(int id, Peer &p, int code, const std::string &why)
   {
      if (p.broken) {
         return;
      }
      p.broken = true;
      p.readWatch.disconnect();
      p.writeWatch.disconnect();
      p.out.clear();
      // The weak reference expires with this object, so a callback that runs later touches neither
      // the table nor the owner.
      std::weak_ptr<bool> alive = alive_;
      Glib::signal_idle().connect_once([this, alive, id, code, why]() {
         if (alive.expired() || peers_.count(id) == 0) {
            return;
         }
         // Removed before the signal, so a handler that asks for the ids or sends to this one
         // finds it gone.
         Drop(id);
         owner_.disconnected.emit(id, code, why);
      });
   }

   bool OnReadable(Glib::IOCondition, int id)
   {
      auto it = peers_.find(id);
      if (it == peers_.end() || it->second->broken) {
         return false;
      }
      Peer &p = *it->second;
      char buf[16384];
      ssize_t n;
      do {
         n = recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
      } while (n < 0 && errno == EINTR);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
         return true;
      }
      if (n <= 0) {
         int code = n < 0 ? errno : 0;
         if (p.reader.Pending() > 0) {
            Log("ipc: connection %d ended inside a line.\n", id);
         }
         Fail(id, p, code, n < 0 ? strerror(code) : "peer closed the connection");
         return false;
      }

      // The views from Feed hold only during its callback, so the lines are copied. Once a handler
      // has run, p may dangle, since the handler can drop the peer; the id is therefore looked up
      // anew each time.
      std::vector<std::string> lines;
      bool overflow = false;
      p.reader.Feed(buf, size_t(n), [&](std::string_view l) { lines.emplace_back(l); },
                    [&]() { overflow = true; });
      for (const std::string &l : lines) {
         auto cur = peers_.find(id);
         if (cur == peers_.end() || cur->second->broken) {
            return false;
         }
         cui::ipc::wire::Message m;
         cui::ipc::wire::DecodeError e = cui::ipc::wire::Decode(l, &m);
         if (e != cui::ipc::wire::DecodeError::None) {
            Log("ipc: connection %d sent a bad message (%s); dropping it.\n", id,
                cui::ipc::wire::DecodeErrorText(e));
            Fail(id, *cur->second, EPROTO, "bad message");
            return false;
         }
         owner_.received.emit(id, m);
      }
      auto cur = peers_.find(id);
      if (cur == peers_.end() || cur->second->broken) {
         return false;
      }
      // Checked after the lines, so complete ones that came in the same read as the overlong line
      // are still handed on before the peer fails.
      if (overflow) {
         Log("ipc: connection %d sent a line over %zu bytes; dropping it.\n", id,
             cui::ipc::wire::kMaxLine);
         Fail(id, *cur->second, EMSGSIZE, "line too long");
         return false;
      }
      return true;
   }

   Connection &owner_;
   std::map<int, std::unique_ptr<Peer>> peers_;
   std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};


ServerConnection::ServerConnection() : peers_(std::make_unique<Peers>(*this)) {}

// The accept watch goes before its descriptor is closed. Resetting peers_ closes the peers without
// a signal, and failure reports still waiting on the main loop do nothing.
ServerConnection::~ServerConnection()
{
   acceptWatch_.disconnect();
   peers_.reset();
   if (listenFd_ >= 0) {
      close(listenFd_);
   }
}

bool
ServerConnection::ConnectSocketServer(const utf::string &path)
{
   if (listenFd_ >= 0) {
      return true;
   }
   sockaddr_un sun;
   if (!FillAddress(path, &sun)) {
      Log("ipc: socket path \"%s\" does not fit.\n", path.c_str());
      return false;
   }
   int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
   if (fd < 0) {
      Log("ipc: socket: %s\n", strerror(errno));
      return false;
   }
   // Made with mode 0600 from the start: no moment in which another user could connect.
   mode_t old = umask(0177);
   int rc = bind(fd, reinterpret_cast<sockaddr *>(&sun), sizeof sun);
   umask(old);
   // The caller says that listening failed, once per attempt.
   if (rc != 0 || listen(fd, 16) != 0) {
      close(fd);
      return false;
   }
   listenFd_ = fd;
   acceptWatch_ = Glib::signal_io().connect(
      [this](Glib::IOCondition c) { return OnAccept(unsigned(c)); }, fd, Glib::IO_IN);
   return true;
}

bool
ServerConnection::OnAccept(unsigned int)
{
   static int nextId = 1;   // process-wide, so an id is never given twice in one run
   // Takes at most 64 connections a turn, so a burst cannot hold up the main loop; what is left in
   // the listen queue wakes the watch again.
   for (int i = 0; i < 64; i++) {
      int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
         if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            Log("ipc: accept: %s\n", strerror(errno));
         }
         break;
      }
      // A refused peer is accepted and then closed, which takes it out of the listen queue. The
      // INT_MAX test keeps nextId++ from overflowing.
      if (peers_->Count() >= kMaxPeers || nextId == INT_MAX) {
         // One line per 10 s at most: a peer that keeps knocking must not fill the log.
         static gint64 lastLogged = 0;
         static unsigned unlogged = 0;
         // First refusals at 0, 3, 6 and 12 seconds, for example, write two lines: the one at 0
         // reports 0 more, the one at 12 reports 2 more.
         gint64 now = g_get_monotonic_time();
         if (lastLogged == 0 || now - lastLogged >= 10 * G_USEC_PER_SEC) {
            Log("ipc: refusing a connection: too many peers (%u more refused since the "
                "last such line).\n", unlogged);
            lastLogged = now;
            unlogged = 0;
         } else {
            unlogged++;
         }
         close(fd);
         continue;
      }
      int id = nextId++;
      peers_->Add(id, fd);
      accepted.emit(id);
   }
   return true;
}

bool
ServerConnection::Send(int id, const cui::ipc::wire::Message &m)
{
   return peers_->Send(id, m);
}

void
ServerConnection::DisconnectID(int id)
{
   peers_->Drop(id);
}

std::vector<int>
ServerConnection::GetIDs() const
{
   return peers_->IDs();
}


ClientConnection::ClientConnection() : peers_(std::make_unique<Peers>(*this)) {}

ClientConnection::~ClientConnection() = default;

bool
ClientConnection::ConnectSocketClient(const utf::string &path)
{
   if (peers_->Count() > 0) {
      return true;
   }
   sockaddr_un sun;
   if (!FillAddress(path, &sun)) {
      return false;
   }
   int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (fd < 0) {
      return false;
   }
   // Never waits: a listener whose queue is full (it does not accept) fails this
   // attempt with EAGAIN, and the caller's own retries decide what comes next.
   if (!SetNonBlocking(fd) ||
       connect(fd, reinterpret_cast<sockaddr *>(&sun), sizeof sun) != 0) {
      close(fd);
      return false;
   }
   struct ucred cred;
   socklen_t len = sizeof cred;
   // The kernel supplies these credentials, not the listener itself. The check comes before Add,
   // so no message goes to a listener that fails it.
   if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred ||
       cred.uid != geteuid()) {
      Log("ipc: the listener at \"%s\" is not run by this user; not used.\n", path.c_str());
      close(fd);
      return false;
   }
   peers_->Add(1, fd);
   return true;
}

bool
ClientConnection::ConnectFD(int fd)
{
   // On false the descriptor stays with the caller, who still has to close it; ownership passes
   // only with true.
   if (fd < 0 || peers_->Count() > 0 || !SetNonBlocking(fd)) {
      return false;
   }
   fcntl(fd, F_SETFD, FD_CLOEXEC);
   peers_->Add(1, fd);
   return true;
}

bool
ClientConnection::Send(int id, const cui::ipc::wire::Message &m)
{
   return peers_->Send(id == -1 ? -1 : id, m);
}

void
ClientConnection::DisconnectID(int id)
{
   peers_->Drop(id);
}

std::vector<int>
ClientConnection::GetIDs() const
{
   return peers_->IDs();
}

} // namespace ipc
} // namespace lui


namespace cui {
namespace ipc {

// The trackable base disconnects both slots when this control is destroyed. The connection is held
// by plain reference and must stay valid while the control is used.
Control::Control(lui::ipc::Connection &cnx) : cnx_(cnx)
{
   cnx_.received.connect(sigc::mem_fun(*this, &Control::OnReceived));
   cnx_.disconnected.connect(sigc::mem_fun(*this, &Control::OnDisconnected));
}

Control::~Control() = default;

bool
Control::Encode(wire::Kind kind, uint32_t reqId, const Message &msg, wire::Message *out)
{
   if (msg.empty()) {
      return false;
   }
   out->kind = kind;
   out->id = reqId;
   out->word = msg.front();
   out->args.assign(msg.begin() + 1, msg.end());
   return true;
}

bool
Control::Send(int id, const Message &msg)
{
   wire::Message m;
   return Encode(wire::Kind::Command, 0, msg, &m) && cnx_.Send(id, m);
}

bool
Control::SendRequest(int id, const Message &msg, const ReplySlot &reply)
{
   wire::Message m;
   // Request ids start at 1 and skip 0, the id that commands carry: after 4294967295 comes 1.
   uint32_t reqId = nextRequest_++;
   if (nextRequest_ == 0) {
      nextRequest_ = 1;
   }
   if (!Encode(wire::Kind::Request, reqId, msg, &m)) {
      return false;
   }
   // Each connection asked gets its own entry. A false Send means that no peer took the request,
   // so all entries are withdrawn; if only some peers fail, OnDisconnected removes theirs when the
   // failure is reported.
   std::vector<int> ids = id == -1 ? cnx_.GetIDs() : std::vector<int>{id};
   for (int each : ids) {
      pending_[{each, reqId}] = reply;
   }
   if (!cnx_.Send(id, m)) {
      for (int each : ids) {
         pending_.erase({each, reqId});
      }
      return false;
   }
   return true;
}

void
Control::OnReceived(int id, const wire::Message &m)
{
   if (m.kind == wire::Kind::Reply) {
      auto it = pending_.find({id, m.id});
      if (it == pending_.end()) {
         Log("ipc: connection %d answered request %u, which is not pending.\n", id, m.id);
         return;
      }
      // The slot is copied and its entry erased before the call, because the handler may send
      // requests and so change pending_. A second answer with the same id then finds nothing
      // pending.
      ReplySlot slot = it->second;
      pending_.erase(it);
      Strings strings(m.args.begin(), m.args.end());
      if (!slot.empty() && !slot.blocked()) {
         slot(strings);
      }
      return;
   }

   Message msg;
   msg.push_back(m.word);
   msg.insert(msg.end(), m.args.begin(), m.args.end());
   ReplySlot reply;
   if (m.kind == wire::Kind::Request) {
      // Answers once; a later call, or one after the peer or this control went, is dropped.
      auto once = std::make_shared<bool>(false);
      uint32_t reqId = m.id;
      lui::ipc::Connection *cnx = &cnx_;
      reply = sigc::track_obj(
         [cnx, id, reqId, once](Strings strings) {
            // Copies of the reply slot share this flag, so an answer through one of them silences
            // the others.
            if (*once) {
               return;
            }
            *once = true;
            wire::Message a;
            a.kind = wire::Kind::Reply;
            a.id = reqId;
            a.args.assign(strings.begin(), strings.end());
            cnx->Send(id, a);
         },
         *this);
   }
   message.emit(id, msg, reply);
}

void
Control::OnDisconnected(int id, int, utf::string)
{
   // Keys sort by connection, then by request. With {1,7}, {2,3}, {2,9}, {3,1} and id 2, the walk
   // starts at {2,3} and stops at {3,1}; the erased slots are not called.
   for (auto it = pending_.lower_bound({id, 0}); it != pending_.end() && it->first.first == id;) {
      it = pending_.erase(it);
   }
}


Dispatch::Dispatch() = default;

Dispatch::~Dispatch()
{
   *alive_ = false;
}

void
Dispatch::SendCommand(int id, const utf::string &command, const Strings &args)
{
   if (control_ == nullptr) {
      return;
   }
   Message msg(args);
   msg.push_front(command);
   control_->Send(id, msg);
}

void
Dispatch::SendAndReceive(int id, const utf::string &command, const Strings &args,
                         const ReplySlot &reply)
{
   if (control_ == nullptr) {
      return;
   }
   Message msg(args);
   msg.push_front(command);
   // The control can still hold this request when the dispatcher is gone, so the slot carries a
   // weak reference to alive_ and not a pointer to this.
   std::weak_ptr<bool> alive = alive_;
   control_->SendRequest(id, msg, [alive, reply](Strings strings) mutable {
      auto a = alive.lock();
      if (a && *a && !reply.empty() && !reply.blocked()) {
         reply(strings);
      }
   });
}

void
Dispatch::ReceiveMessage(int id, Message msg, ReplySlot reply)
{
   if (msg.empty()) {
      return;
   }
   utf::string command = msg.front();
   msg.pop_front();
   ExecuteCommand(id, command, msg, reply);
}

} // namespace ipc
} // namespace cui
