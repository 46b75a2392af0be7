// A raw publisher of /p/ (s = "hello") on a thread, for a subscriber whose commits the
// test answers by hand.
#ifndef VMDB_TEST_HELD_PUBLISHER_H
#define VMDB_TEST_HELD_PUBLISHER_H

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vmdbTestRawPeer.h"

const Strs kVersionOk = {"VERSION", "\n", "1", "2", "\n", "\n", "STATUS", "0", "\n", "\n"};
const Strs kPublishP = {"SCHEMA", "/p/", "\n",
                        "0", "0", "", "7", "0", "", "", "", "", "0", "\n",
                        "0", "0", "s", "7", "1", "", "", "", "", "0", "\n",
                        "\n",
                        "TUPLES", "/p/", "\n", "1", "0", "s", "1", "hello", "\n", "\n",
                        "PUBLISH", "\n", "\n"};

inline Strs
Status(int code)
{
   return {"STATUS", std::to_string(code), "\n", "\n"};
}

// A publisher that keeps what it is sent and answers a commit only when the test posts
// the answer, except a commit of the value "sync" (the test's synchronous ones), which
// it answers at once. It moves on the test's requests, never on a clock.
class HeldPublisher {
public:
   explicit HeldPublisher(int fd) : thread_([this, fd] { Run(fd); }) {}
   ~HeldPublisher()
   {
      stop_ = true;
      thread_.join();
   }
   void Post(const Strs &msg)
   {
      std::lock_guard<std::mutex> g(mu_);
      outbox_.push_back(msg);
   }
   // The messages after the handshake and the subscription, in order.
   std::vector<Strs> Got()
   {
      std::lock_guard<std::mutex> g(mu_);
      return got_;
   }
   // Returns once everything written to us before the call has been read.
   void Drain()
   {
      int want = ++drainWant_;
      for (int i = 0; i < 6000 && drained_.load() < want; i++) {
         usleep(10000);
      }
   }
private:
   void Run(int fd)
   {
      RawPeer end(fd);
      while (!stop_) {
         int want = drainWant_.load();
         {
            std::lock_guard<std::mutex> g(mu_);
            for (auto &m : outbox_) {
               end.Send(m);
            }
            outbox_.clear();
         }
         Strs m = end.Recv(10);
         if (m.empty()) {
            drained_ = want;
            if (end.Broken()) {
               return;
            }
            continue;
         }
         if (m[0] == "VERSION") {
            end.Send(kVersionOk);
         } else if (m[0] == "SUBSCRIBE") {
            end.Send(kPublishP);
         } else {
            {
               std::lock_guard<std::mutex> g(mu_);
               got_.push_back(m);
            }
            if (m[0] == "TUPLES" && std::find(m.begin(), m.end(), "sync") != m.end()) {
               end.Send(Status(0));
            }
         }
      }
   }

   std::atomic<bool> stop_{false};
   std::atomic<int> drainWant_{0};
   std::atomic<int> drained_{0};
   std::mutex mu_;
   std::deque<Strs> outbox_;
   std::vector<Strs> got_;
   std::thread thread_;
};

#endif // VMDB_TEST_HELD_PUBLISHER_H
