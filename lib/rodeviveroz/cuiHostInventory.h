/*
 * The host agent's VM list as a server connection reads it: the agent answers "list"
 * with one "vm <id> <name> <state>" line per VM the login may open and a closing
 * "end <count>". The fields are percent-escaped (%XX); the id is what the daemon opens
 * the VM by, the name its display name, the state "poweredOn", "poweredOff" or
 * "suspended".
 *
 * The lines come from the network: every length is bounded, an escape must be two hex
 * digits, a decoded field holds no NUL and is valid UTF-8 (the name is shown as it is),
 * and the closing count must match the lines received. Plain C++, for its fuzz target.
 */
#ifndef RODEVIVEROZ_CUI_HOST_INVENTORY_H
#define RODEVIVEROZ_CUI_HOST_INVENTORY_H

#include <stddef.h>

#include <string>
#include <string_view>
#include <vector>

namespace cui {

struct HostVM {
   enum State { POWERED_ON, POWERED_OFF, SUSPENDED };
   std::string id;
   std::string name;
   State state = POWERED_OFF;
};

class HostInventoryReader {
public:
   static constexpr size_t kMaxLine = 16384;
   static constexpr size_t kMaxField = 4096;
   static constexpr size_t kMaxVMs = 10000;

   enum Result { MORE, DONE, BAD };
   // One line without its CRLF (a lone CR or LF is taken off too). DONE once "end"
   // closed a list whose count matched; BAD (with the reason) for anything else that
   // is not a well-formed line, and for every line after DONE or BAD.
   Result AddLine(std::string_view line);
   // Bytes as they arrive, split into lines; a line longer than kMaxLine is BAD.
   Result AddBytes(const char *data, size_t size);

   const std::vector<HostVM> &GetVMs() const { return vms_; }
   std::vector<HostVM> TakeVMs() { return std::move(vms_); }
   const std::string &GetError() const { return error_; }

   // A percent-escaped field decoded; false when an escape, NUL, length or UTF-8 is bad.
   static bool Decode(std::string_view field, std::string *out);

private:
   Result Fail(const std::string &why);

   std::vector<HostVM> vms_;
   std::string pending_;
   std::string error_;
   Result state_ = MORE;
};

} // namespace cui

#endif
