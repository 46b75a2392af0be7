// The embedding channel's commands as the embedding control receives them: each word with
// its argument counts, window ids that are no X window id, and a dropped command whose
// log line names neither its password nor its other arguments.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cuiIpcEmbedded.h"
#include "logCapture.h"

using cui::ipc::Strings;

namespace {

class Recording : public cui::IPCEmbedded {
public:
   std::vector<std::string> calls;

   void ConnectVM(const utf::string &host, const utf::string &user, const utf::string &,
                  const utf::string &dc, const utf::string &path, int windowId) override
   {
      calls.push_back("ConnectVM5 " + host + " " + user + " " + dc + " " + path + " " +
                      std::to_string(windowId));
   }
   void ConnectVM(const utf::string &host, const utf::string &, const utf::string &path,
                  int windowId) override
   {
      calls.push_back("ConnectVM3 " + host + " " + path + " " + std::to_string(windowId));
   }
   void DisconnectVM() override { calls.push_back("DisconnectVM"); }
   void Shutdown() override { calls.push_back("Shutdown"); }
   void SetFullscreen(bool on) override { calls.push_back(on ? "Fullscreen1" : "Fullscreen0"); }
   void AttachRemoteDevice(const utf::string &a, const utf::string &,
                           const utf::string &) override
   {
      calls.push_back("Attach " + a);
   }
   void DetachRemoteDevice(const utf::string &a) override { calls.push_back("Detach " + a); }
};

} // namespace

TEST(IPCEmbedded, WordsReachTheirOperations)
{
   struct Case {
      const char *word;
      Strings args;
      const char *call;   // "" for a dropped command
   } cases[] = {
      {"ConnectVM", {"h", "u", "pw", "dc", "/vm/a", "4194307"},
       "ConnectVM5 h u dc /vm/a 4194307"},
      {"ConnectVM", {"", "pw", "/vm/a", "12"}, "ConnectVM3  /vm/a 12"},
      {"ConnectVM", {"", "pw", "/vm/a", "0012"}, "ConnectVM3  /vm/a 12"},
      {"ConnectVM", {"", "pw", "/vm/a", "2147483647"}, "ConnectVM3  /vm/a 2147483647"},
      {"ConnectVM", {"", "pw", "/vm/a", "2147483648"}, ""},
      {"ConnectVM", {"", "pw", "/vm/a", "0"}, ""},
      {"ConnectVM", {"", "pw", "/vm/a", "-1"}, ""},
      {"ConnectVM", {"", "pw", "/vm/a", "12a"}, ""},
      {"ConnectVM", {"", "pw", "/vm/a", ""}, ""},
      {"ConnectVM", {"", "pw", "/vm/a"}, ""},
      {"ConnectVM", {"h", "u", "pw", "dc", "/vm/a", "7", "x"}, ""},
      {"DisconnectVM", {}, "DisconnectVM"},
      {"DisconnectVM", {"x"}, ""},
      {"Shutdown", {}, "Shutdown"},
      {"SetFullscreen", {"1"}, "Fullscreen1"},
      {"SetFullscreen", {"0"}, "Fullscreen0"},
      {"SetFullscreen", {"true"}, ""},
      {"SetFullscreen", {}, ""},
      {"AttachRemoteDevice", {"a", "b", "c"}, "Attach a"},
      {"AttachRemoteDevice", {"a", "b"}, ""},
      {"DetachRemoteDevice", {"a"}, "Detach a"},
      {"connectvm", {"", "pw", "/vm/a", "12"}, ""},
   };
   for (const Case &each : cases) {
      Recording r;
      LogCapture logs;
      r.ExecuteCommand(each.word, each.args);
      if (each.call[0] == '\0') {
         EXPECT_TRUE(r.calls.empty()) << each.word << " " << each.args.size();
         EXPECT_EQ(logs.Count("is not a command; dropped."), 1) << each.word;
         EXPECT_EQ(logs.text().find("pw"), std::string::npos) << logs.text();
      } else {
         EXPECT_EQ(r.calls, std::vector<std::string>{each.call}) << each.word;
      }
   }
}

TEST(IPCEmbedded, TheChannelsFailureShutsDown)
{
   Recording r;
   r.HandleFailure();
   EXPECT_EQ(r.calls, std::vector<std::string>{"Shutdown"});
}
