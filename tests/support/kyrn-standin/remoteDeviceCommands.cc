// A drive of the VM on a console's image: the VM's side of the remote-device channel
// (lib/rodeviveroz/cuiRemoteDeviceWire.h has its form).
//
// A console hands the process a connection on its "remoteDevice" socket while the tree is
// served (RemoteDeviceHandoff, the daemon's thread); the channel then lives on the MKS
// thread with the devices (deviceCommands.cc). Its first frame must be Hello, for a drive
// of the VM (a floppy or a CD/DVD drive that the tree lists) whose configuration puts it
// on its client backend ("<key>.clientDevice" TRUE, as the console's save leaves it), with
// no other console serving it and an image of 1 byte to 1 PiB. The VM then reads the
// image's first block (512 bytes, or all of a smaller one) and, once it has it, publishes
// the drive connected and says Attached; a refusal is an Error with the reason. The
// drive is disconnected (and the tree says so) when the channel closes, when its console
// answers a read with an error or sends anything it should not, or when the VM is asked
// to disconnect it (a connection request of the tree: Detach, then the channel closes).
// Reads are bounded: 10 s for the console's answer, 64 KiB pending from it.
//
// Every channel event is one line of device-commands.log beside the configuration:
//   remoteDevice attach <key> <path> size <n> first <hex> result done
//   remoteDevice attach <key> result error <text>
//   remoteDevice read <key> <offset> <length> result done <hex> | result error <text>
//   remoteDevice detach <key> result done (the VM's own) | result closed (the console's)
//
// Test commands (through "mks" to the MKS thread, and as "remdev ..." lines):
//   remdev state <key>                 "ok <path> <size>" while a console serves it
//   remdev read <key> <offset> <len>   reads a block: "ok <len> <hex of its first 32>"
//   remdev fail <key> <text...>        reports an error of the drive to its console and
//                                      closes the channel
//   remdev detach <key>                the VM disconnects the drive (as the guest would)
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <fcntl.h>

#include <memory>
#include <string>
#include <vector>

#include "cuiRemoteDeviceWire.h"
#include "dictionary.h"
#include "pollInterface.h"
#include "standin.h"

namespace standin {

namespace {

namespace wire = cui::remdev::wire;

constexpr uint64_t kMaxImage = 1ull << 50;
constexpr size_t kFirstBlock = 512;
constexpr int kAnswerMs = 10000;

struct Channel {
   int fd = -1;
   wire::FrameReader reader;
   bool hello = false;     // its Hello was taken
   bool attached = false;
   std::string key, path;
   uint64_t size = 0;
   uint32_t nextId = 1;
   uint32_t waitFor = 0;   // the read whose answer is awaited
   bool answered = false;
   wire::Data answer;
};

struct Remote {
   Process *process = nullptr;
   std::vector<std::unique_ptr<Channel>> channels;
};

Remote gRemote;

std::string Hex(const std::string &bytes, size_t max)
{
   static const char kDigits[] = "0123456789abcdef";
   std::string out;
   for (size_t i = 0; i < bytes.size() && i < max; i++) {
      out += kDigits[(unsigned char)bytes[i] >> 4];
      out += kDigits[(unsigned char)bytes[i] & 15];
   }
   return out.empty() ? "-" : out;
}

std::string CfgText(const std::string &name)
{
   if (gRemote.process == nullptr || gRemote.process->config == nullptr) {
      return std::string();
   }
   char *t = Dict_GetString(gRemote.process->config, nullptr, "%s", name.c_str());
   std::string s = t != nullptr ? t : "";
   free(t);
   return s;
}

bool IsDrive(const std::string &key)
{
   if (key.rfind("floppy", 0) == 0) {
      return true;
   }
   std::string type = CfgText(key + ".deviceType");
   return key.find(':') != std::string::npos &&
          (type == "cdrom-image" || type == "cdrom-raw" || type == "atapi-cdrom");
}

Channel *Find(const std::string &key)
{
   for (auto &c : gRemote.channels) {
      if (c->hello && c->key == key) {
         return c.get();
      }
   }
   return nullptr;
}

bool Send(Channel &c, wire::Type type, const std::string &payload)
{
   std::string frame;
   if (!wire::EncodeFrame(type, payload, &frame)) {
      return false;
   }
   for (size_t off = 0; off < frame.size();) {
      ssize_t n = send(c.fd, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n < 0 && errno == EAGAIN) {
         struct pollfd p = {c.fd, POLLOUT, 0};
         if (poll(&p, 1, kAnswerMs) <= 0) {
            return false;
         }
         continue;
      }
      if (n <= 0) {
         return false;
      }
      off += (size_t)n;
   }
   return true;
}

bool SendError(Channel &c, const std::string &text)
{
   std::string payload;
   return wire::EncodeText(text.substr(0, wire::kMaxText), &payload) &&
          Send(c, wire::Type::Error, payload);
}

bool SendRead(Channel &c, uint64_t offset, uint32_t length, uint32_t *id)
{
   wire::Read r;
   r.id = c.nextId++;
   r.offset = offset;
   r.length = length;
   std::string payload;
   *id = r.id;
   return wire::EncodeRead(r, &payload) && Send(c, wire::Type::Read, payload);
}

void OnReadable(void *data);

// Ends a channel: the drive goes disconnected when it was attached; how is logged.
void Close(Channel *c, const char *how)
{
   Poll_CallbackRemove(POLL_CS_MAIN, POLL_FLAG_READ | POLL_FLAG_PERIODIC, OnReadable, c,
                       POLL_DEVICE);
   // Logged before the tree says so: a reader that saw the tree finds the line.
   if (c->attached) {
      DeviceLog("remoteDevice detach " + c->key + " result " + how);
      SetRemovableConnected(c->key, false);
   }
   close(c->fd);
   for (auto it = gRemote.channels.begin(); it != gRemote.channels.end(); ++it) {
      if (it->get() == c) {
         gRemote.channels.erase(it);
         break;
      }
   }
}

// The Hello: a refusal is sent and logged; false then.
bool TakeHello(Channel &c, const wire::Frame &f)
{
   wire::Hello h;
   std::string refusal;
   if (f.type != wire::Type::Hello || !wire::DecodeHello(f.payload, &h)) {
      refusal = "The console did not say which device it serves.";
   } else if (RemovableState(h.key).empty() || !IsDrive(h.key)) {
      refusal = "The virtual machine has no drive " + h.key + ".";
   } else if (strcasecmp(CfgText(h.key + ".clientDevice").c_str(), "true") != 0) {
      refusal = "The drive " + h.key + " does not use a device of the console.";
   } else if (Find(h.key) != nullptr) {
      refusal = "Another console serves the drive " + h.key + ".";
   } else if (h.size == 0 || h.size > kMaxImage) {
      refusal = "The image of " + std::to_string(h.size) + " bytes cannot be used.";
   }
   if (!refusal.empty()) {
      DeviceLog("remoteDevice attach " + (wire::KeyValid(h.key) ? h.key : std::string("-")) +
                " result error " + refusal);
      SendError(c, refusal);
      return false;
   }
   c.hello = true;
   c.key = h.key;
   c.path = h.path;
   c.size = h.size;
   // The drive is connected once its first block is in.
   return SendRead(c, 0, (uint32_t)(c.size < kFirstBlock ? c.size : kFirstBlock), &c.waitFor);
}

// One frame of the console; false when the channel must end.
bool OnFrame(Channel &c, const wire::Frame &f)
{
   if (!c.hello) {
      return TakeHello(c, f);
   }
   wire::Data d;
   if (f.type != wire::Type::Data || !wire::DecodeData(f.payload, &d) || d.id != c.waitFor ||
       c.waitFor == 0) {
      SendError(c, "The console sent what it was not asked for.");
      return false;
   }
   c.waitFor = 0;
   if (!c.attached) {
      if (!d.ok) {
         DeviceLog("remoteDevice attach " + c.key + " result error " + d.bytes);
         return false;
      }
      c.attached = true;
      DeviceLog("remoteDevice attach " + c.key + " " + c.path + " size " +
                std::to_string(c.size) + " first " + Hex(d.bytes, 16) + " result done");
      SetRemovableConnected(c.key, true);
      return Send(c, wire::Type::Attached, std::string());
   }
   c.answered = true;
   c.answer = d;
   return d.ok;
}

// Reads what the console sent; false once the channel must end.
bool Pump(Channel &c)
{
   char buf[16384];
   ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
   if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      return true;
   }
   if (n <= 0) {
      return false;
   }
   return c.reader.Feed(buf, (size_t)n, [&c](const wire::Frame &f) { return OnFrame(c, f); });
}

void OnReadable(void *data)
{
   Channel *c = static_cast<Channel *>(data);
   if (!Pump(*c)) {
      Close(c, "closed");
   }
}

std::string Serve(int fd)
{
   auto c = std::make_unique<Channel>();
   c->fd = fd;
   if (Poll_Callback(POLL_CS_MAIN, POLL_FLAG_READ | POLL_FLAG_PERIODIC, OnReadable, c.get(),
                     POLL_DEVICE, fd, nullptr) != POLL_OK) {
      close(fd);
      return "error poll";
   }
   gRemote.channels.push_back(std::move(c));
   return "ok";
}

std::string ReadCommand(Channel &c, const std::vector<std::string> &w)
{
   uint64_t offset = strtoull(w[3].c_str(), nullptr, 10);
   unsigned long length = strtoul(w[4].c_str(), nullptr, 10);
   if (length == 0 || length > wire::kMaxBlock || c.waitFor != 0) {
      return "error usage";
   }
   std::string what = "remoteDevice read " + c.key + " " + w[3] + " " + w[4];
   c.answered = false;
   if (!SendRead(c, offset, (uint32_t)length, &c.waitFor)) {
      Close(&c, "closed");
      return "error the console is gone";
   }
   // The answer, bounded in time; other channels wait meanwhile.
   bool alive = true;
   struct timespec start;
   clock_gettime(CLOCK_MONOTONIC, &start);
   while (alive && !c.answered) {
      struct timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      long spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
      struct pollfd p = {c.fd, POLLIN, 0};
      if (spent >= kAnswerMs || poll(&p, 1, (int)(kAnswerMs - spent)) <= 0) {
         break;
      }
      alive = Pump(c);
   }
   if (!c.answered) {
      DeviceLog(what + " result error no answer");
      Close(&c, "closed");
      return "error no answer";
   }
   wire::Data d = c.answer;
   DeviceLog(what + (d.ok ? " result done " + Hex(d.bytes, 32) : " result error " + d.bytes));
   if (!alive || !d.ok) {
      Close(&c, "closed");
      return "error " + d.bytes;
   }
   return "ok " + std::to_string(d.bytes.size()) + " " + Hex(d.bytes, 32);
}

} // namespace

void AttachRemoteDevices(Process *process)
{
   DetachRemoteDevices();
   gRemote.process = process;
}

void DetachRemoteDevices()
{
   while (!gRemote.channels.empty()) {
      Channel *c = gRemote.channels.back().get();
      c->attached = false;   // the tree goes with the devices
      Close(c, "done");
   }
   gRemote.process = nullptr;
}

bool RemoteDeviceHandoff(int fd)
{
   if (!TreeServed()) {
      return false;
   }
   // A copy of its own: the hand-off's record closes the descriptor it came with.
   int own = fcntl(fd, F_DUPFD_CLOEXEC, 3);
   if (own < 0) {
      return false;
   }
   Process none;
   std::string r = RunCommandLine(none, "mks remdev serve " + std::to_string(own));
   if (r != "ok") {
      fprintf(stderr, "kyrn-standin: the remote device's connection: %s\n", r.c_str());
      close(own);
   }
   return true;
}

bool RemoteDeviceAttached(const std::string &key)
{
   Channel *c = Find(key);
   return c != nullptr && c->attached;
}

bool RemoteDeviceRequest(const std::string &key, bool connect, std::string *error)
{
   if (strcasecmp(CfgText(key + ".clientDevice").c_str(), "true") != 0) {
      return false;
   }
   Channel *c = Find(key);
   if (connect) {
      if (c == nullptr || !c->attached) {
         *error = "No console serves the drive " + key + ".";
      }
      return true;
   }
   if (c != nullptr) {
      Send(*c, wire::Type::Detach, std::string());
      c->attached = false;
      DeviceLog("remoteDevice detach " + key + " result done");
      SetRemovableConnected(key, false);
      Close(c, "done");
   }
   return true;
}

std::string RemoteDeviceCommand(const std::vector<std::string> &w)
{
   if (w.size() == 3 && w[1] == "serve") {
      return Serve(atoi(w[2].c_str()));
   }
   if (w.size() < 3) {
      return "error usage";
   }
   Channel *c = Find(w[2]);
   if (c == nullptr || !c->attached) {
      return "error no console serves " + w[2];
   }
   if (w.size() == 3 && w[1] == "state") {
      return "ok " + c->path + " " + std::to_string(c->size);
   }
   if (w.size() == 5 && w[1] == "read") {
      return ReadCommand(*c, w);
   }
   if (w.size() == 3 && w[1] == "detach") {
      std::string error;
      RemoteDeviceRequest(c->key, false, &error);
      return "ok";
   }
   if (w.size() >= 4 && w[1] == "fail") {
      std::string text;
      for (size_t i = 3; i < w.size(); i++) {
         text += (text.empty() ? "" : " ") + w[i];
      }
      SendError(*c, text);
      Close(c, "done");
      return "ok";
   }
   return "error usage";
}

} // namespace standin
