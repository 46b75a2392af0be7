// The embedding channel's commands: each input line decoded with the wire form and handed
// to the embedding control, whose operations check what reaches them: a window id above
// 0, a full-screen flag only from "1" or "0", argument lists of the operation's own size.
#include <cstdlib>
#include <string_view>

#include "cuiIpcEmbedded.h"
#include "fuzzQuiet.h"

namespace {

class Embedded : public cui::IPCEmbedded {
public:
   void ConnectVM(const utf::string &, const utf::string &, const utf::string &,
                  const utf::string &, const utf::string &, int windowId) override
   {
      Check(windowId);
   }
   void ConnectVM(const utf::string &, const utf::string &, const utf::string &,
                  int windowId) override
   {
      Check(windowId);
   }
   void DisconnectVM() override {}
   void Shutdown() override {}
   void SetFullscreen(bool) override {}
   void AttachRemoteDevice(const utf::string &, const utf::string &,
                           const utf::string &) override {}
   void DetachRemoteDevice(const utf::string &) override {}

private:
   static void Check(int windowId)
   {
      if (windowId <= 0) {
         abort();
      }
   }
};

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   FuzzQuietLog();
   Embedded e;
   std::string_view in(reinterpret_cast<const char *>(data), size);
   while (!in.empty()) {
      size_t nl = in.find('\n');
      std::string_view line = in.substr(0, nl);
      in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
      cui::ipc::wire::Message m;
      if (cui::ipc::wire::Decode(line, &m) != cui::ipc::wire::DecodeError::None) {
         e.HandleFailure();
         continue;
      }
      cui::ipc::Strings args(m.args.begin(), m.args.end());
      e.ExecuteCommand(m.word, args);
   }
   return 0;
}
