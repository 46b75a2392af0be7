// The remote-device manager: one channel per connected drive, served by a worker thread.
#include "cuiRemoteDeviceMgr.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "cnx.h"
#include "cnxInt.h"
#include "cuiCnx.h"
#include "cuiRemoteDeviceWire.h"
#include "cuiText.h"
#include "cuiVM.h"
#include "log.h"
#include "msg.h"

namespace cui {

namespace wire = remdev::wire;

namespace {

// How long the VM may take to say the drive is connected once the channel is open.
constexpr int kAttachSeconds = 30;

utf::string
Errno(int e)
{
   return utf::string(strerror(e));
}

// Writes all of data; false once the peer is gone.
bool
SendAll(int fd, const std::string &data)
{
   // send may take only part of the data: if it takes 4 of 10 bytes, off becomes 4 and the next
   // call offers the other 6. MSG_NOSIGNAL turns a closed peer into an error return instead of a
   // SIGPIPE, which would by default end the process.
   for (size_t off = 0; off < data.size();) {
      ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         return false;
      }
      off += static_cast<size_t>(n);
   }
   return true;
}

// False covers both a payload that the encoder refuses, where nothing is sent, and a peer that is
// gone.
bool
SendFrame(int fd, wire::Type type, const std::string &payload)
{
   std::string frame;
   return wire::EncodeFrame(type, payload, &frame) && SendAll(fd, frame);
}

} // namespace

// What the worker and the main thread share: the socket (the main thread only shuts it
// down, under the lock, to wake the worker), the image, and the stop flag.
struct RemoteDeviceMgr::Shared {
   utf::string key, path;
   bool fileBacking = false;
   // Owned by this struct and closed by its destructor, so the image stays open as long as the
   // worker or the channel still holds a reference.
   int file = -1;
   uint64_t size = 0;
   std::mutex lock;
   // -1 while there is no socket to shut down. The worker closes the socket and resets this under
   // the same lock, so Shut cannot hit a descriptor number that has since been reused.
   int sock = -1;
   bool connecting = true;   // under lock: the login to the VM's service is under way
   std::atomic<bool> stopping{false};

   ~Shared()
   {
      if (file >= 0) {
         close(file);
      }
   }
   void Shut()
   {
      // Set before the lock is taken. If the worker has not stored its socket yet, there is
      // nothing to shut down here, but the worker tests stopping after storing it and closes it
      // itself. If the socket is already stored, the shutdown below wakes the worker.
      stopping = true;
      std::lock_guard<std::mutex> g(lock);
      if (sock >= 0) {
         shutdown(sock, SHUT_RDWR);
      }
   }
};

// The main thread's record of one drive, from ConnectDevice until the worker's last event reaches
// OnEvent. The worker never sees it and works only on the Shared part, so these fields need no
// lock.
struct RemoteDeviceMgr::Channel {
   std::shared_ptr<Shared> s;
   std::thread worker;
   bool attached = false;
   bool ending = false;   // asked to end: no longer counted, its last event still to come
   EmptySlot done;
   AbortSlot connectFailed, deviceError;
};

namespace {

using Post = std::function<void(int, const utf::string &)>;

// One block of the image for the VM's read, or why it cannot be had.
wire::Data
ReadBlock(const std::string &path, int file, uint64_t size, const wire::Read &r)
{
   wire::Data d;
   d.id = r.id;
   // The offset is tested first so that the subtraction cannot wrap below zero. With a size of
   // 1000, a read of 200 bytes at 900 is refused because only 100 are left, while 100 bytes at 900
   // are served.
   if (r.offset > size || size - r.offset < r.length) {
      d.ok = false;
      d.bytes = Format(MSGID(cui.remdev.outside) "The read at %s of %u bytes is outside %s",
                       std::to_string(r.offset), r.length, path);
      return d;
   }
   d.bytes.resize(r.length);
   size_t got = 0;
   while (got < r.length) {
      // pread may return less than asked, so the loop goes on from what it has got.
      ssize_t n = pread(file, &d.bytes[got], r.length - got, static_cast<off_t>(r.offset + got));
      if (n < 0 && errno == EINTR) {
         continue;
      }
      // A result of 0 means that the file has become shorter than the size taken when it was
      // opened. The reason then replaces the data in bytes, and ok tells the two apart.
      if (n <= 0) {
         d.ok = false;
         d.bytes = Format(MSGID(cui.remdev.readFailed) "%s cannot be read at offset %s: %s",
                          path, std::to_string(r.offset + got),
                          n == 0 ? utf::string(GetLocalString(MSGID(cui.remdev.shortFile)
                                                              "the file ends early"))
                                 : Errno(errno));
         return d;
      }
      got += static_cast<size_t>(n);
   }
   return d;
}

} // namespace

RemoteDeviceMgr::RemoteDeviceMgr(VM &vm) : vm_(vm) {}

RemoteDeviceMgr::~RemoteDeviceMgr()
{
   *alive_ = false;
   // All sockets are shut before any worker is joined, so the workers wind down side by side and
   // not one after another.
   for (auto &c : channels_) {
      c->s->Shut();
   }
   for (auto &c : channels_) {
      if (!c->worker.joinable()) {
         continue;
      }
      // A login still under way may wait on the server as long as the network lets it:
      // its worker is left to end by itself (it closes what it gets and reports to no
      // one); every other one ends now that its socket is shut.
      bool connecting;
      {
         std::lock_guard<std::mutex> g(c->s->lock);
         connecting = c->s->connecting;
      }
      if (connecting) {
         // The detached thread keeps the Shared part alive through its own reference, and the
         // event it posts is dropped because alive_ is now false.
         c->worker.detach();
      } else {
         c->worker.join();
      }
   }
}

// Channels that are ending are passed over, so a key can be connected again while the last event
// of its old channel is still on its way. Two channels may therefore carry the same key for a
// while.
RemoteDeviceMgr::Channel *
RemoteDeviceMgr::Find(const utf::string &key) const
{
   for (const auto &c : channels_) {
      if (!c->ending && c->s->key == key) {
         return c.get();
      }
   }
   return nullptr;
}

// Everything that can be checked locally is checked here on the main thread; the login and the
// whole exchange with the VM then run on the channel's worker. Failures found here go to
// connectFailed and leave no channel behind.
void
RemoteDeviceMgr::ConnectDevice(const utf::string &key, bool fileBacking, const utf::string &path,
                               const EmptySlot &done, const AbortSlot &connectFailed,
                               const AbortSlot &deviceError)
{
   // The slot is posted and not called directly, so the caller never sees it run before
   // ConnectDevice has returned.
   auto fail = [connectFailed](const utf::string &text) {
      AbortSlot a = connectFailed;
      Error e(text);
      PostToMainLoop([a, e] { RunSlot(a, false, e); });
   };
   if (!wire::KeyValid(key)) {
      fail(Format(MSGID(cui.remdev.badKey) "The virtual machine has no device '%s'", key));
      return;
   }
   // A path with an embedded NUL would be cut short by open, while the VM would be told the whole
   // name.
   if (path.empty() || path.size() > wire::kMaxPath || path.find('\0') != std::string::npos) {
      fail(GetLocalString(MSGID(cui.remdev.badPath) "The file name is not usable"));
      return;
   }
   if (Find(key) != nullptr) {
      fail(Format(MSGID(cui.remdev.busy) "The device %s is connected already", key));
      return;
   }
   // Opened here, so that what cannot be read is said before the VM hears of it. Not
   // blocking for the open: a FIFO would wait for a writer.
   int file = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
   if (file < 0) {
      fail(Format(MSGID(cui.remdev.noOpen) "Cannot open %s: %s", path, Errno(errno)));
      return;
   }
   struct stat st;
   uint64_t size = 0;
   bool usable = fstat(file, &st) == 0;
   // st_size gives the length of a regular file only; a block device has to be asked for its
   // capacity. Anything else, such as a directory, a FIFO or a character device, is refused.
   if (usable && S_ISREG(st.st_mode)) {
      size = static_cast<uint64_t>(st.st_size);
   } else if (usable && S_ISBLK(st.st_mode)) {
      usable = ioctl(file, BLKGETSIZE64, &size) == 0;
   } else {
      usable = false;
   }
   if (!usable) {
      close(file);
      fail(Format(MSGID(cui.remdev.notImage) "%s is neither a disk image file nor a device",
                  path));
      return;
   }
   // O_NONBLOCK was wanted for the open alone.
   fcntl(file, F_SETFL, fcntl(file, F_GETFL) & ~O_NONBLOCK);

   auto s = std::make_shared<Shared>();
   s->key = key;
   s->path = path;
   s->fileBacking = fileBacking;
   // From here the Shared object closes the file, so the early return below needs no close of its
   // own.
   s->file = file;
   s->size = size;

   Cnx *cnx = vm_.GetConnection();
   CnxAuthParams *params =
      cnx != nullptr ? cnx->NewServiceParams(vm_.GetConfigPath(), "remoteDevice")
                     : CnxUtil_NewAuthParams(nullptr, 0, nullptr, nullptr,
                                             vm_.GetConfigPath().c_str(), "remoteDevice");
   utf::string host = cnx != nullptr ? cnx->GetHost() : utf::string();
   if (params == nullptr) {
      fail(GetLocalString(MSGID(cui.remdev.noLogin)
                          "The server connection's login cannot be used again"));
      return;
   }

   auto c = std::make_unique<Channel>();
   c->s = s;
   c->done = done;
   c->connectFailed = connectFailed;
   c->deviceError = deviceError;

   std::shared_ptr<bool> alive = alive_;
   // Carries a worker's event to the main loop. The worker only passes this along; it is used on
   // the main loop after alive has been tested there. The shared flag outlives the manager, so a
   // late event can still read it.
   Post post = [this, alive, s](int ev, const utf::string &text) {
      PostToMainLoop([this, alive, s, ev, text] {
         if (*alive) {
            OnEvent(s, static_cast<Event>(ev), text);
         }
      });
   };
   // The worker logs in, sends Hello and then answers the VM's frames until one side ends the
   // channel. It posts Attached at most once, and each way out posts exactly one final event, on
   // which OnEvent relies to remove the channel and join the thread.
   c->worker = std::thread([s, params, host, post] {
      std::string error;
      int fd = Cnx::ConnectService(params, host, &error);
      {
         // The socket and the end of the login are published in one step: once connecting is
         // false, the destructor joins this thread and no longer detaches it.
         std::lock_guard<std::mutex> g(s->lock);
         s->sock = fd;
         s->connecting = false;
      }
      if (fd >= 0 && s->stopping) {
         // Ended while the login was under way.
         std::lock_guard<std::mutex> g(s->lock);
         close(fd);
         s->sock = -1;
         post(static_cast<int>(Event::Ended), utf::string());
         return;
      }
      // This is posted even when a stop was asked for meanwhile; OnEvent then sees that the
      // channel is ending and runs no slot.
      if (fd < 0) {
         post(static_cast<int>(Event::Failed),
              Format(MSGID(cui.remdev.noService)
                     "Cannot reach the virtual machine's remote-device service: %s",
                     utf::string(error)));
         return;
      }
      // SendAll takes every error but EINTR as a lost peer, so a full send buffer must block here
      // and not return EAGAIN.
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      // Decides how a failure is reported: as Failed before the VM has attached the drive, which
      // leads to connectFailed, and as Error afterwards, which leads to deviceError.
      bool attached = false;
      Event end = Event::Failed;
      utf::string text;
      // Records the outcome and returns false, so that one expression can both set the result and
      // stop the loop or the frame handler.
      auto finish = [&](Event ev, const utf::string &t) {
         end = ev;
         text = t;
         return false;
      };
      const utf::string protocol = GetLocalString(
         MSGID(cui.remdev.protocol)
         "The virtual machine sent what a remote-device channel does not carry");
      wire::Hello hello;
      hello.fileBacking = s->fileBacking;
      hello.size = s->size;
      hello.key = s->key;
      hello.path = s->path;
      std::string payload;
      bool going = wire::EncodeHello(hello, &payload) &&
                   SendFrame(fd, wire::Type::Hello, payload);
      if (!going) {
         finish(Event::Failed, GetLocalString(MSGID(cui.remdev.lostEarly)
                                              "The virtual machine closed the connection"));
      }
      wire::FrameReader reader;
      time_t deadline = time(nullptr) + kAttachSeconds;
      std::string buf(wire::kMaxBlock, '\0');
      while (going && !s->stopping) {
         struct pollfd p = {fd, POLLIN, 0};
         // Until the drive is attached, poll wakes every second so that the deadline can be
         // checked. Afterwards it waits without limit, since an idle drive may send nothing for
         // hours; Shut wakes it by shutting the socket down.
         int ready = poll(&p, 1, attached ? -1 : 1000);
         if (ready < 0 && errno == EINTR) {
            continue;
         }
         if (ready == 0) {
            // Times are whole seconds and the test is strict: with a start at 100 the deadline is
            // 130, and the attempt fails at the first poll timeout that finds 131 or later.
            if (time(nullptr) > deadline) {
               going = finish(Event::Failed, GetLocalString(MSGID(cui.remdev.noAnswer)
                                                            "The virtual machine did not answer"));
            }
            continue;
         }
         // A failed poll is treated like a failed recv, so both end in the branch for a lost
         // connection.
         ssize_t n = ready < 0 ? -1 : recv(fd, &buf[0], buf.size(), 0);
         if (n < 0 && errno == EINTR) {
            continue;
         }
         if (n <= 0) {
            going = attached ? finish(Event::Error,
                                      GetLocalString(MSGID(cui.remdev.lost)
                                                     "The connection to the virtual machine "
                                                     "was lost"))
                             : finish(Event::Failed,
                                      GetLocalString(MSGID(cui.remdev.lostEarly)
                                                     "The virtual machine closed the "
                                                     "connection"));
            break;
         }
         // One recv may bring part of a frame or several frames; the reader keeps the bytes
         // between calls and hands over whole frames.
         bool fed = reader.Feed(buf.data(), static_cast<size_t>(n), [&](const wire::Frame &f) {
            switch (f.type) {
            case wire::Type::Read: {
               wire::Read r;
               if (!wire::DecodeRead(f.payload, &r)) {
                  return finish(attached ? Event::Error : Event::Failed, protocol);
               }
               // Reads are answered before Attached too, so the VM can look at the image while it
               // is still connecting the drive.
               wire::Data d = ReadBlock(s->path, s->file, s->size, r);
               std::string out;
               if (!wire::EncodeData(d, &out) || !SendFrame(fd, wire::Type::Data, out)) {
                  return finish(attached ? Event::Error : Event::Failed, protocol);
               }
               // The image failing here fails the drive: the VM has been told why.
               if (!d.ok) {
                  return finish(attached ? Event::Error : Event::Failed, d.bytes);
               }
               return true;
            }
            case wire::Type::Attached:
               // Accepted once and only with an empty payload, so the done slot runs at most once
               // per channel.
               if (attached || !wire::DecodeEmpty(f.payload)) {
                  return finish(Event::Error, protocol);
               }
               attached = true;
               post(static_cast<int>(Event::Attached), utf::string());
               return true;
            case wire::Type::Error: {
               std::string t;
               if (!wire::DecodeText(f.payload, &t)) {
                  return finish(attached ? Event::Error : Event::Failed, protocol);
               }
               return finish(attached ? Event::Error : Event::Failed,
                             SanitizeMessage(t, true));
            }
            case wire::Type::Detach:
               // A detach by the VM is a normal end once the drive is attached, and no slot
               // reports it. Before that it means that the connection never came about.
               return finish(attached ? Event::Ended : Event::Failed,
                             attached ? utf::string()
                                      : GetLocalString(MSGID(cui.remdev.lostEarly)
                                                       "The virtual machine closed the "
                                                       "connection"));
            default:
               return finish(attached ? Event::Error : Event::Failed, protocol);
            }
         });
         // Feeding stops either because the handler chose an outcome or because the stream itself
         // is malformed. Only the second case still needs an outcome, and setting one in the first
         // would overwrite the handler's.
         if (!fed && reader.Bad()) {
            finish(attached ? Event::Error : Event::Failed, protocol);
         }
         going = fed;
      }
      {
         std::lock_guard<std::mutex> g(s->lock);
         close(fd);
         s->sock = -1;
      }
      // A channel ended on request reports only that it is over.
      post(static_cast<int>(s->stopping ? Event::Ended : end), text);
   });
   // The worker is running already, but its events are handled from the main loop, so none can
   // look for the channel before it is in the list.
   channels_.push_back(std::move(c));
}

void
RemoteDeviceMgr::OnEvent(const std::shared_ptr<Shared> &s, Event ev, const utf::string &text)
{
   auto it = channels_.begin();
   // Matched by the Shared object and not by key, because an ending channel and its successor can
   // have the same key.
   while (it != channels_.end() && (*it)->s != s) {
      ++it;
   }
   if (it == channels_.end()) {
      return;
   }
   Channel &c = **it;
   if (ev == Event::Attached) {
      // The drive was attached just as it was asked to end. It must not be counted again; the
      // worker's final event is still to come.
      if (c.ending) {
         return;
      }
      c.attached = true;
      Log("RemoteDeviceMgr: %s connected to %s\n", s->key.c_str(), s->path.c_str());
      changed.emit();
      RunSlot(c.done);
      return;
   }
   // Every other event is the worker's last.
   std::unique_ptr<Channel> gone = std::move(*it);
   // Taken out of the list before any signal or slot runs, so a handler that connects the same key
   // again does not find it busy.
   channels_.erase(it);
   if (gone->worker.joinable()) {
      // The worker has nothing left to do after posting its last event, so this wait is short.
      gone->worker.join();
   }
   // A drive that was asked to end left the count in Stop, so only one that ended by itself is
   // counted until now.
   bool wasCounted = gone->attached && !gone->ending;
   Log("RemoteDeviceMgr: %s %s%s%s\n", s->key.c_str(),
       ev == Event::Ended ? "disconnected" : "failed", text.empty() ? "" : ": ",
       SanitizeMessage(text, true).c_str());
   if (wasCounted || ev == Event::Ended) {
      changed.emit();
   }
   // The failure slots are only for ends that nobody asked for. After a disconnect or a detach by
   // the VM, listeners get changed alone.
   if (gone->ending || ev == Event::Ended) {
      return;
   }
   Error e(text);
   RunSlot(ev == Event::Failed ? gone->connectFailed : gone->deviceError, false, e);
}

// Does not wait for the worker. The channel stays in the list, hidden from Find, until the
// worker's last event lets OnEvent join the thread and delete it.
void
RemoteDeviceMgr::Stop(Channel &c)
{
   c.ending = true;
   c.s->Shut();
}

void
RemoteDeviceMgr::DisconnectDevice(const utf::string &key)
{
   Channel *c = Find(key);
   if (c == nullptr) {
      return;
   }
   // A channel still connecting was never counted, so ending it changes nothing that listeners can
   // see.
   bool wasCounted = c->attached;
   Stop(*c);
   if (wasCounted) {
      changed.emit();
   }
}

void
RemoteDeviceMgr::DisconnectAll()
{
   // However many drives end here, changed is emitted once, and not at all if none of them was
   // attached.
   bool any = false;
   for (auto &c : channels_) {
      if (!c->ending) {
         any = any || c->attached;
         Stop(*c);
      }
   }
   if (any) {
      changed.emit();
   }
}

// False while the channel is still connecting, although ConnectDevice already refuses the key as
// busy.
bool
RemoteDeviceMgr::GetIsConnected(const utf::string &key) const
{
   Channel *c = Find(key);
   return c != nullptr && c->attached;
}

utf::string
RemoteDeviceMgr::GetClientDevice(const utf::string &key) const
{
   Channel *c = Find(key);
   return c != nullptr && c->attached ? c->s->path : utf::string();
}

bool
RemoteDeviceMgr::GetClientFileBacking(const utf::string &key) const
{
   Channel *c = Find(key);
   return c != nullptr && c->attached && c->s->fileBacking;
}

int
RemoteDeviceMgr::GetNumConnected() const
{
   int n = 0;
   for (const auto &c : channels_) {
      // With one drive attached, one attached but ending and one still connecting, the result is
      // 1.
      n += c->attached && !c->ending ? 1 : 0;
   }
   return n;
}

} // namespace cui
