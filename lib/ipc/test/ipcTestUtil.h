/*
 * Shared pieces of the IPC tests: log capture, the layer set up as the remote console's
 * "MKS" side, and a scripted peer on the other end of a socket pair that runs from the
 * nested poll passes of the layer (poll class 2) and answers with raw bytes.
 */
#ifndef IPC_TEST_UTIL_H
#define IPC_TEST_UTIL_H

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ipc.h"
#include "log.h"
#include "pollDefault.h"

namespace ipctest {

inline std::vector<std::string> &
Lines()
{
   static std::vector<std::string> lines;
   return lines;
}

inline void
Capture(const char *fmt, va_list ap)
{
   char buf[4096];
   vsnprintf(buf, sizeof buf, fmt, ap);
   Lines().push_back(buf);
}

inline bool
Logged(const std::string &needle)
{
   for (auto &l : Lines()) {
      if (l.find(needle) != std::string::npos) {
         return true;
      }
   }
   return false;
}

inline void
Put32(std::vector<uint8_t> &v, uint32_t x)
{
   for (int i = 0; i < 4; i++) v.push_back((uint8_t)(x >> (8 * i)));
}

inline std::vector<uint8_t>
Packet(uint32_t seq, uint16_t number, const std::vector<uint8_t> &payload, uint16_t pri = 4,
       uint32_t magic = KYRNFER_MAGIC, int64_t lengthOverride = -1)
{
   std::vector<uint8_t> v;
   Put32(v, magic);
   Put32(v, lengthOverride >= 0 ? (uint32_t)lengthOverride : (uint32_t)payload.size());
   Put32(v, seq);
   v.push_back((uint8_t)number);
   v.push_back((uint8_t)(number >> 8));
   v.push_back((uint8_t)pri);
   v.push_back((uint8_t)(pri >> 8));
   for (int i = 0; i < 8; i++) v.push_back(0);
   v.insert(v.end(), payload.begin(), payload.end());
   return v;
}

struct RawPacket {
   KyrnFerHeader hdr;
   std::vector<uint8_t> payload;
   std::vector<uint8_t> bytes;
};

/* The peer end of a socket pair, answering each complete packet through `onPacket`. */
struct ScriptedPeer {
   int fd = -1;
   std::vector<uint8_t> in;
   std::vector<RawPacket> seen;
   bool eof = false;
   std::function<void(ScriptedPeer &, const RawPacket &)> onPacket;

   void Send(const std::vector<uint8_t> &bytes)
   {
      size_t off = 0;
      while (off < bytes.size()) {
         ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
         ASSERT_GT(n, 0);
         off += (size_t)n;
      }
   }

   static void Readable(void *data)
   {
      auto *self = static_cast<ScriptedPeer *>(data);
      uint8_t buf[65536];
      ssize_t n = read(self->fd, buf, sizeof buf);
      if (n <= 0) {
         self->eof = true;
         Poll_CallbackRemove(POLL_CS_SIGNAL, POLL_FLAG_PERIODIC | POLL_FLAG_READ, Readable, self,
                             POLL_DEVICE);
         return;
      }
      self->in.insert(self->in.end(), buf, buf + n);
      while (self->in.size() >= 24) {
         RawPacket p;
         memcpy(&p.hdr, self->in.data(), 24);
         if (self->in.size() < 24 + (size_t)p.hdr.length) {
            break;
         }
         p.payload.assign(self->in.begin() + 24, self->in.begin() + 24 + p.hdr.length);
         p.bytes.assign(self->in.begin(), self->in.begin() + 24 + p.hdr.length);
         self->in.erase(self->in.begin(), self->in.begin() + 24 + p.hdr.length);
         self->seen.push_back(p);
         if (self->onPacket) {
            self->onPacket(*self, self->seen.back());
         }
      }
   }

   void Start()
   {
      Poll_Callback(POLL_CS_SIGNAL, POLL_FLAG_PERIODIC | POLL_FLAG_READ, Readable, this,
                    POLL_DEVICE, fd, nullptr);
   }
   ~ScriptedPeer() { Stop(); }
   void Stop()
   {
      if (!eof) {
         Poll_CallbackRemove(POLL_CS_SIGNAL, POLL_FLAG_PERIODIC | POLL_FLAG_READ, Readable,
                             this, POLL_DEVICE);
      }
      if (fd >= 0) close(fd);
      fd = -1;
      eof = true;
   }
};

/* A reply to a request: its header with the reply bit, and the payload. */
inline std::vector<uint8_t>
ReplyTo(const RawPacket &req, const std::vector<uint8_t> &payload)
{
   return Packet(req.hdr.seq, (uint16_t)(req.hdr.number | KYRNFER_REPLY_BIT), payload,
                 req.hdr.pri);
}

class IpcFixture : public ::testing::Test {
protected:
   void SetUp() override
   {
      Lines().clear();
      Log_RegisterCallbacks(Capture, Capture);
      PollDefault_Install();
      IPC_Init(nullptr);
      IPCThreadDesc me = { "MKS", 136, 0x100000, FALSE };
      IPC_DeclareModule(&me);
      IPC_RegisterHandlers();
      KyrnFer_Init();
   }
   void TearDown() override
   {
      KyrnFer_Exit();
      IPC_Shutdown();
      Poll_Exit();
      Log_RegisterCallbacks(nullptr, nullptr);
   }

   /* A peer thread over a socket pair; `scripted` gets the other end. */
   IPCThread *Connect(ScriptedPeer *scripted, bool negotiated = true,
                      const char *name = "ServerMKS")
   {
      int sv[2];
      EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
      scripted->fd = sv[1];
      fcntl(sv[1], F_SETFL, O_NONBLOCK);
      IPCTransport *tr = IPC_CreateSocketTransport(IPC_TRANSPORT_SOCKET, sv[0], FALSE, nullptr);
      IPCThreadDesc d = { name, 136, 0x80000, (Bool)(negotiated ? FALSE : TRUE) };
      IPCThread *t = IPC_DeclareThread(&d, tr);
      EXPECT_NE(t, nullptr);
      EXPECT_EQ(IPC_StartReading(t), 0);
      scripted->Start();
      return t;
   }

   /* Runs loop passes until `done` holds; bounded by passes, each up to 1 s of waiting. */
   static bool RunUntil(const std::function<bool()> &done, int passes = 200)
   {
      for (int i = 0; i < passes && !done(); i++) {
         Poll_LoopTimeout(FALSE, nullptr, 0, 100000);
      }
      return done();
   }

};

} // namespace ipctest

#endif
