// Shared by the management-server client tests: the library loaded once, and a fixture
// with a running peer (plain HTTP, or TLS with its certificate pinned) and an open
// session on it.
#ifndef QUVSC_TEST_UTIL_H
#define QUVSC_TEST_UTIL_H

#include <gtest/gtest.h>

#include <string>

#include "mgmtPeer.h"
#include "quvsclib.h"

namespace quvsctest {

// The JSON text the peer logs for a call: the method and the items of its array.
inline std::string
Call(const std::string &method, const std::string &params)
{
   return "{\"method\": \"QuvSC." + method + "\", \"params\": [" + params + "]}";
}

inline std::string
Q(const std::string &s)
{
   return "\"" + s + "\"";
}

class PeerTest : public testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_TRUE(QuvSC_Init(nullptr));
      std::string cert, key, fp;
      if (Tls()) {
         cert = dir.File("quv.crt");
         key = dir.File("quv.key");
         ASSERT_TRUE(mgmtpeer::MakeCert(cert, key, "IP:127.0.0.1"));
         fp = mgmtpeer::Sha1(cert);
         ASSERT_EQ(20u, fp.size());
      }
      peer = std::make_unique<mgmtpeer::Peer>(dir.Path(), cert, key, Seed());
      ASSERT_GT(peer->Port(), 0) << "the peer did not start";
      ASSERT_EQ(0, SessionCreate(Tls() ? cert.c_str() : nullptr,
                                 Tls() ? (const uint8 *)fp.data() : nullptr, (int)fp.size(),
                                 nullptr, nullptr, nullptr, "127.0.0.1", peer->Port(), Tls(),
                                 &session));
      int version = QUVSC_PROTOCOL_VERSION;
      ASSERT_EQ(0, QuvSC_SessionOpen(session, &version));
      sid = QuvSC_GetSessionId(session);
      peer->ClearCalls();
   }
   void TearDown() override
   {
      QuvSC_SessionFree(session);
      peer.reset();
   }
   virtual std::string Seed() { return ""; }
   // HTTPS with the peer's certificate pinned, or plain HTTP.
   virtual bool Tls() { return false; }

   // The one call logged since the last clear.
   std::string OnlyCall()
   {
      auto calls = peer->Calls();
      EXPECT_EQ(1u, calls.size());
      peer->ClearCalls();
      return calls.empty() ? "" : calls[0];
   }

   mgmtpeer::TempDir dir;
   std::unique_ptr<mgmtpeer::Peer> peer;
   QuvSCSession *session = nullptr;
   std::string sid;
};

} // namespace quvsctest

#endif
