// VM database paths come from peers over connections: every path operation must stay
// within its 254-byte buffers and keep its own invariants on any input. The input is
// split at the first NUL into a base and a second path.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vmdbUtil.h"

/* Absolute, final "/", non-empty components without "." or ".." ones. */
static bool
Clean(const std::string &p)
{
   if (p.size() < 1 || p[0] != '/' || p.back() != '/' || p.size() > VMDB_MAX_PATH_LEN) {
      return false;
   }
   size_t i = 1;
   while (i < p.size()) {
      size_t j = p.find('/', i);
      std::string c = p.substr(i, j - i);
      if (c.empty() || c == "." || c == "..") {
         return false;
      }
      i = j + 1;
   }
   return true;
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   std::string in((const char *)data, size);
   size_t nul = in.find('\0');
   std::string base = in.substr(0, nul);
   std::string rel = nul == std::string::npos ? "" : in.substr(nul + 1);
   rel = rel.substr(0, rel.find('\0'));

   char out[VMDB_PATH_SIZE], back[VMDB_PATH_SIZE], gen[VMDB_PATH_SIZE];
   if (VmdbUtil_ResolvePath(base.c_str(), rel.c_str(), out) == 0) {
      if (strlen(out) > VMDB_MAX_PATH_LEN || out[strlen(out) - 1] != '/') {
         abort();
      }
      // A clean absolute result made relative to a clean absolute base leads back.
      if (Clean(out) && Clean(base) &&
          VmdbUtil_MakeRelativePath(out, base.c_str(), gen) == 0 &&
          VmdbUtil_ResolvePath(base.c_str(), gen, back) == 0 && strcmp(back, out) != 0) {
         abort();
      }
      if (VmdbUtil_GeneralizePath(out, gen) != 0 || strlen(gen) > strlen(out)) {
         abort();
      }
   }
   char parent[VMDB_PATH_SIZE], leaf[VMDB_PATH_SIZE], end[VMDB_PATH_SIZE + 1];
   if (base.size() <= VMDB_MAX_PATH_LEN) {
      VmdbUtil_SplitPath(base.c_str(), parent, leaf);
      VmdbUtil_GetParentPath(base.c_str(), parent);
      VmdbUtil_GetLeafName(base.c_str(), leaf);
      VmdbUtil_SubtreeEndKey(base.c_str(), end);
      VmdbUtil_MakeRelativeKeepLeaf(base.c_str(), rel.c_str(), out);
      VmdbUtil_RebasePath(rel.c_str(), "", base.c_str(), out);
   }
   Bool all;
   VmdbUtil_MatchPattern(base.c_str(), rel.c_str(), &all);
   VmdbUtil_GetInstancePrefix(base.c_str(), rel.c_str(), out);
   VmdbUtil_IsPathPrefix(base.c_str(), rel.c_str());
   VmdbUtil_IsConcretePath(base.c_str());
   VmdbUtil_HasNoArrayLevel(base.c_str());
   VmdbUtil_GetOrderedIndex(base.c_str());
   VmdbUtil_ParseIndex(base.c_str());
   return 0;
}
