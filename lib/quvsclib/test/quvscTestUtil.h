// Shared by the management-server client tests: the library loaded once, and a fixture
// with a running peer (plain HTTP) and an open session on it.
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
      peer = std::make_unique<mgmtpeer::Peer>(dir.Path(), "", "", Seed());
      ASSERT_GT(peer->Port(), 0) << "the peer did not start";
      ASSERT_EQ(0, SessionCreate(nullptr, nullptr, 0, nullptr, nullptr, nullptr, "127.0.0.1",
                                 peer->Port(), FALSE, &session));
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
