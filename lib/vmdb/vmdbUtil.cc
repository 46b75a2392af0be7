/*
 * Path operations of the VM database. Every result is built in a local buffer first, so
 * that outputs may alias inputs, and checked against the 253-character limit.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <charconv>
#include <string_view>

#include "vmdbUtil.h"

namespace {

// Negative, so callers that test for err < 0 and those that test for nonzero both see a failure.
// Vmdb_DuplicateTree hands it on as its own result.
const int kBadPath = -16;

bool
EndsWithSlash(std::string_view s)
{
   return !s.empty() && s.back() == '/';
}

/* Copies s (plus a final "/" when missing and wanted) into out; false when too long. */
bool
Emit(std::string_view s, bool slash, char *out)
{
   // The result holds at most 253 characters, which leaves room for the NUL in a VMDB_PATH_SIZE
   // buffer. An empty s with slash set becomes "/". When the result is too long, out is left
   // untouched.
   size_t len = s.size() + (slash && !EndsWithSlash(s) ? 1 : 0);
   if (len > VMDB_MAX_PATH_LEN) {
      return false;
   }
   if (!s.empty()) {
      // s may lie inside out itself, as when GetParentPath works in place, so the ranges can
      // overlap.
      memmove(out, s.data(), s.size());
   }
   if (len > s.size()) {
      out[s.size()] = '/';
   }
   out[len] = '\0';
   return true;
}

/* Length of the parent of s (which may or may not end in "/"), keeping its "/". */
bool
ParentLen(std::string_view s, size_t *len)
{
   // "/a/b/" loses its final "/", the last remaining one is at 2, and the length 3 gives "/a/".
   // The root is empty after this step and so has no parent, nor has a lone relative component
   // such as "a/".
   if (EndsWithSlash(s)) {
      s.remove_suffix(1);
   }
   if (s.empty()) {
      return false;
   }
   size_t slash = s.rfind('/');
   if (slash == std::string_view::npos) {
      return false;
   }
   *len = slash + 1;
   return true;
}

/* Splits s into its components (a final "/" ignored). */
template <class F>
void
ForComponents(std::string_view s, F f)
{
   // The callback returns false to stop early. The root yields no component, while a doubled "/"
   // yields an empty one, so callbacks must cope with an empty view.
   size_t i = 0;
   if (!s.empty() && s[0] == '/') {
      i = 1;
   }
   while (i < s.size()) {
      size_t j = s.find('/', i);
      if (j == std::string_view::npos) {
         j = s.size();
      }
      if (!f(s.substr(i, j - i))) {
         return;
      }
      i = j + 1;
   }
}

std::string_view
LastComponent(std::string_view s)
{
   // The returned view points into s rather than to a copy, and SplitPath computes the parent's
   // length from that pointer. The root gives an empty view, which callers take as having no leaf.
   if (EndsWithSlash(s)) {
      s.remove_suffix(1);
   }
   // memrchr scans a word at a time; paths run to tens of bytes and are asked of per op.
   const char *slash = (const char *)memrchr(s.data(), '/', s.size());
   return slash == NULL ? s : s.substr((size_t)(slash - s.data()) + 1);
}

int
MakeRelative(const char *path, const char *base, char *out, bool keepLeaf)
{
   if (path == NULL) {
      return kBadPath;
   }
   // A path that is already relative, or one without a base, is passed through as it stands, with
   // no final "/" added.
   if (path[0] != '/' || base == NULL) {
      return Emit(path, false, out) ? 0 : kBadPath;
   }
   std::string_view p(path), b(base);
   // With base "/a/", the path "/a/b/c" leaves "b/c" and becomes "b/c/". The path must be strictly
   // longer than the base, so equal paths go on to the walk, where keepLeaf is handled.
   if (b.size() >= 1 && b[0] == '/' && EndsWithSlash(b) && p.size() > b.size() &&
       p.compare(0, b.size(), b) == 0) {
      /*
       * Below the base, the usual case: the components of a base that ends in "/" match
       * exactly when its bytes do, so the rest of the path is the answer, as the walk
       * below would find it.
       */
      std::string_view rest = p.substr(b.size());
      bool addSlash = !EndsWithSlash(rest);
      if (rest.size() + (addSlash ? 1 : 0) > VMDB_MAX_PATH_LEN) {
         return kBadPath;
      }
      char buf[VMDB_PATH_SIZE];
      memcpy(buf, rest.data(), rest.size());
      size_t len = rest.size();
      if (addSlash) {
         buf[len++] = '/';
      }
      return Emit(std::string_view(buf, len), false, out) ? 0 : kBadPath;
   }
   /* Walk the common leading components (each with its "/"). */
   size_t pi = 1, bi = b.empty() || b[0] != '/' ? 0 : 1;
   for (;;) {
      // A last component without its "/" moves the position to one past the string's size, hence
      // >= rather than ==.
      if (pi >= p.size() || bi >= b.size()) {
         break;
      }
      size_t pe = p.find('/', pi), be = b.find('/', bi);
      if (pe == std::string_view::npos) {
         pe = p.size();
      }
      if (be == std::string_view::npos) {
         be = b.size();
      }
      // Whole components are compared, so "/ab/" and "/a/" have nothing in common although their
      // first bytes agree.
      if (p.substr(pi, pe - pi) != b.substr(bi, be - bi)) {
         break;
      }
      pi = pe + 1;
      bi = be + 1;
   }
   // "/a/b/" against itself gives "../b/" instead of an empty string. Both positions are past the
   // end whether or not either path had its final "/".
   if (keepLeaf && pi >= p.size() && bi >= b.size()) {
      /* Equal paths: name the last component through its parent. */
      std::string_view leaf = LastComponent(p);
      if (leaf.empty()) {
         return kBadPath;
      }
      char buf[VMDB_PATH_SIZE + 8];
      int n = snprintf(buf, sizeof buf, "../%.*s/", (int)leaf.size(), leaf.data());
      // snprintf returns the length it needed even if it had to cut the text, so this range test
      // also rejects a leaf that did not fit.
      return n > 0 && n <= VMDB_MAX_PATH_LEN && Emit(buf, false, out) ? 0 : kBadPath;
   }
   char buf[VMDB_PATH_SIZE];
   size_t len = 0;
   int ups = 0;
   // Each base component left after the common part costs one "../". For path "/a/b/c/" and base
   // "/a/d/e/", "d/e/" remains, so the result is "../../b/c/". The size test matters because
   // substr throws when its start lies beyond the end.
   ForComponents(bi < b.size() ? b.substr(bi) : std::string_view(),
                 [&](std::string_view) { ups++; return true; });
   for (int i = 0; i < ups; i++) {
      if (len + 3 > VMDB_MAX_PATH_LEN) {
         return kBadPath;
      }
      memcpy(buf + len, "../", 3);
      len += 3;
   }
   // Equal paths leave nothing here and, without keepLeaf, produce an empty string, which
   // ResolvePath turns back into the base.
   std::string_view rest = pi < p.size() ? p.substr(pi) : std::string_view();
   bool addSlash = !rest.empty() && !EndsWithSlash(rest);
   if (len + rest.size() + (addSlash ? 1 : 0) > VMDB_MAX_PATH_LEN) {
      return kBadPath;
   }
   if (!rest.empty()) {
      memcpy(buf + len, rest.data(), rest.size());
   }
   len += rest.size();
   /* A relative path names a node like its absolute form did. */
   if (addSlash) {
      buf[len++] = '/';
   }
   buf[len] = '\0';
   return Emit(std::string_view(buf, len), false, out) ? 0 : kBadPath;
}

} // namespace

// An empty or NULL rel yields the base with its final "/", which is how Vmdb_DuplicateTree
// normalizes its arguments. An absolute rel ignores the base. Otherwise "/a/b/" with "../c" climbs
// to "/a/" and gives "/a/c/". Only leading ".." components are resolved; later ones are copied as
// ordinary text.
extern "C" int
VmdbUtil_ResolvePath(const char *base, const char *rel, char *out)
{
   char buf[VMDB_PATH_SIZE];
   if (rel == NULL || rel[0] == '\0') {
      if (base == NULL) {
         return kBadPath;
      }
      return Emit(base, true, out) ? 0 : kBadPath;
   }
   if (rel[0] == '/' || base == NULL) {
      return Emit(rel, true, out) ? 0 : kBadPath;
   }
   std::string_view b(base), r(rel);
   size_t blen = b.size();
   // The byte after ".." must be "/" or the end, so a name such as "..x" is not taken for a climb.
   // Climbing above the root fails.
   while (r.size() >= 2 && r[0] == '.' && r[1] == '.' && (r.size() == 2 || r[2] == '/')) {
      if (!ParentLen(b.substr(0, blen), &blen)) {
         return kBadPath;
      }
      r.remove_prefix(r.size() == 2 ? 2 : 3);
   }
   b = b.substr(0, blen);
   size_t len = b.size();
   if (len > VMDB_MAX_PATH_LEN) {
      return kBadPath;
   }
   if (len > 0) {
      memcpy(buf, b.data(), len);
   }
   if (!r.empty()) {
      // len is at most 253 here, so the separator still fits buf; the test below then rejects the
      // total. An empty base also gets a "/", so "a" becomes "/a/".
      if (len == 0 || buf[len - 1] != '/') {
         buf[len++] = '/';
      }
      if (len + r.size() > VMDB_MAX_PATH_LEN) {
         return kBadPath;
      }
      memcpy(buf + len, r.data(), r.size());
      len += r.size();
   }
   return Emit(std::string_view(buf, len), true, out) ? 0 : kBadPath;
}

// The result may be rel or scratch, so it stays valid only as long as both do, and callers must
// use the returned pointer instead of reading scratch.
extern "C" const char *
VmdbUtil_ResolvePathPtr(const char *base, const char *rel, char *scratch)
{
   if (rel != NULL && rel[0] == '/') {
      size_t len = strlen(rel);
      // An absolute path that is too long falls through to ResolvePath, which rejects it.
      if (rel[len - 1] == '/' && len <= VMDB_MAX_PATH_LEN) {
         return rel;
      }
   }
   return VmdbUtil_ResolvePath(base, rel, scratch) == 0 ? scratch : NULL;
}

// The root fails, and Advance relies on that to stop climbing.
extern "C" int
VmdbUtil_GetParentPath(const char *path, char *out)
{
   size_t len;
   if (path == NULL || !ParentLen(path, &len)) {
      return kBadPath;
   }
   return Emit(std::string_view(path, len), false, out) ? 0 : kBadPath;
}

extern "C" int
VmdbUtil_GetLeafName(const char *path, char *out)
{
   if (path == NULL) {
      return kBadPath;
   }
   std::string_view leaf = LastComponent(path);
   if (leaf.empty()) {
      return kBadPath;
   }
   return Emit(leaf, false, out) ? 0 : kBadPath;
}

extern "C" Bool
VmdbUtil_SplitPath(const char *path, char *parent, char *leaf)
{
   if (path == NULL) {
      return FALSE;
   }
   std::string_view s(path);
   std::string_view l = LastComponent(s);
   if (l.empty()) {
      return FALSE;
   }
   // The leaf is a view into path, so its offset is the parent's length: 3 for "/a/b/", giving
   // "/a/" and "b". A lone component has an empty parent.
   size_t parentLen = (size_t)(l.data() - path);
   char leafBuf[VMDB_PATH_SIZE];
   memcpy(leafBuf, l.data(), l.size());
   leafBuf[l.size()] = '\0';
   if (parent != NULL && !Emit(s.substr(0, parentLen), false, parent)) {
      return FALSE;
   }
   if (leaf != NULL) {
      // Taken from the saved copy, because writing parent may already have overwritten path.
      strcpy(leaf, leafBuf);
   }
   return TRUE;
}

extern "C" int
VmdbUtil_GeneralizePath(const char *path, char *out)
{
   if (path == NULL) {
      return kBadPath;
   }
   size_t len = strlen(path);
   if (len > VMDB_MAX_PATH_LEN) {
      return kBadPath;
   }
   /* The result is never longer than the input, so in-place writing is safe. */
   size_t i = 0, o = 0;
   while (i < len) {
      // Any "#" starts a cut, not just one that begins a component. "/a/#12/b/" becomes "/a/#/b/".
      const char *hash = (const char *)memchr(path + i, '#', len - i);
      size_t run = hash != NULL ? (size_t)(hash - (path + i)) : len - i;
      if (out + o != path + i) {
         memmove(out + o, path + i, run);
      }
      o += run;
      i += run;
      if (hash == NULL) {
         break;
      }
      out[o++] = '#';
      i++;
      // The second "#" is kept so that an ordered array's element still maps to "##"; the loop
      // below drops the index together with any connection tag.
      if (i < len && path[i] == '#') {
         out[o++] = '#';
         i++;
      }
      while (i < len && path[i] != '/') {
         i++;
      }
   }
   out[o] = '\0';
   return 0;
}

extern "C" int
VmdbUtil_MakeRelativePath(const char *path, const char *base, char *out)
{
   return MakeRelative(path, base, out, false);
}

extern "C" const char *
VmdbUtil_MakeRelativeKeepLeaf(const char *path, const char *base, char *out)
{
   // A relative path is returned itself and out is not written. NULL goes on to MakeRelative,
   // which fails.
   if (path != NULL && path[0] != '/') {
      return path;
   }
   return MakeRelative(path, base, out, true) == 0 ? out : NULL;
}

// Finds where base lies relative to y and applies the same step from x, with x and y both resolved
// against base. For base "/d/#1/", x "../../s/" and y "..", these are "/s/" and "/d/", the
// relative part is "#1/" and the result "/s/#1/". NextArraySibling uses this to map an element of
// a derived array to its source.
extern "C" const char *
VmdbUtil_RebasePath(const char *x, const char *y, const char *base, char *out)
{
   char rx[VMDB_PATH_SIZE], ry[VMDB_PATH_SIZE], rel[VMDB_PATH_SIZE];
   if (VmdbUtil_ResolvePath(base, x, rx) != 0 || VmdbUtil_ResolvePath(base, y, ry) != 0 ||
       VmdbUtil_MakeRelativePath(base, ry, rel) != 0 ||
       VmdbUtil_ResolvePath(rx, rel, out) != 0) {
      return NULL;
   }
   return out;
}

// Succeeds once the pattern is used up, even if the path goes on: "/a/#/" matches "/a/#12/b/" with
// *consumedAll false. *consumedAll is written only on a match. A pattern component with an index,
// such as "#3", is compared literally.
extern "C" Bool
VmdbUtil_MatchPattern(const char *path, const char *pattern, Bool *consumedAll)
{
   size_t i = 0, j = 0;
   if (path == NULL || pattern == NULL) {
      return FALSE;
   }
   while (pattern[i] != '\0') {
      if (pattern[i] != path[j]) {
         return FALSE;
      }
      bool hash = pattern[i] == '#';
      i++;
      j++;
      if (hash && pattern[i] == '#' && path[j] == '#') {
         i++;
         j++;
      }
      if (hash && (pattern[i] == '/' || pattern[i] == '\0')) {
         /* A placeholder matches an element: skip the element's index. */
         while (path[j] != '\0' && path[j] != '/') {
            j++;
         }
      }
   }
   if (consumedAll != NULL) {
      *consumedAll = path[j] == '\0';
   }
   return TRUE;
}

// Copies from inst the part that schema describes, keeping the real indexes: "/a/#3/b/" with
// "/a/#/" gives "/a/#3/". A mismatch, an inst that ends first or an overlong result returns -6,
// and out is then unchanged.
extern "C" int
VmdbUtil_GetInstancePrefix(const char *inst, const char *schema, char *out)
{
   char buf[VMDB_PATH_SIZE];
   size_t i = 0, j = 0, o = 0;
   if (inst == NULL || schema == NULL) {
      return -6;
   }
   while (schema[j] != '\0') {
      // Only a "#" at the start of a component stands for an array element; elsewhere it must
      // match byte for byte.
      bool atComponent = i == 0 || inst[i - 1] == '/';
      if (atComponent && inst[i] == '#') {
         if (schema[j] != '#') {
            return -6;
         }
         while (schema[j] == '#') {
            j++;
         }
         while (inst[i] != '\0' && inst[i] != '/') {
            if (o >= VMDB_MAX_PATH_LEN) {
               return -6;
            }
            buf[o++] = inst[i++];
         }
         continue;
      }
      if (inst[i] != schema[j] || o >= VMDB_MAX_PATH_LEN) {
         return -6;
      }
      buf[o++] = inst[i++];
      j++;
   }
   buf[o] = '\0';
   memcpy(out, buf, o + 1);
   return 0;
}

extern "C" Bool
VmdbUtil_IsPathPrefix(const char *prefix, const char *path)
{
   if (prefix == NULL || path == NULL) {
      return FALSE;
   }
   size_t n = strlen(prefix);
   if (strncmp(prefix, path, n) == 0) {
      return TRUE;
   }
   // A prefix with its final "/" also covers the node written without one, so "/a/" is a prefix of
   // "/a". Without that "/" the test is purely bytewise, and "/a" is a prefix of "/ab" too.
   return n > 0 && prefix[n - 1] == '/' && strlen(path) == n - 1 &&
          strncmp(prefix, path, n - 1) == 0;
}

extern "C" Bool
VmdbUtil_IsSamePath(const char *a, const char *b)
{
   if (a == NULL || b == NULL) {
      // Two NULLs are the same path; NULL and a string are not.
      return a == b;
   }
   std::string_view x(a), y(b);
   if (EndsWithSlash(x)) {
      x.remove_suffix(1);
   }
   if (EndsWithSlash(y)) {
      y.remove_suffix(1);
   }
   return x == y;
}

extern "C" Bool
VmdbUtil_EndsWith(const char *suffix, const char *text)
{
   if (suffix == NULL || text == NULL) {
      return FALSE;
   }
   size_t s = strlen(suffix), t = strlen(text);
   return s <= t && memcmp(text + t - s, suffix, s) == 0;
}

extern "C" Bool
VmdbUtil_IsArrayLeaf(const char *path)
{
   return path != NULL && VmdbUtil_IsArrayLeafLen(path, strlen(path));
}

extern "C" Bool
VmdbUtil_IsArrayLeafLen(const char *path, size_t len)
{
   // True for placeholders and elements of both array kinds. EndTransaction uses this to put
   // element unsets in their own group.
   return LastComponent(std::string_view(path, len)).substr(0, 1) == "#";
}

extern "C" Bool
VmdbUtil_IsOrderedArrayLeaf(const char *path)
{
   return path != NULL && LastComponent(path).substr(0, 2) == "##";
}

extern "C" Bool
VmdbUtil_IsConcretePath(const char *path)
{
   bool concrete = true;
   if (path != NULL) {
      ForComponents(path, [&](std::string_view c) {
         // Returning the flag ends the walk at the first bare placeholder, so a later component
         // cannot set it back to true. "#3" counts as concrete.
         concrete = c != "#" && c != "##";
         return concrete;
      });
   }
   return concrete;
}

extern "C" Bool
VmdbUtil_HasNoArrayLevel(const char *path)
{
   bool none = true;
   if (path != NULL) {
      ForComponents(path, [&](std::string_view c) {
         // Unlike IsConcretePath, this rejects elements such as "#3" as well as placeholders.
         none = c.empty() || c[0] != '#';
         return none;
      });
   }
   return none;
}

extern "C" const char *
VmdbUtil_GetOrderedIndex(const char *path)
{
   if (path == NULL) {
      return NULL;
   }
   // Returns a pointer into path, not a separate string: "/a/##2_5/b/" gives "2_5/b/". The p ==
   // path test comes first so that p[-1] is never read before the string.
   for (const char *p = strstr(path, "##"); p != NULL; p = strstr(p + 1, "##")) {
      if (p == path || p[-1] == '/') {
         return p + 2;
      }
   }
   return NULL;
}

extern "C" char *
VmdbUtil_SubtreeEndKey(const char *nodePath, char *out)
{
   size_t len = strlen(nodePath);
   size_t n = len < VMDB_PATH_SIZE ? len : VMDB_PATH_SIZE - 1;
   memmove(out, nodePath, n);   // out may be nodePath itself
   if (n > 0 && out[n - 1] == '/') {
      // "0" directly follows "/" in ASCII, so "/a/b0" sorts after everything under "/a/b/". For a
      // placeholder, "/a/#/" gives "/a/#0", which is not above the element "/a/#0/", so
      // NextElement's lower bound starts at the first element.
      out[n - 1] = '0';
   } else {
      // The key grows by one here, which is why callers size their buffers VMDB_PATH_SIZE + 1.
      out[n++] = '0';
   }
   out[n] = '\0';
   return out;
}

extern "C" Bool
VmdbUtil_ValuesEqual(const char *a, const char *b)
{
   return VmdbUtilSameValue(a, b);
}

// The caller owns the copy and releases it with MemPool_Free. As NULL can mean either no input or
// no memory, callers with an optional string must check the input too, as EndTransaction does for
// values.
extern "C" char *
VmdbUtil_PoolStrdup(MemPool *pool, const char *s)
{
   if (s == NULL) {
      return NULL;
   }
   size_t len = strlen(s) + 1;
   char *copy = (char *)MemPool_Alloc(pool, len);
   if (copy != NULL) {
      memcpy(copy, s, len);
   }
   return copy;
}

extern "C" void
VmdbUtil_FormatIndex(char *buf, size_t size, uint64 value)
{
   if (size == 0) {
      return;
   }
   // A 64-bit value needs at most 16 hexadecimal digits. to_chars writes them in lower case
   // without a NUL, so 31 becomes "1f".
   char digits[17];
   char *end = std::to_chars(digits, digits + sizeof digits, value, 16).ptr;
   size_t len = std::min((size_t)(end - digits), size - 1);   // cut as a short buffer did
   memcpy(buf, digits, len);
   buf[len] = '\0';
}

extern "C" uint64
VmdbUtil_ParseIndex(const char *text)
{
   if (text == NULL) {
      return 0;
   }
   /* The conversion behind "%llx": spaces, a sign and a "0x" are taken, no digit is 0. */
   char *end;
   unsigned long long v = strtoull(text, &end, 16);
   // Parsing stops at the first character that is not a digit, so "2_5/b/" from GetOrderedIndex
   // gives 2. A result of 0 may mean index 0 or no number at all.
   return end != text ? v : 0;
}
