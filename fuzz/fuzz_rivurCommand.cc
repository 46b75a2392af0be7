// The daemon's command parser and the checks it makes before any lock or connect: the
// split of path and socket name, connect_argv tokens and their '%' unescaping, the
// ticket binding and the socket-name rules. Whatever the line, an accepted request names
// a socket that cannot leave the VM's socket directory, carries no NUL in what it hands
// on, and keeps to the ticket's VM.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "rivurCommand.h"

namespace {

void
Check(bool ok)
{
   if (!ok) {
      __builtin_trap();
   }
}

bool
NoNul(const std::string &s)
{
   return s.find('\0') == std::string::npos;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   // The first line is the ticket's VM path (empty: none), the second the command line.
   std::string text(reinterpret_cast<const char *>(data), size);
   size_t nl = text.find('\n');
   std::string ticket = nl == std::string::npos ? "" : text.substr(0, nl);
   std::string line = nl == std::string::npos ? text : text.substr(nl + 1);
   line = line.substr(0, strnlen(line.c_str(), RIVUR_COMMAND_LINE - 3));
   ticket = ticket.substr(0, strnlen(ticket.c_str(), RIVUR_TICKET_VM_SIZE - 1));

   RivurRequest req;
   RivurRefusal refusal;
   if (!ZorRivurParseCommand(line.c_str(), ticket.c_str(), &req, &refusal)) {
      Check(refusal.code == 500 || refusal.code == 501);
      Check(!refusal.reply.empty() && refusal.reply.size() < 4 * RIVUR_COMMAND_LINE);
      return 0;
   }
   switch (req.kind) {
   case RivurRequest::QUIT:
      return 0;
   case RivurRequest::CONNECT:
   case RivurRequest::START:
      Check(ticket.empty() || req.path == ticket);
      Check(NoNul(req.path));
      for (const std::string &a : req.extraArgs) {
         Check(NoNul(a));
      }
      break;
   case RivurRequest::GLOBAL:
   case RivurRequest::KELPA:
      Check(ticket.empty());
      break;
   default:
      Check(false);
   }
   Check(ZorRivurSocketNameValid(req.socket));
   Check(req.socket.size() <= RIVUR_SOCKET_NAME_MAX && req.socket[0] != '.');
   Check(req.socket.find('/') == std::string::npos && NoNul(req.socket));
   (void)ZorRivurSocketLookup(req.socket);
   (void)ZorRivurClientKind(req.socket);
   return 0;
}
