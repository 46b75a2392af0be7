// The far end of a connection as the wire tests play it: one end of a socket pair that
// writes and reads whole messages, string by string.
#ifndef VMDB_TEST_RAW_PEER_H
#define VMDB_TEST_RAW_PEER_H

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "pollInterface.h"
#include "vmdbPipe.h"

typedef std::vector<std::string> Strs;

inline Strs
operator+(Strs a, const Strs &b)
{
   a.insert(a.end(), b.begin(), b.end());
   return a;
}

struct RawPeer {
   VmdbPipe *p;
   std::vector<char> buf;

   // maxStr: room for the longest string it reads, with its terminator.
   explicit RawPeer(int fd, size_t maxStr = 4096)
      : p(VmdbPipe_CreateOnFds(fd, fd)), buf(maxStr) {}
   ~RawPeer() { p->Release(p); }
   void Send(const Strs &strs)
   {
      for (auto &s : strs) {
         p->WriteStr(p, s.c_str());
      }
      p->Flush(p, 1);
   }
   // One message; empty when none came within ms or the pipe broke.
   Strs Recv(int ms = 2000)
   {
      Strs out;
      if (p->BlockTimeout(p, 2, (uint32)ms) < 0) {
         return out;
      }
      int r;
      do {
         r = p->ReadStr(p, buf.data(), buf.size());
         if (r < 0) {
            return out;
         }
         out.push_back(buf.data());
      } while (r == 0);
      return out;
   }
   // Messages until one holds keyword, read while spin() drives the other side (by
   // default a turn of this process's poll loop); all strings read.
   Strs RecvUntil(const std::string &keyword, const std::function<void()> &spin = TurnLoop)
   {
      Strs all;
      for (int i = 0; i < 400; i++) {
         spin();
         Strs m = Recv(5);
         all.insert(all.end(), m.begin(), m.end());
         for (auto &s : m) {
            if (s == keyword) {
               return all;
            }
         }
      }
      return all;
   }
   // The next message; empty once the other side hung up or stop was set (the bound
   // only ends a failed test).
   Strs Next(const std::atomic<bool> &stop)
   {
      for (int i = 0; i < 6000; i++) {
         Strs m = Recv(10);
         if (!m.empty() || stop || Broken()) {
            return m;
         }
      }
      return {};
   }
   bool Broken()
   {
      p->ProcessIO(p);
      return (p->GetIoState(p) & VMDB_PIPE_BROKEN) != 0;
   }
   static void TurnLoop() { Poll_LoopTimeout(FALSE, nullptr, POLL_CLASS_MAIN, 2000); }
};

#endif // VMDB_TEST_RAW_PEER_H
