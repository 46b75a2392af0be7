/*
 * The command parser: one line in, a request or a refusal out. Everything a client names
 * is checked here before any step touches a file or a socket: the configuration path is
 * split from the socket name, the ticket's binding is enforced, connect_argv tokens are
 * unescaped and refused when they would carry a NUL, and socket names keep to a small
 * alphabet so that no name can leave the VM's socket directory.
 */
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "escape.h"
#include "rivurCommand.h"
#include "strutil.h"

namespace {

const RivurSocketInfo kSockets[] = {
   { "mks", true, false, false },
   { "control", true, true, true },
   { "kyrn-vmdb", true, true, false },
   { "ze-zad", true, false, false },
   { "ze-zadssl", true, false, false },
   { "kelpa-vmdb", true, false, false },
   { "remoteDevice", true, false, false },
   { "servercontrol", false, false, true },
   { "zkauthd-control", false, false, false },
};

bool
HasPrefix(const char *line, const char *word)
{
   return strncasecmp(line, word, strlen(word)) == 0;
}

void
Refuse(RivurRefusal *r, int code, const std::string &reply, const std::string &badName = "")
{
   r->code = code;
   r->reply = reply;
   r->badName = badName;
}

std::string
Quoted(const char *fmt, const std::string &text)
{
   std::string out;
   const char *mark = strstr(fmt, "%s");
   out.append(fmt, (size_t)(mark - fmt));
   out.append(text);
   out.append(mark + 2);
   return out;
}

bool
CheckName(const std::string &name, const std::string &line, RivurRefusal *r)
{
   if (ZorRivurSocketNameValid(name)) {
      return true;
   }
   Refuse(r, 501, Quoted("Invalid arguments to '%s'", line), name.empty() ? " " : name);
   return false;
}

// The ticket binds the connection to one configuration path.
bool
CheckTicket(const char *ticketVM, const std::string &path, const std::string &quoted,
            RivurRefusal *r)
{
   if (ticketVM[0] != '\0' && path != ticketVM) {
      Refuse(r, 501, Quoted("Command '%s' not authorized for specified VM", quoted));
      return false;
   }
   return true;
}

// One connect_argv token unescaped; FALSE when it holds a NUL (it would cut the text).
bool
Unescape(const char *token, std::string *out)
{
   size_t len = 0;
   char *raw = static_cast<char *>(Escape_Undo('%', token, strlen(token), &len));
   if (raw == NULL) {
      return false;
   }
   bool ok = memchr(raw, '\0', len) == NULL;
   if (ok) {
      out->assign(raw, len);
   }
   free(raw);
   return ok;
}

} // namespace

bool
ZorRivurSocketNameValid(const std::string &name)
{
   if (name.empty() || name.size() > RIVUR_SOCKET_NAME_MAX || name[0] == '.') {
      return false;
   }
   for (unsigned char c : name) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.';
      if (!ok) {
         return false;
      }
   }
   return true;
}

const RivurSocketInfo *
ZorRivurSocketLookup(const std::string &name)
{
   std::string base = name.substr(0, name.find("-fd"));
   for (const RivurSocketInfo &row : kSockets) {
      if (base == row.name) {
         return &row;
      }
   }
   return NULL;
}

const char *
ZorRivurClientKind(const std::string &socket)
{
   const RivurSocketInfo *row = ZorRivurSocketLookup(socket);
   return row != NULL && row->scripting ? "scripting interface" : "remote console";
}

bool
ZorRivurParseCommand(const char *line, const char *ticketVM, RivurRequest *req,
                     RivurRefusal *r)
{
   *req = RivurRequest();
   req->line = line;
   const std::string whole = line;
   const std::string invalid = Quoted("Invalid arguments to '%s'", whole);

   if (HasPrefix(line, "global ")) {
      req->kind = RivurRequest::GLOBAL;
      std::string target = line + 7;
      if (target.empty()) {
         Refuse(r, 501, invalid);
         return false;
      }
      if (ticketVM[0] != '\0') {
         Refuse(r, 501, Quoted("Command '%s' not authorized for hostd contact", whole));
         return false;
      }
      if (target.compare(0, 6, "ze-zad") != 0) {
         Refuse(r, 501, Quoted("Global command %s to non-host agent targets not supported",
                               target));
         return false;
      }
      if (!CheckName(target, whole, r)) {
         return false;
      }
      req->socket = target;
      req->mayStart = true;
      return true;
   }
   if (HasPrefix(line, "connect_kelpa ")) {
      req->kind = RivurRequest::KELPA;
      std::string socket = line + 14;
      if (socket.empty()) {
         Refuse(r, 501, invalid);
         return false;
      }
      if (ticketVM[0] != '\0') {
         Refuse(r, 501, Quoted("Command '%s' not authorized for kelpa contact", whole));
         return false;
      }
      if (!CheckName(socket, whole, r)) {
         return false;
      }
      req->socket = socket;
      return true;
   }
   bool nostart = HasPrefix(line, "connect_nostart ");
   if (HasPrefix(line, "connect ") || nostart) {
      req->kind = RivurRequest::CONNECT;
      std::string rest = line + (nostart ? 16 : 8);
      size_t blank = rest.rfind(' ');
      if (blank == std::string::npos) {
         Refuse(r, 501, invalid);
         return false;
      }
      req->path = rest.substr(0, blank);
      req->socket = rest.substr(blank + 1);
      // The reply quotes the line cut before the socket name.
      std::string cut = whole.substr(0, whole.size() - req->socket.size() - 1);
      if (!CheckTicket(ticketVM, req->path, cut, r) || !CheckName(req->socket, whole, r)) {
         return false;
      }
      req->mayStart = !nostart;
      return true;
   }
   bool debugArgv = HasPrefix(line, "connect_debug_argv ");
   if (HasPrefix(line, "connect_argv ") || debugArgv) {
      req->kind = RivurRequest::CONNECT;
      req->hasArgv = true;
      req->debug = debugArgv;
      req->mayStart = true;
      std::vector<std::string> tokens;
      size_t index = 0;
      // The line is at most 1024 bytes: it has at most 512 tokens.
      for (int i = 0; i < RIVUR_COMMAND_LINE; i++) {
         char *token = StrUtil_GetNextToken(&index, line, " ");
         if (token == NULL) {
            break;
         }
         tokens.emplace_back(token);
         free(token);
      }
      if (tokens.size() < 3) {
         Refuse(r, 501, invalid);
         return false;
      }
      std::vector<std::string> plain;
      for (size_t i = 1; i < tokens.size(); i++) {
         std::string text;
         if (!Unescape(tokens[i].c_str(), &text)) {
            Refuse(r, 501, invalid);
            return false;
         }
         plain.push_back(text);
      }
      req->socket = plain.back();
      req->path = plain[plain.size() - 2];
      req->extraArgs.assign(plain.begin(), plain.end() - 2);
      if (!CheckTicket(ticketVM, req->path, whole, r) || !CheckName(req->socket, whole, r)) {
         return false;
      }
      return true;
   }
   bool startDebug = HasPrefix(line, "startdebug ");
   if (startDebug || HasPrefix(line, "start ")) {
      req->kind = RivurRequest::START;
      req->path = line + (startDebug ? 11 : 6);
      req->socket = "servercontrol";
      req->mayStart = true;
      req->debug = startDebug;
      req->handOff = false;
      return CheckTicket(ticketVM, req->path, whole, r);
   }
   if (HasPrefix(line, "quit")) {
      req->kind = RivurRequest::QUIT;
      return true;
   }
   req->kind = RivurRequest::UNKNOWN;
   Refuse(r, 500, Quoted("Unknown command '%s'", whole));
   return false;
}
