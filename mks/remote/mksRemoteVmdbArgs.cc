/*
 * The "-@" argument string of the remote console: fields key=value separated by ";".
 */
#include "mksRemoteVmdb.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "log.h"

namespace {

/* The value of key (e.g. "vm=") in the string, or false when absent or 64 long. */
bool
Field(const std::string &s, const char *key, std::string *out)
{
   size_t klen = strlen(key);
   // Keys are compared only at the start of a field, so text inside a value cannot match. The
   // first match wins. After the last field, at passes s.size() and the loop ends.
   for (size_t at = 0; at <= s.size();) {
      size_t end = s.find(';', at);
      if (end == std::string::npos) {
         end = s.size();
      }
      if (s.compare(at, klen, key) == 0) {
         std::string v = s.substr(at + klen, end - at - klen);
         // 63 characters plus the terminator just fill the vm array.
         if (v.size() >= 64) {
            return false;
         }
         *out = v;
         return true;
      }
      at = end + 1;
   }
   return false;
}

bool
WholeNumber(const std::string &v, int64 *out)
{
   // strtoll reads an empty string as 0 without an error, so a bare "vmdbPipeHandle=" would
   // otherwise mean descriptor 0.
   if (v.empty()) {
      return false;
   }
   char *end = nullptr;
   errno = 0;
   // Base 0 takes the notation from the prefix: "0x1f" is 31 and "010" is 8.
   long long n = strtoll(v.c_str(), &end, 0);
   if (errno != 0 || *end != '\0') {
      return false;
   }
   *out = n;
   return true;
}

}  // namespace

Bool
MrVmdb_ParseArgString(const char *args, MrVmdbArgs *out)
{
   std::string s = args != nullptr ? args : "", v;
   memset(out, 0, sizeof *out);
   out->memMapHandle = -1;
   out->memMapSize = 0;
   out->pipeHandle = -1;
   if (!Field(s, "vm=", &v)) {
      Log("MrVmdbParseVmdbArgs: Could not parse the vmIndex name\n");
      return FALSE;
   }
   snprintf(out->vm, sizeof out->vm, "%s", v.c_str());
   if (!Field(s, "gui=", &v)) {
      Log("MrVmdbParseVmdbArgs: Could not parse the gui value\n");
      return FALSE;
   }
   // Any value other than "true", in either case, counts as FALSE; only a missing field fails.
   out->gui = strcasecmp(v.c_str(), "true") == 0;
   struct {
      const char *key;
      int64 *value;
   } nums[] = {{"vmdbMemMapHandle=", &out->memMapHandle},
               {"vmdbMemMapSize=", &out->memMapSize},
               {"vmdbPipeHandle=", &out->pipeHandle}};
   for (auto &n : nums) {
      // An absent or overlong number keeps its default; only one that was found but is malformed
      // fails the parse.
      if (Field(s, n.key, &v) && !WholeNumber(v, n.value)) {
         Warning("mksvmdb: Invalid value for %s%s\n", n.key, v.c_str());
         return FALSE;
      }
   }
   return TRUE;
}

