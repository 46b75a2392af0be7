/*
 * The GUI-daemon connection layer: numbered peers on a stream socket, one line per
 * message (cuiIpcWire.h), served from the GLib main loop.
 *
 * lui::ipc::ServerConnection listens on an AF_UNIX socket (mode 0600) and numbers each
 * accepted peer from 1 upward; an id is never given twice in one run. The id -1 names
 * every peer at once. lui::ipc::ClientConnection is the single peer of a GUI (id 1); it
 * trusts only a listener of its own user. A peer whose bytes break the wire form, or
 * whose line runs past the limit, is dropped alone (logged) and reported through the
 * disconnection signal like a peer that went away; DisconnectID drops a peer without
 * that signal, since its caller already knows.
 *
 * cui::ipc::Control turns lines into messages and back: it numbers requests, matches
 * replies to them by connection and request id, and hands every command or request to
 * its message signal with a reply callback (empty for a command). cui::ipc::Dispatch is
 * the base of the programs' dispatchers: it splits each message into its word and
 * arguments for ExecuteCommand and sends through the control installed in it. A reply
 * that comes after its dispatcher has gone is dropped.
 *
 * The connections own their sockets; the control and the dispatcher own nothing of the
 * layer below them. One thread: everything runs on the main loop.
 */
#ifndef RODEVIVEROZ_CUI_IPC_H
#define RODEVIVEROZ_CUI_IPC_H

#include <sigc++/sigc++.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cuiIpcWire.h"
#include "utfString.h"

namespace lui {
namespace ipc {

/*
 * A transport of numbered peers. Send queues one message for a peer or, with -1, for
 * every peer; a peer that cannot take it is dropped later from the main loop (never
 * inside Send, so a caller walking its own tables is not disturbed).
 */
class Connection {
public:
   virtual ~Connection() = default;

   virtual bool Send(int id, const cui::ipc::wire::Message &m) = 0;
   virtual void DisconnectID(int id) = 0;
   virtual std::vector<int> GetIDs() const = 0;

   sigc::signal<void, int, const cui::ipc::wire::Message &> received;
   // (connection id, an errno-style code or 0 for an orderly end, a text)
   sigc::signal<void, int, int, utf::string> disconnected;
};

class Peers;

class ServerConnection : public Connection {
public:
   // The most peers served at once; a further one is closed as soon as it is accepted.
   static constexpr size_t kMaxPeers = 256;

   ServerConnection();
   ~ServerConnection() override;

   // Listens on path, which must not exist; false (logged) when it cannot.
   bool ConnectSocketServer(const utf::string &path);

   bool Send(int id, const cui::ipc::wire::Message &m) override;
   void DisconnectID(int id) override;
   std::vector<int> GetIDs() const override;

   // A peer was accepted (its new id).
   sigc::signal<void, int> accepted;

private:
   bool OnAccept(unsigned int cond);

   int listenFd_ = -1;
   sigc::connection acceptWatch_;
   std::unique_ptr<Peers> peers_;
};

class ClientConnection : public Connection {
public:
   ClientConnection();
   ~ClientConnection() override;

   // Connects to a listener at path run by this process's own user; false otherwise.
   bool ConnectSocketClient(const utf::string &path);
   // Takes an already open stream descriptor (an inherited channel) as the peer; owned
   // from now on.
   bool ConnectFD(int fd);

   bool Send(int id, const cui::ipc::wire::Message &m) override;
   void DisconnectID(int id) override;
   std::vector<int> GetIDs() const override;

private:
   std::unique_ptr<Peers> peers_;
};

} // namespace ipc
} // namespace lui

namespace cui {
namespace ipc {

using Strings = std::deque<utf::string>;
// A message: its word first, then its arguments.
using Message = Strings;
using ReplySlot = sigc::slot<void, Strings>;

class Control : public sigc::trackable {
public:
   explicit Control(lui::ipc::Connection &cnx);
   ~Control();

   // A command (no reply) to one connection or to all (-1).
   bool Send(int id, const Message &msg);
   // A request; reply is called once with the peer's strings, never when the peer goes
   // first. With -1 every connection is asked and each reply comes through reply.
   bool SendRequest(int id, const Message &msg, const ReplySlot &reply);

   lui::ipc::Connection &GetConnection() { return cnx_; }

   // (connection id, message, reply callback: empty for a command)
   sigc::signal<void, int, Message, ReplySlot> message;

private:
   void OnReceived(int id, const wire::Message &m);
   void OnDisconnected(int id, int code, utf::string text);
   bool Encode(wire::Kind kind, uint32_t reqId, const Message &msg, wire::Message *out);

   lui::ipc::Connection &cnx_;
   uint32_t nextRequest_ = 1;
   std::map<std::pair<int, uint32_t>, ReplySlot> pending_;
};

class Dispatch : public virtual sigc::trackable {
public:
   Dispatch();
   virtual ~Dispatch();

   virtual void ExecuteCommand(int id, utf::string command, Strings args, ReplySlot reply) = 0;

   // The control messages go out through (not owned); null sends nothing.
   void SetControl(Control *control) { control_ = control; }
   Control *GetControl() const { return control_; }

   void SendCommand(int id, const utf::string &command, const Strings &args = Strings());
   void SendAndReceive(int id, const utf::string &command, const Strings &args,
                       const ReplySlot &reply);
   // The slot for Control::message: an empty message is dropped.
   void ReceiveMessage(int id, Message msg, ReplySlot reply);

private:
   Control *control_ = nullptr;
   std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace ipc
} // namespace cui

#endif
