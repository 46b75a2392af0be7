/*
 * Copying configuration dictionaries into VM-database subtrees and back.
 *
 * Writing a file updates the dictionary loaded from it: the entries that the subtree
 * stands for are replaced, lines below an excluded prefix go whatever they hold (an
 * excluded entry is one kept out of the file, such as a password), every other line
 * (names the schema does not know) stays as it was, and an encrypted file keeps its keys. The file lock is taken
 * before the file is read, so that no writer slips in between the read and the write.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "vmdbvmcfg.h"
#include "vmdbArray.h"
#include "vmdbDb.h"
#include "dictionaryInt.h"
#include "dictll.h"
#include "dictllInt.h"
#include "fileLock.h"
#include "growBuf.h"
#include "log.h"
#include "mempoolList.h"
#include "msg.h"
#include "sha1.h"
#include "unicodeTypes.h"
#include "vm_assert.h"

namespace {

/* Restores a context's current path when it goes. */
class SavedPath {
public:
   explicit SavedPath(VmdbCtx *ctx) : ctx_(ctx) { Vmdb_GetCurrentPath(ctx, saved_); }
   ~SavedPath() { Vmdb_SetCurrentPath(ctx_, saved_); }

private:
   VmdbCtx *ctx_;
   char saved_[VMDB_PATH_SIZE];
};

struct NodeInfo {
   int32 type = 0;
   bool arrayBelow = false;   // its first declared child is the plain "#"
   const VmdbSchemaRec *rec = nullptr;   // the node itself, for the set at the name's end
};

/*
 * What LookUp found, by the declared path it reached: declared nodes never change, and
 * a file names the same few declared paths over and over (every element of an array).
 */
struct CachedInfo {
   VmdbError err;
   NodeInfo info;
};
/* Found by a view of a name's bytes as well, so that a look-up copies nothing. */
struct NameHash {
   using is_transparent = void;
   size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};
typedef std::unordered_map<std::string, CachedInfo, NameHash, std::equal_to<>> LookUpCache;

VmdbError LookUpDeclared(VmdbCtx *ctx, const char *abs, NodeInfo *info);

/*
 * Where the lookups of a read are kept: by declared absolute path, or, when no cross
 * reference lies near the root (a path below it then resolves to the root followed by its
 * own text), by the declared path relative to the root, which spares resolving each one.
 */
struct LookUps {
   LookUpCache byPath;
   bool byRelative = false;
   size_t rootLen = 0;
};

/* The node at path (relative to the current path), and what lies below it. */
VmdbError
LookUp(VmdbCtx *ctx, const std::string &path, NodeInfo *info, LookUps *cache, bool plain)
{
   char gen[VMDB_PATH_SIZE];
   char abs[VMDB_PATH_SIZE];
   bool relative = cache != NULL && cache->byRelative && plain &&
                   cache->rootLen + path.size() + 1 <= VMDB_MAX_PATH_LEN &&
                   VmdbUtil_GeneralizePath(path.c_str(), gen) == 0;
   if (!relative) {
      VmdbError err = Vmdb_GetAbsPath(ctx, path.c_str(), abs);
      if (err != 0) {
         return err;
      }
      if (cache == NULL || VmdbUtil_GeneralizePath(abs, gen) != 0) {
         return LookUpDeclared(ctx, abs, info);
      }
   }
   auto found = cache->byPath.find(gen);
   if (found == cache->byPath.end()) {
      CachedInfo c;
      c.err = relative ? Vmdb_GetAbsPath(ctx, path.c_str(), abs) : 0;
      if (c.err == 0) {
         c.err = LookUpDeclared(ctx, abs, &c.info);
      }
      found = cache->byPath.emplace(gen, c).first;
   }
   *info = found->second.info;
   return found->second.err;
}

/*
 * LookUp of a prefix relative to the root, by the generalised form of it the caller
 * keeps as it goes (generalising is done per component: a "#" mark never spans a "/").
 */
VmdbError
LookUpRelative(VmdbCtx *ctx, const char *path, std::string_view gen, NodeInfo *info,
               LookUps *cache)
{
   auto found = cache->byPath.find(gen);
   if (found == cache->byPath.end()) {
      char abs[VMDB_PATH_SIZE];
      CachedInfo c;
      c.err = Vmdb_GetAbsPath(ctx, path, abs);
      if (c.err == 0) {
         c.err = LookUpDeclared(ctx, abs, &c.info);
      }
      found = cache->byPath.emplace(std::string(gen), c).first;
   }
   *info = found->second.info;
   return found->second.err;
}

VmdbError
LookUpDeclared(VmdbCtx *ctx, const char *abs, NodeInfo *info)
{
   VmdbError err;
   VmdbSchemaNode node;
   err = VmdbDb_GetSchemaNode(Vmdb_GetDb(ctx), abs, &node);
   if (err != 0) {
      return err;
   }
   info->type = node.type;
   VmdbDb_ClearSchemaNodeCopy(Vmdb_GetDb(ctx), &node);
   info->rec = VmdbDb_FindSchemaRec(Vmdb_GetDb(ctx), abs);
   char child[VMDB_PATH_SIZE];
   info->arrayBelow = false;
   if (Vmdb_GetFirstChild(ctx, abs, child) == 0) {
      size_t len = strlen(child);
      if (len > 0 && child[len - 1] == '/') {
         child[--len] = '\0';
      }
      const char *leaf = strrchr(child, '/');
      leaf = leaf != NULL ? leaf + 1 : child;
      info->arrayBelow = strcmp(leaf, "#") == 0;
   }
   return 0;
}

struct ReadState {
   VmdbCtx *ctx;
   bool rootIsArrayLeaf;
   bool rootIsOneof;
   bool apply;             // set values (read) or only resolve (write-back)
   VmdbError result;
   std::string resolved;   // the last path the walk reached (kept when not applying)
   int32 resolvedType;
   LookUps cache;
   /*
    * The steps of the last name walked, for the next name to start where they share
    * their leading components (a file names the elements of an array one after another,
    * each name beginning as the last did). Only steps that looked up and set nothing but
    * the schema's facts are kept: a step that selected a branch is walked again.
    */
   struct Step {
      size_t nameEnd;   // the name's bytes the step consumed
      size_t plen, glen;
      bool isArray, prevOneof;
      NodeInfo info;
   };
   std::string lastName = {};
   std::vector<Step> steps = {};
   bool lastWhole = false;   // the last name was walked to its end, a step kept per level
   /*
    * Past the shared components, the next may still generalise as the last name's did at
    * the same depth (another element of the same array): its declared node is then the
    * one found there. Each level's generalised path ends at glen in gen.
    */
   struct GenStep {
      size_t glen;
      NodeInfo info;
   };
   std::vector<GenStep> genSteps = {};
   /*
    * When the last name was walked whole and the next may differ from it in one element's
    * index alone (WalkOtherElement's case), that element's step; 0 when none. The next
    * name is tried against it first, before it is measured against the last any further.
    */
   size_t elemK = 0;
   bool absHoldsP = false;   // abs is the root, p and a "/": the last set went the direct way
   char p[VMDB_PATH_SIZE + 1] = "";
   char gen[VMDB_PATH_SIZE + 1] = "";
   /* The root as the current path holds it (rootLen bytes), followed by a name's path. */
   char abs[VMDB_PATH_SIZE + 1] = "";
   /*
    * A read in a transaction of its own keeps its sets back while each is one that the
    * database can make at once with the subtree's unset (VmdbCtxReplaceSubtree). The
    * first that is not makes the unset and the kept sets, in their order, and the read
    * goes on as they come. A kept set's path lies in keptText (the value is the
    * dictionary's own text, which the read does not change); both lists are the
    * database's, in its pool.
    */
   struct Kept {
      size_t abs, absLen;
      const VmdbSchemaRec *node;
      const char *value;
   };
   bool keeping = false;
   MemPoolList<Kept> *kept = nullptr;
   MemPoolList<char> *keptText = nullptr;
   std::string unsetRoot = {};
   bool lastKept = false;   // the last entry's set was kept: its result is the kept one's
};

/* The subtree's unset and the kept sets, made now as they would have come; the last's result. */
VmdbError
StopKeeping(ReadState *rs)
{
   if (!rs->keeping) {
      return 0;
   }
   rs->keeping = false;
   Vmdb_Unset(rs->ctx, rs->unsetRoot.c_str());
   VmdbError last = 0;
   const char *text = rs->keptText->data();
   size_t rootLen = rs->cache.rootLen;
   char p[VMDB_PATH_SIZE];
   for (const ReadState::Kept &k : *rs->kept) {
      /* The path as the walk named it: the part after the root, without the final "/". */
      size_t plen = k.absLen - rootLen - 1;
      memcpy(p, text + k.abs + rootLen, plen);
      p[plen] = '\0';
      last = VmdbCtxSetStringIfChangedAt(rs->ctx, p, text + k.abs, k.absLen, k.node, k.value);
   }
   rs->kept->Clear();
   rs->keptText->Clear();
   return last;
}

/* A set of the walk: kept back while the read keeps its sets, else made. */
VmdbError
SetAt(ReadState *rs, const char *p, const char *abs, size_t absLen, const VmdbSchemaRec *node,
      const char *value)
{
   if (rs->keeping) {
      VmdbSubtreeValue v = {abs, absLen, node, value};
      char *at;
      /* Both callers make abs the root, p and a "/": the replay takes p from there. */
      if (VmdbCtxSubtreeValueOk(rs->ctx, &v) &&
          (at = rs->keptText->Extend(absLen + 1)) != NULL &&
          rs->kept->Add({(size_t)(at - rs->keptText->data()), absLen, node, value})) {
         memcpy(at, abs, absLen + 1);
         rs->lastKept = true;
         return 0;
      }
      StopKeeping(rs);
   }
   return VmdbCtxSetStringIfChangedAt(rs->ctx, p, abs, absLen, node, value);
}

/* The length of the leading bytes name (nameLen long) shares with last. */
size_t
SharedPrefix(const char *name, size_t nameLen, const std::string &last)
{
   size_t n = std::min(nameLen, last.size());
   size_t i = 0;
   for (; i + 8 <= n; i += 8) {
      uint64_t a, b;
      memcpy(&a, name + i, 8);
      memcpy(&b, last.data() + i, 8);
      if (a != b) {
         break;
      }
   }
   while (i < n && name[i] == last[i]) {
      i++;
   }
   return i;
}

/* Whether the n bytes at a and b are the same (n is a few words at most). */
inline bool
SameBytes(const char *a, const char *b, size_t n)
{
   if (n < 8) {
      for (size_t i = 0; i < n; i++) {
         if (a[i] != b[i]) {
            return false;
         }
      }
      return true;
   }
   uint64_t x, y;
   for (size_t i = 0; i + 8 < n; i += 8) {
      memcpy(&x, a + i, 8);
      memcpy(&y, b + i, 8);
      if (x != y) {
         return false;
      }
   }
   memcpy(&x, a + n - 8, 8);   // the last word, over bytes already compared where it must
   memcpy(&y, b + n - 8, 8);
   return x == y;
}

/* Copies n bytes, n mostly an index of a few digits: no call for those. */
inline void
CopyFew(char *dst, const char *src, size_t n)
{
   if (n >= 8) {
      memcpy(dst, src, n);
   } else if (n >= 4) {
      uint32_t a, b;   // both read before either is written: dst and src may be one
      memcpy(&a, src, 4);
      memcpy(&b, src + n - 4, 4);
      memcpy(dst, &a, 4);
      memcpy(dst + n - 4, &b, 4);
   } else if (n >= 2) {
      uint16_t a, b;
      memcpy(&a, src, 2);
      memcpy(&b, src + n - 2, 2);
      memcpy(dst, &a, 2);
      memcpy(dst + n - 2, &b, 2);
   } else if (n == 1) {
      dst[0] = src[0];
   }
}

/*
 * The generalised form of one level of a path (its "/", an element's "#" and the
 * component, n bytes with no "/" after the first): a "#" ends the text, "##" stays two.
 */
size_t
GeneralizeLevel(const char *level, size_t n, char *out)
{
   const char *hash = (const char *)memchr(level, '#', n);
   size_t run = hash != NULL ? (size_t)(hash - level) : n;
   memcpy(out, level, run);
   size_t o = run;
   if (hash != NULL) {
      out[o++] = '#';
      if (run + 1 < n && level[run + 1] == '#') {
         out[o++] = '#';
      }
   }
   out[o] = '\0';
   return o;
}

/* The end of a walk that reached p (plen bytes) at the node info: applies the value. */
VmdbError
FinishWalk(ReadState *rs, bool plain, size_t plen, const NodeInfo &info, const char *value)
{
   const char *p = rs->p;
   if (!rs->apply) {
      rs->resolved.assign(p, plen);   // only the write-back asks where a name led
   }
   rs->resolvedType = info.type;
   rs->absHoldsP = false;
   if (info.type != VMDB_TYPE_NODE && rs->apply) {
      size_t rootLen = rs->cache.rootLen;
      /* Every level was a relative look-up: the path is the root and p, and info its node. */
      if (plain && rs->cache.byRelative && rootLen + plen + 1 <= VMDB_MAX_PATH_LEN &&
          info.rec != nullptr && rootLen > 0 && rs->abs[rootLen - 1] == '/') {
         memcpy(rs->abs + rootLen, p, plen);   // after the root, put there once
         rs->abs[rootLen + plen] = '/';
         rs->abs[rootLen + plen + 1] = '\0';
         rs->absHoldsP = true;
         return SetAt(rs, p, rs->abs, rootLen + plen + 1, info.rec, value);
      }
      StopKeeping(rs);
      return Vmdb_SetStringIfChanged(rs->ctx, p, value);
   }
   return 0;
}

/*
 * A file lists an array's elements one after another, each name the last one's but for
 * the element's index: when the last name was walked whole and this one differs from it
 * in the index after the restored step k - 1 alone, every level below is the last walk's
 * (the same declared nodes, as the index generalises away), only its path moves by the
 * index's change in length. False, with nothing changed, when that is not so.
 */
bool
WalkOtherElement(ReadState *rs, const char *name, size_t nameLen, size_t k, const char *value,
                 VmdbError *result)
{
   std::vector<ReadState::Step> &steps = rs->steps;
   if (!rs->lastWhole || k == 0 || k >= steps.size() || rs->genSteps.size() < steps.size()) {
      return false;
   }
   const ReadState::Step &head = steps[k - 1];
   const ReadState::Step &elem = steps[k];
   const std::string &last = rs->lastName;
   size_t start = head.nameEnd + 1;   // the index's first byte in both names
   if (!head.isArray || head.prevOneof || name[head.nameEnd] != '.' ||
       last[head.nameEnd] != '.' || elem.nameEnd <= start ||
       memchr(last.data() + start, '.', elem.nameEnd - start) != NULL) {
      return false;
   }
   size_t oldLen = elem.nameEnd - start;
   const char *index = name + start;
   size_t newLen = strcspn(index, ".");
   size_t rest = nameLen - start - newLen;   // the bytes after the index, in both names
   /* "#<i>" and "##<i>" generalise apart: the index must begin as the last one did. */
   if (newLen == 0 || (index[0] == '#') != (last[start] == '#') ||
       last.size() - elem.nameEnd != rest ||
       memcmp(index + newLen, last.data() + elem.nameEnd, rest) != 0) {
      return false;
   }
   size_t lastPlen = steps.back().plen;
   size_t plen = lastPlen - oldLen + newLen;
   if (plen > VMDB_MAX_PATH_LEN || rs->cache.rootLen + plen + 1 > VMDB_MAX_PATH_LEN) {
      return false;
   }
   char *p = rs->p;
   size_t at = elem.plen - oldLen;   // the index's first byte in p, after its "#"
   memmove(p + at + newLen, p + elem.plen, lastPlen - elem.plen + 1);
   memcpy(p + at, index, newLen);
   for (size_t j = k; j < steps.size(); j++) {
      steps[j].nameEnd = steps[j].nameEnd - oldLen + newLen;
      steps[j].plen = steps[j].plen - oldLen + newLen;
   }
   rs->lastName.assign(name, nameLen);
   rs->elemK = k;
   *result = FinishWalk(rs, true, plen, steps.back().info, value);
   return true;
}

/*
 * The element step a name next to the last one walked whole (steps and lastName) may take
 * WalkOtherElement's way at: the deepest one that way could start from. 0 when none.
 */
size_t
ElementStep(const ReadState *rs)
{
   const std::vector<ReadState::Step> &steps = rs->steps;
   const std::string &last = rs->lastName;
   if (!rs->lastWhole || steps.size() < 2 || rs->genSteps.size() < steps.size()) {
      return 0;
   }
   for (size_t k = steps.size() - 1; k > 0; k--) {
      const ReadState::Step &head = steps[k - 1];
      size_t start = head.nameEnd + 1;
      if (head.isArray && !head.prevOneof && last[head.nameEnd] == '.' &&
          steps[k].nameEnd > start &&
          memchr(last.data() + start, '.', steps[k].nameEnd - start) == NULL) {
         return k;
      }
   }
   return 0;
}

/*
 * WalkOtherElement for a name that begins and ends as the last one did, around the index
 * of the element step elemK: nothing of the name is measured but that index. A name that
 * passes here is one that WalkName's own search would have sent there with elemK, with
 * the same outcome; false, with nothing changed, for any other.
 */
bool
WalkNextElement(ReadState *rs, const char *name, size_t nameLen, const char *value,
                VmdbError *result)
{
   std::vector<ReadState::Step> &steps = rs->steps;
   size_t k = rs->elemK;
   const std::string &last = rs->lastName;
   size_t start = steps[k - 1].nameEnd + 1;   // the index's first byte in both names
   size_t oldEnd = steps[k].nameEnd;
   size_t rest = last.size() - oldEnd;   // the bytes after the index, in both names
   if (nameLen <= start + rest) {
      return false;
   }
   size_t newLen = nameLen - start - rest;
   const char *index = name + start;
   /* "#<i>" and "##<i>" generalise apart: the index must begin as the last one did. */
   if ((index[0] == '#') != (last[start] == '#') || !SameBytes(name, last.data(), start) ||
       !SameBytes(index + newLen, last.data() + oldEnd, rest)) {
      return false;
   }
   for (size_t i = 0; i < newLen; i++) {
      if (index[i] == '.' || index[i] == '/') {
         return false;   // more than one component, or not a plain name
      }
   }
   size_t oldLen = oldEnd - start;
   size_t lastPlen = steps.back().plen;
   size_t plen = lastPlen - oldLen + newLen;
   if (plen > VMDB_MAX_PATH_LEN || rs->cache.rootLen + plen + 1 > VMDB_MAX_PATH_LEN) {
      return false;
   }
   char *p = rs->p;
   size_t elemPlen = steps[k].plen;
   size_t at = elemPlen - oldLen;   // the index's first byte in p, after its "#"
   /* The last set's path beside the root, moved as p is: the same node, the same checks. */
   char *abs = rs->absHoldsP ? rs->abs + rs->cache.rootLen : NULL;
   if (newLen != oldLen) {
      memmove(p + at + newLen, p + elemPlen, lastPlen - elemPlen + 1);
      if (abs != NULL) {
         memmove(abs + at + newLen, abs + elemPlen, lastPlen - elemPlen + 2);
      }
      for (size_t j = k; j < steps.size(); j++) {
         steps[j].nameEnd = steps[j].nameEnd - oldLen + newLen;
         steps[j].plen = steps[j].plen - oldLen + newLen;
      }
      rs->lastName.assign(name, nameLen);
   } else {
      CopyFew(&rs->lastName[start], index, newLen);
   }
   CopyFew(p + at, index, newLen);
   const NodeInfo &info = steps.back().info;
   if (abs == NULL) {
      *result = FinishWalk(rs, true, plen, info, value);
      return true;
   }
   CopyFew(abs + at, index, newLen);
   rs->resolvedType = info.type;
   *result = SetAt(rs, p, rs->abs, rs->cache.rootLen + plen + 1, info.rec, value);
   return true;
}

/*
 * Walks one dictionary name down from the root; applies the value at its end. The path
 * and its generalised form grow a component at a time in buffers of their own: a name of
 * an array element's value is some ten components, each a look-up.
 */
VmdbError
WalkName(ReadState *rs, const char *name, size_t nameLen, const char *value)
{
   VmdbError result;
   if (rs->elemK != 0 && WalkNextElement(rs, name, nameLen, value, &result)) {
      return result;
   }
   rs->elemK = 0;
   rs->absHoldsP = false;   // p changes below
   VmdbCtx *ctx = rs->ctx;
   bool plain = memchr(name, '/', nameLen) == NULL;   // every component one level of the path
   char *p = rs->p, *gen = rs->gen;
   size_t plen = 0, glen = 0;
   size_t known = 0;   // how far the schema knows the name, even when it ends below
   auto done = [&](VmdbError err) {
      rs->resolved.assign(p, known);
      return err;
   };
   bool isArray = rs->rootIsArrayLeaf;
   bool prevOneof = rs->rootIsOneof;
   bool any = false;
   NodeInfo info;
   const char *c = name;
   /* Relative lookups never pass a cross reference: the same components reach the same. */
   bool record = plain && rs->cache.byRelative;
   size_t k = 0;
   if (record) {
      size_t same = SharedPrefix(name, nameLen, rs->lastName);
      for (k = rs->steps.size(); k > 0; k--) {
         const ReadState::Step &st = rs->steps[k - 1];
         if (st.nameEnd <= same && (name[st.nameEnd] == '.' || name[st.nameEnd] == '\0')) {
            break;
         }
      }
      if (WalkOtherElement(rs, name, nameLen, k, value, &result)) {
         return result;
      }
      if (k > 0) {
         const ReadState::Step &st = rs->steps[k - 1];
         c = name + st.nameEnd;
         plen = known = st.plen;
         glen = st.glen;
         isArray = st.isArray;
         prevOneof = st.prevOneof;
         info = st.info;
         any = true;
      }
   }
   rs->steps.resize(k);
   if (record) {
      rs->lastName.assign(name, nameLen);
   } else {
      rs->lastName.clear();
   }
   rs->lastWhole = false;
   p[plen] = '\0';   // gen is read by its length: its bytes past glen are the last walk's
   size_t depth = k;        // levels walked, the restored ones counted
   bool genSame = record;   // gen so far is the last walk's at this depth
   if (!record) {
      rs->genSteps.clear();
   } else if (rs->genSteps.size() < k) {
      genSame = false;
   }
   for (; *c != '\0';) {
      const char *stop = strchr(c, '.');
      size_t clen = stop != NULL ? (size_t)(stop - c) : (size_t)(name + nameLen - c);
      const char *following = stop != NULL ? stop + 1 : c + clen;
      if (clen == 0) {
         c = following;   // empty components are no level of the path
         continue;
      }
      any = true;
      if (prevOneof && rs->apply) {
         record = false;   // a branch selected: the steps from here are walked again
         std::string choice(c, clen);
         StopKeeping(rs);
         /* At the root itself the relative path is empty: "." is no name of it. */
         VmdbError err = Vmdb_SetStringIfChanged(ctx, plen == 0 ? "" : p, choice.c_str());
         if (err < 0) {
            return done(err);
         }
      }
      size_t seg = plen;
      size_t add = (plen == 0 ? 0 : 1) + (isArray ? 1 : 0) + clen;
      if (plen + add > VMDB_MAX_PATH_LEN) {
         return done(VMDB_E_BAD_PATH);
      }
      if (plen != 0) {
         p[plen++] = '/';
      }
      if (isArray) {
         p[plen++] = '#';
      }
      memcpy(p + plen, c, clen);
      plen += clen;
      p[plen] = '\0';
      VmdbError err;
      bool kept = plain && rs->cache.byRelative &&
                  rs->cache.rootLen + plen + 1 <= VMDB_MAX_PATH_LEN;
      if (kept) {
         char level[VMDB_PATH_SIZE + 1];
         size_t llen = GeneralizeLevel(p + seg, plen - seg, level);
         bool same = genSame && depth < rs->genSteps.size() &&
                     rs->genSteps[depth].glen == glen + llen &&
                     memcmp(gen + glen, level, llen) == 0;
         memcpy(gen + glen, level, llen);
         glen += llen;
         if (same) {
            info = rs->genSteps[depth].info;   // the last walk's levels stay as they were
            err = 0;
         } else {
            genSame = false;
            err = LookUpRelative(ctx, p, std::string_view(gen, glen), &info, &rs->cache);
         }
      } else {
         genSame = false;
         StopKeeping(rs);   // a reference on the way is read through the transaction
         err = LookUp(ctx, std::string(p, plen), &info, &rs->cache, plain);
      }
      if (!genSame) {
         /* The levels from here on are this walk's (none where gen was not kept). */
         rs->genSteps.resize(std::min(rs->genSteps.size(), depth));
         if (err == 0 && kept) {
            rs->genSteps.push_back({glen, info});
         }
      }
      if (err != 0) {
         return done(err);
      }
      depth++;
      known = plen;
      isArray = info.arrayBelow;
      prevOneof = info.type == VMDB_TYPE_ONEOF;
      if (record) {
         rs->steps.push_back({(size_t)(c + clen - name), plen, glen, isArray, prevOneof, info});
      }
      c = following;
   }
   if (!any) {
      return VMDB_E_NOT_FOUND;   // the last walk's reach stays as it was
   }
   rs->lastWhole = record;
   rs->elemK = ElementStep(rs);
   return FinishWalk(rs, plain, plen, info, value);
}

void
ReadEntry(ReadState *rs, const char *name, size_t nameLen, const char *text)
{
   rs->lastKept = false;
   VmdbError err = WalkName(rs, name, nameLen, text);
   if (err == VMDB_E_NOT_FOUND) {
      Log("VmdbVmCfgUtilReadFileCb: No schema for \"%s\". Skipped.\n", name);
      err = 0;
   }
   rs->result = err;
}

void
ReadFileCb(const char *name, const char *text, int, void *data)
{
   ReadEntry((ReadState *)data, name, strlen(name), text);
}

VmdbError
PrepareRoot(VmdbCtx *ctx, const char *root, ReadState *rs)
{
   VmdbError err = Vmdb_SetCurrentPath(ctx, root);
   if (err != 0) {
      return err;
   }
   char abs[VMDB_PATH_SIZE];
   Vmdb_GetCurrentPath(ctx, abs);
   VmdbSchemaNode node;
   err = VmdbDb_GetSchemaNode(Vmdb_GetDb(ctx), abs, &node);
   if (err != 0) {
      return err;
   }
   rs->rootIsOneof = node.type == VMDB_TYPE_ONEOF;
   VmdbDb_ClearSchemaNodeCopy(Vmdb_GetDb(ctx), &node);
   rs->rootIsArrayLeaf = VmdbUtil_IsArrayLeaf(abs);
   rs->cache.byRelative = !Vmdb_XrefNear(ctx, abs);
   rs->cache.rootLen = strlen(abs);
   memcpy(rs->abs, abs, rs->cache.rootLen + 1);
   return 0;
}

bool
Skipped(const char *const *skipList, const char *generalRel)
{
   for (const char *const *s = skipList; s != NULL && *s != NULL; s++) {
      if (strncmp(generalRel, *s, strlen(*s)) == 0) {
         return true;
      }
   }
   return false;
}

/*
 * Whether a name of the file itself ("a.b.c") is excluded: an entry "a/b/c" matches the
 * name and every name below it, "a/b/" every name below "a.b". Names compare without
 * case, as the dictionary compares them. This holds also for names the schema has no
 * node for, which no path of the subtree ever reaches.
 */
bool
SkippedName(const char *const *skipList, const char *name)
{
   for (const char *const *s = skipList; s != NULL && *s != NULL; s++) {
      size_t n = strlen(*s);
      if (n == 0 || strchr(*s, '#') != NULL) {
         continue;   // array slots have no one form among a file's names
      }
      bool dir = (*s)[n - 1] == '/';
      size_t i = 0;
      for (; i < n; i++) {
         char want = (*s)[i] == '/' ? '.' : (*s)[i];
         char have = name[i];
         if (have == '\0' || (have >= 'A' && have <= 'Z' ? have + 32 : have) !=
                                 (want >= 'A' && want <= 'Z' ? want + 32 : want)) {
            break;
         }
      }
      if (i == n && (dir || name[n] == '\0' || name[n] == '.')) {
         return true;
      }
   }
   return false;
}

/*
 * The pairs a subtree writes, as a fresh dictionary would hold them: names are equal by
 * the dictionary's own rule (its hash and comparison, ASCII letters without case), and a
 * name set again keeps its first spelling and place and takes the new value.
 */
class Pairs {
public:
   void Set(std::string name, const char *value)
   {
      if ((pairs_.size() + 1) * 2 > slots_.size()) {
         Grow();
      }
      size_t mask = slots_.size() - 1;
      for (size_t i = DictIndex::Hash(name) & mask;; i = (i + 1) & mask) {
         if (slots_[i] == 0) {
            pairs_.emplace_back(std::move(name), value);
            slots_[i] = (uint32)pairs_.size();
            return;
         }
         std::pair<std::string, std::string> &p = pairs_[slots_[i] - 1];
         if (DictNameEqual(p.first, name)) {
            p.second = value;
            return;
         }
      }
   }
   const std::vector<std::pair<std::string, std::string>> &Get() const { return pairs_; }

private:
   void Grow()
   {
      std::vector<uint32> bigger(slots_.empty() ? 256 : slots_.size() * 2, 0);
      size_t mask = bigger.size() - 1;
      for (size_t k = 0; k < pairs_.size(); k++) {
         size_t i = DictIndex::Hash(pairs_[k].first) & mask;
         while (bigger[i] != 0) {
            i = (i + 1) & mask;
         }
         bigger[i] = (uint32)(k + 1);
      }
      slots_.swap(bigger);
   }

   std::vector<std::pair<std::string, std::string>> pairs_;
   std::vector<uint32> slots_;   // index + 1 of a pair, 0 for a free slot
};

/*
 * The digest of the text PairsText would make, written as the pairs come: each line
 * straight onto the end of the text, which is kept in pieces of a few pages, each hashed
 * as it fills (no piece is ever copied to grow), and where each line starts remembered. A
 * repeated name would take its first place in the text, so unless the walk saw that no
 * name can come twice, the names are checked afterwards (CheckRepeats); on a repeat the
 * writer gives up (GaveUp) and the caller makes the text from Pairs after all.
 */
class LineWriter {
public:
   LineWriter()
   {
      Sha1_Init(&sha_);
      AppendLine(".encoding", Unicode_EncodingEnumToName(STRING_ENCODING_UTF8));
   }
   LineWriter(const LineWriter &) = delete;
   LineWriter &operator=(const LineWriter &) = delete;

   /* name is NUL-terminated at name[len]. */
   void Add(const char *name, size_t len, const char *value)
   {
      if (gaveUp_ || !ok_) {
         return;
      }
      if (len == 0) {
         gaveUp_ = true;   // an empty name: a slot could not tell it from a free one
         return;
      }
      if (!AppendLine(std::string_view(name, len), value)) {
         return;
      }
      try {
         names_.push_back(Name{(uint32)(pieces_.size() - 1), lineStart_, (uint32)len});
      } catch (const std::bad_alloc &) {
         ok_ = false;
      }
   }
   /* Gives up if two names are equal by the dictionary's rule. */
   void CheckRepeats()
   {
      if (gaveUp_ || !ok_) {
         return;
      }
      std::vector<Slot> slots(256, Slot{0, NULL, 0});
      while (names_.size() * 2 > slots.size()) {
         slots.resize(slots.size() * 2, Slot{0, NULL, 0});
      }
      size_t mask = slots.size() - 1;
      for (const Name &name : names_) {
         const char *text = pieces_[name.piece].data() + name.off;
         std::string_view n(text, name.len);
         uint32 hash = DictIndex::Hash(n);
         for (size_t i = hash & mask;; i = (i + 1) & mask) {
            Slot &s = slots[i];
            if (s.len == 0) {
               s = Slot{hash, text, name.len};
               break;
            }
            if (s.hash == hash && DictNameEqual(std::string_view(s.text, s.len), n)) {
               gaveUp_ = true;
               return;
            }
         }
      }
   }
   bool GaveUp() const { return gaveUp_; }
   bool Ok() const { return ok_; }
   /* The digest of the whole text, once every line is in. */
   void Final(uint8 *digest)
   {
      if (!pieces_.empty()) {
         Sha1_Update(&sha_, pieces_.back().data(), pieces_.back().size());
      }
      Sha1_Final(digest, &sha_);
   }

private:
   static constexpr size_t kPiece = 16384;
   struct Name {
      uint32 piece;
      uint32 off;   // where its line starts in its piece: the name comes first there
      uint32 len;
   };
   struct Slot {
      uint32 hash;
      const char *text;
      uint32 len;   // 0: free (names are never empty)
   };
   /* The line as DictLL_MarshalLine makes it, without a string of its own. */
   bool AppendLine(std::string_view name, const char *value)
   {
      try {
         if (pieces_.empty() || pieces_.back().size() >= kPiece - 512) {
            if (!pieces_.empty()) {
               Sha1_Update(&sha_, pieces_.back().data(), pieces_.back().size());
            }
            pieces_.emplace_back();
            pieces_.back().reserve(kPiece);
         }
         std::string &piece = pieces_.back();
         lineStart_ = (uint32)piece.size();
         DictLLAppendNamedLine(name, value != NULL ? value : "", &piece);
         return true;
      } catch (const std::bad_alloc &) {
         ok_ = false;
         return false;
      }
   }

   Sha1Context sha_;
   std::vector<std::string> pieces_;   // a line never spans two
   uint32 lineStart_ = 0;
   bool ok_ = true;
   bool gaveUp_ = false;
   std::vector<Name> names_;
};

struct WriteState {
   Dictionary *dict;   // where the pairs go, or NULL for pairs (or lines)
   Pairs *pairs;
   const char *const *skipList;
   LineWriter *lines = NULL;
   bool distinct = false;   // the walk saw that no name comes twice
};

/* The position's relative path, or false when it is the root itself or not below it. */
VmdbError
RelativeOf(VmdbCtx *ctx, WriteState *ws, const char *path, char *rel)
{
   char gen[VMDB_PATH_SIZE];
   if (Vmdb_GetRelPath(ctx, path, rel) != 0) {
      return VMDB_E_BAD_PATH;
   }
   if (rel[0] == '\0' || strcmp(rel, "./") == 0 || strcmp(rel, ".") == 0) {
      return 1;
   }
   if (VmdbUtil_GeneralizePath(rel, gen) != 0) {
      return VMDB_E_BAD_PATH;
   }
   if (ws->skipList != NULL && Skipped(ws->skipList, gen)) {
      return 1;
   }
   return 0;
}

void AddName(WriteState *ws, const char *nameText, size_t nameLen, const char *value);

/* A position's pair: its relative path with "." for "/" and without array marks. */
void
AddPair(WriteState *ws, const char *rel, const char *value)
{
   char nameBuf[VMDB_PATH_SIZE];
   size_t nameLen = 0;
   for (const char *p = rel; *p != '\0'; p++) {
      if (*p != '#') {
         nameBuf[nameLen++] = *p == '/' ? '.' : *p;
      }
   }
   if (nameLen > 0 && nameBuf[nameLen - 1] == '.') {
      nameLen--;
   }
   nameBuf[nameLen] = '\0';
   AddName(ws, nameBuf, nameLen, value);
}

/* A position's pair by its name (NUL-terminated at name[nameLen]). */
void
AddName(WriteState *ws, const char *nameText, size_t nameLen, const char *value)
{
   if (ws->lines != NULL) {
      ws->lines->Add(nameText, nameLen, value);
      return;
   }
   std::string name(nameText, nameLen);
   if (ws->dict != NULL) {
      Dict_SetString(ws->dict, value, "%s", name.c_str());
   } else {
      ws->pairs->Set(std::move(name), value);
   }
}

VmdbError
WriteFileCb(VmdbCtx *ctx, const char *path, void *data)
{
   WriteState *ws = (WriteState *)data;
   char rel[VMDB_PATH_SIZE];
   VmdbError err = RelativeOf(ctx, ws, path, rel);
   if (err != 0) {
      return err < 0 ? err : 0;
   }
   int32 type;
   err = VmdbDb_GetSchemaType(Vmdb_GetDb(ctx), path, &type);
   if (err != 0) {
      return err;
   }
   if (type == VMDB_TYPE_NODE) {
      return 0;
   }
   char *value = NULL;
   err = Vmdb_GetAlloc(ctx, NULL, rel, &value);
   if (err < 0) {
      return err;
   }
   if (value != NULL) {
      AddPair(ws, rel, value);
      free(value);
   }
   return 0;
}

struct ValueState {
   VmdbCtx *ctx;
   WriteState *ws;
   const char *root;   // the walk's root (the current path), ending in "/"
   size_t rootLen;
};

/* WriteFileCb for a position whose type and value the walk found. */
VmdbError
WriteValueCb(void *data, const char *path, int32 type, const char *value)
{
   ValueState *vs = (ValueState *)data;
   if (type == VMDB_TYPE_NODE || value == NULL) {
      return 0;   // nothing to write: neither the root nor an excluded prefix matters
   }
   /*
    * The walk reaches positions below its root by their root's bytes followed by their
    * own: the relative path is the rest, as RelativeOf would find it.
    */
   if (vs->ws->skipList == NULL && strncmp(path, vs->root, vs->rootLen) == 0 &&
       path[vs->rootLen] != '\0') {
      AddPair(vs->ws, path + vs->rootLen, value);
      return 0;
   }
   char rel[VMDB_PATH_SIZE];
   VmdbError err = RelativeOf(vs->ctx, vs->ws, path, rel);
   if (err != 0) {
      return err < 0 ? err : 0;
   }
   AddPair(vs->ws, rel, value);
   return 0;
}

/*
 * WriteValueCb with the name the walk carries: below the root that is the name AddPair
 * makes of the relative path, so nothing is made again for each position.
 */
VmdbError
WriteNamedCb(void *data, const char *path, const char *name, size_t len, int32 type,
             const char *value)
{
   ValueState *vs = (ValueState *)data;
   if (type == VMDB_TYPE_NODE || value == NULL || path[vs->rootLen] == '\0') {
      return 0;   // nothing to write, or the root itself
   }
   if (vs->ws->lines != NULL) {
      vs->ws->lines->Add(name, len, value);
      return 0;
   }
   AddName(vs->ws, name, len, value);
   return 0;
}

/* The subtree's pairs in the order Vmdb_Enumerate meets them, into ws. */
VmdbError
EnumeratePairs(VmdbCtx *ctx, const char *root, WriteState *ws)
{
   if (root == NULL || root[0] == '\0') {
      return VMDB_E_INVALID_ARG;
   }
   SavedPath saved(ctx);
   VmdbError err = Vmdb_SetCurrentPath(ctx, root);
   if (err != 0) {
      return err;
   }
   char abs[VMDB_PATH_SIZE];
   Vmdb_GetCurrentPath(ctx, abs);
   /* One pass over the declared nodes where that reads the same; else the walk. */
   ValueState vs = {ctx, ws, abs, strlen(abs)};
   Bool distinct = FALSE;
   err = ws->skipList == NULL
            ? Vmdb_EnumerateNamedValuesDistinct(ctx, abs, WriteNamedCb, &vs, &distinct)
            : Vmdb_EnumerateValues(ctx, abs, WriteValueCb, &vs);
   ws->distinct = err == 0 && distinct;
   if (err != 1) {
      return err;
   }
   return Vmdb_Enumerate(ctx, abs, WriteFileCb, ws, FALSE);
}

/*
 * The text Dictionary_WriteToBuffer gives for a new dictionary holding pairs, when the
 * dictionary would write them in UTF-8: its encoding line, then each pair, both in the
 * line form of the dictionary's own writer. false when the default encoding is another
 * (a value may then have no form there): the caller builds the dictionary.
 */
bool
PairsText(const Pairs &pairs, char **buf, size_t *size)
{
   if (Unicode_ResolveEncoding(STRING_ENCODING_DEFAULT) != STRING_ENCODING_UTF8) {
      return false;
   }
   GrowBuf out;
   GrowBuf_Init(&out);
   bool ok = DictLL_MarshalLine(&out, ".encoding",
                                Unicode_EncodingEnumToName(STRING_ENCODING_UTF8));
   for (const auto &[name, value] : pairs.Get()) {
      ok = ok && DictLL_MarshalLine(&out, name.c_str(), value.c_str());
   }
   if (!ok) {
      GrowBuf_Destroy(&out);
      return false;
   }
   *size = GrowBuf_GetSize(&out);
   *buf = (char *)GrowBuf_Detach(&out);
   return true;
}

/* Names of the loaded dictionary that the subtree stands for (write-back replaces them). */
struct ForgetState {
   ReadState rs;
   const char *const *skipList;
   std::vector<std::string> names;
};

void
ForgetCb(const char *name, const char *text, int, void *data)
{
   ForgetState *fs = (ForgetState *)data;
   VmdbCtx *ctx = fs->rs.ctx;
   if (SkippedName(fs->skipList, name)) {
      fs->names.push_back(name);   // excluded by the file's own name
      return;
   }
   VmdbError walked = WalkName(&fs->rs, name, strlen(name), NULL);
   char gen[VMDB_PATH_SIZE];
   std::string rel = fs->rs.resolved + "/";
   if (!fs->rs.resolved.empty() && VmdbUtil_GeneralizePath(rel.c_str(), gen) == 0 &&
       Skipped(fs->skipList, gen)) {
      fs->names.push_back(name);   // excluded: never kept in the file, whatever its value
      return;
   }
   if (walked != 0 || fs->rs.resolvedType == VMDB_TYPE_NODE) {
      return;   // unknown to the schema: the line stays
   }
   /*
    * A value the subtree holds is written anew anyway. Only a line whose value the
    * schema would take, but whose path is now unset, was removed on purpose; a value the
    * schema refused never reached the subtree and stays in the file.
    */
   char abs[VMDB_PATH_SIZE];
   if (Vmdb_GetAbsPath(ctx, fs->rs.resolved.c_str(), abs) != 0 ||
       Vmdb_IsUnset(ctx, abs) != 1) {
      return;
   }
   char *cur = NULL;
   bool same = Vmdb_GetAlloc(ctx, NULL, abs, &cur) >= 0 &&
               VmdbUtil_ValuesEqual(cur, text);
   free(cur);
   if (same) {
      return;   // what the subtree reads there (its default): nothing to remove
   }
   VmdbSchemaNode node;
   if (VmdbDb_GetSchemaNode(Vmdb_GetDb(ctx), abs, &node) != 0) {
      return;
   }
   VmdbError valid = VmdbDbCheckDataType(Vmdb_GetDb(ctx), &node, abs, text);
   VmdbDb_ClearSchemaNodeCopy(Vmdb_GetDb(ctx), &node);
   if (valid != 0) {
      return;
   }
   fs->names.push_back(name);
}

} // namespace

namespace {

/* A read's own commit, when the read made it at once (done). */
struct OneCommit {
   bool done = false;
   VmdbError result = 0;
};

/*
 * The entries of dict read into root. once, when not NULL: the read is alone in a
 * transaction of its own, which it may commit itself.
 */
VmdbError
ReadDictEntries(VmdbCtx *ctx, Dictionary *dict, const char *root, Bool unsetFirst,
                OneCommit *once)
{
   SavedPath saved(ctx);
   ReadState rs = {ctx, false, false, true, 0, "", 0, {}};
   MemPool *pool = VmdbDb_GetPool(Vmdb_GetDb(ctx));
   MemPoolList<ReadState::Kept> kept(pool);
   MemPoolList<char> keptText(pool);
   rs.kept = &kept;
   rs.keptText = &keptText;
   VmdbError err = Vmdb_SetCurrentPath(ctx, root);
   if (err != 0) {
      return err;
   }
   if (unsetFirst) {
      char abs[VMDB_PATH_SIZE];
      Vmdb_GetCurrentPath(ctx, abs);
      rs.unsetRoot = abs;
      rs.keeping = true;
      if (once == NULL) {
         StopKeeping(&rs);
      }
   }
   err = PrepareRoot(ctx, root, &rs);
   if (err != 0 || !rs.cache.byRelative) {
      StopKeeping(&rs);
   }
   if (rs.keeping) {
      /* Room for every entry's set at once: grown by doubling, the lists were copied over. */
      size_t n = (size_t)std::max(Dictionary_GetNumEntries(dict), 0);
      kept.Reserve(n);
      keptText.Reserve(n * (rs.cache.rootLen + 64));
   }
   if (err != 0) {
      return err;
   }
   Dictionary_Iterate(dict, ReadFileCb, &rs, FALSE);
   if (rs.keeping) {
      MemPoolList<VmdbSubtreeValue> values(pool);
      VmdbError r = 1;
      if (values.Reserve(kept.size())) {
         const char *text = keptText.data();
         for (const ReadState::Kept &k : kept) {
            values.Add({text + k.abs, k.absLen, k.node, k.value});
         }
         r = VmdbCtxReplaceSubtree(ctx, rs.unsetRoot.c_str(), values.data(), values.size());
      }
      if (r != 1) {
         rs.keeping = false;
         once->done = true;
         once->result = r;
      } else {
         VmdbError last = StopKeeping(&rs);
         if (rs.lastKept) {
            rs.result = last;
         }
      }
   }
   return rs.result;
}

} // namespace

extern "C" VmdbError
VmdbVmCfgUtil_ReadDict(VmdbCtx *ctx, Dictionary *dict, const char *root, Bool unsetFirst)
{
   /*
    * Outside a transaction the whole read is one: a commit per entry made every line of
    * a large file a full commit (and its callbacks). Should the database refuse the
    * batch, the entries are read again one commit each, so that one refused entry costs
    * only itself, as it always did.
    */
   if (!Vmdb_NotInTransaction(ctx) || Vmdb_BeginTransaction(ctx) != 0) {
      return ReadDictEntries(ctx, dict, root, unsetFirst, NULL);
   }
   OneCommit once;
   VmdbError err = ReadDictEntries(ctx, dict, root, unsetFirst, &once);
   VmdbError commit = once.done ? once.result : Vmdb_EndTransaction(ctx, TRUE);
   if (commit < 0) {
      Log("VmdbVmCfgUtil_ReadDict: the read as one commit failed (%s); entry by entry.\n",
          Vmdb_GetErrorText(commit));
      return ReadDictEntries(ctx, dict, root, unsetFirst, NULL);
   }
   return err;
}

extern "C" VmdbError
VmdbVmCfgUtil_ReadFile(VmdbCtx *ctx, const char *root, const char *fileName,
                       KeyLocatorState *locator, KeySafeUserRing *ring, Bool unsetFirst)
{
   if (root == NULL || root[0] == '\0' || fileName == NULL || fileName[0] == '\0') {
      return VMDB_E_INVALID_ARG;
   }
   Dictionary *dict = Dictionary_Create();
   if (dict == NULL) {
      return VMDB_E_NO_MEMORY;
   }
   if (!Dictionary_Load(dict, fileName, DICT_LEVEL_FILE)) {
      Dictionary_Free(dict);
      return VMDB_E_FILE_NOT_FOUND;
   }
   Bool unlocked = Dictionary_Unlock(dict, locator, ring, DICT_LEVEL_FILE);
   (void)VmdbVmCfgUtil_ReadDict(ctx, dict, root, unsetFirst);
   Dictionary_Free(dict);
   return unlocked ? 0 : VMDB_E_NEED_KEY;
}

extern "C" VmdbError
VmdbVmCfgUtil_WriteDict(VmdbCtx *ctx, Dictionary *dict, const char *root,
                        const char *const *skipList)
{
   WriteState ws = {dict, NULL, skipList};
   return EnumeratePairs(ctx, root, &ws);
}

extern "C" VmdbError
VmdbVmCfgUtil_WriteFile(VmdbCtx *ctx, const char *root, const char *fileName,
                        Bool mustExist, KeyLocatorState *locator, KeySafeUserRing *ring,
                        Bool lock, const char *const *skipList)
{
   if (root == NULL || root[0] == '\0' || fileName == NULL) {
      return VMDB_E_INVALID_ARG;
   }
   Dictionary *dict = Dictionary_Create();
   if (dict == NULL) {
      return VMDB_E_NO_MEMORY;
   }
   FileLockToken *token = NULL;
   VmdbError err = 0;
   if (lock) {
      int lockErr = 0;
      token = FileLock_Lock(fileName, FALSE, 2500, &lockErr);
      if (token == NULL) {
         Msg_Append("@&!*@*@(msg.vmdbvmcfg.cantLock)Failed to obtain write lock on file %s: "
                    "%s\n", fileName, lockErr != 0 ? strerror(lockErr) : "Lock timed out");
         Dictionary_Free(dict);
         return VMDB_E_MESSAGE;
      }
   }
   if (!Dictionary_Load(dict, fileName, DICT_LEVEL_FILE)) {
      // Only a file that is not there starts empty: one that cannot be read is kept whole.
      struct stat st;
      bool absent = lstat(fileName, &st) != 0 && errno == ENOENT;
      if (mustExist || !absent) {
         Log("VmdbVmCfgUtil_WriteFile: Could not load dictionary file %s: %s\n", fileName,
             Msg_GetMessagesAndReset());
         err = absent ? VMDB_E_FILE_NOT_FOUND : VMDB_E_FAIL;
      } else {
         Dictionary_Free(dict);
         dict = Dictionary_Create();
         (void)Msg_GetMessagesAndReset();
      }
   }
   if (err == 0 && !Dictionary_Unlock(dict, locator, ring, DICT_LEVEL_FILE)) {
      err = VMDB_E_NEED_KEY;
   }
   if (err == 0) {
      /* Replace what the subtree stands for; keep every other line. */
      SavedPath saved(ctx);
      ForgetState fs = {{ctx, false, false, false, 0, "", 0, {}}, skipList, {}};
      err = PrepareRoot(ctx, root, &fs.rs);
      if (err == 0) {
         Dictionary_Iterate(dict, ForgetCb, &fs, FALSE);
         for (auto &n : fs.names) {
            Dictionary_Unset(dict, n.c_str());
         }
      }
   }
   if (err == 0) {
      err = VmdbVmCfgUtil_WriteDict(ctx, dict, root, skipList);
   }
   if (err == 0 && !Dictionary_Write(dict, fileName)) {
      Log("VmdbCfgUtil_WriteFile: Could not write to dictionary file %s: %s\n", fileName,
          Msg_GetMessagesAndReset());
      err = VMDB_E_FAIL;
   }
   if (token != NULL) {
      FileLock_Unlock(fileName, token);
   }
   Dictionary_Free(dict);
   return err;
}

extern "C" VmdbError
VmdbVmCfgUtil_ComputeHash(VmdbCtx *ctx, const char *root, const char *const *skipList,
                          uint8 **digest)
{
   if (digest == NULL) {
      return VMDB_E_INVALID_ARG;
   }
   /*
    * The digest is that of the text a dictionary of the subtree's pairs is written as.
    * That text is made from the pairs directly (a dictionary built only to be written
    * cost three times the hashing), unless the dictionary would write another encoding.
    */
   if (Unicode_ResolveEncoding(STRING_ENCODING_DEFAULT) == STRING_ENCODING_UTF8) {
      /* Most subtrees name each pair once: their text is written as the walk goes. */
      Pairs unused;
      LineWriter lines;
      WriteState ws = {NULL, &unused, skipList, &lines};
      VmdbError err = EnumeratePairs(ctx, root, &ws);
      if (err != 0) {
         return err;
      }
      if (!ws.distinct) {
         lines.CheckRepeats();
      }
      if (!lines.GaveUp() && lines.Ok()) {
         uint8 *out = (uint8 *)calloc(1, SHA1_HASH_LEN + 1);
         if (out == NULL) {
            Panic("Unrecoverable memory allocation failure at %s:%d\n",
                  "lib/vmdbvmcfg/vmdbvmcfgUtil", __LINE__);
         }
         lines.Final(out);
         *digest = out;
         return 0;
      }
   }
   Pairs pairs;
   WriteState ws = {NULL, &pairs, skipList};
   VmdbError err = EnumeratePairs(ctx, root, &ws);
   char *buf = NULL;
   size_t size = 0;
   if (err == 0 && !PairsText(pairs, &buf, &size)) {
      Dictionary *dict = Dictionary_Create();
      if (dict == NULL) {
         return VMDB_E_NO_MEMORY;
      }
      for (const auto &[name, value] : pairs.Get()) {
         Dict_SetString(dict, value.c_str(), "%s", name.c_str());
      }
      if (!Dictionary_WriteToBuffer(dict, FALSE, &buf, &size)) {
         err = VMDB_E_FAIL;
      }
      Dictionary_Free(dict);
      /* The buffer's size counts its NUL; the digest covers the text. */
      if (size > 0 && buf != NULL && buf[size - 1] == '\0') {
         size--;
      }
   }
   if (err == 0 && size > 0) {
      Sha1Context sha;
      uint8 *out = (uint8 *)calloc(1, SHA1_HASH_LEN + 1);
      if (out == NULL) {
         Panic("Unrecoverable memory allocation failure at %s:%d\n",
               "lib/vmdbvmcfg/vmdbvmcfgUtil", __LINE__);
      }
      Sha1_Init(&sha);
      Sha1_Update(&sha, buf, size);
      Sha1_Final(out, &sha);
      *digest = out;
   }
   free(buf);
   return err;
}

/* ---- Single values ---------------------------------------------------------------------- */

extern "C" VmdbError
Vmdb_SetStringIfChanged(VmdbCtx *ctx, const char *path, const char *value)
{
   return VmdbCtxSetStringIfChanged(ctx, path, value);
}

extern "C" VmdbError
Vmdb_SetBoolIfChanged(VmdbCtx *ctx, const char *path, Bool value)
{
   Bool cur;
   VmdbError err = Vmdb_GetBool(ctx, path, &cur);
   if (err < 0) {
      return err;
   }
   if (err == 0 && Vmdb_IsUnset(ctx, path) == 0 && !cur == !value) {
      return err;
   }
   return Vmdb_SetBool(ctx, path, value);
}

extern "C" VmdbError
Vmdb_SetIntIfChanged(VmdbCtx *ctx, const char *path, int32 value)
{
   int32 cur;
   VmdbError err = Vmdb_GetInt(ctx, path, &cur);
   if (err < 0) {
      return err;
   }
   if (err == 0 && Vmdb_IsUnset(ctx, path) == 0 && cur == value) {
      return err;
   }
   return Vmdb_SetInt(ctx, path, value);
}

extern "C" VmdbError
Vmdb_SetInt64IfChanged(VmdbCtx *ctx, const char *path, int64 value)
{
   int64 cur;
   VmdbError err = Vmdb_GetInt64(ctx, path, &cur);
   if (err < 0) {
      return err;
   }
   if (err == 0 && Vmdb_IsUnset(ctx, path) == 0 && cur == value) {
      return err;
   }
   return Vmdb_SetInt64(ctx, path, value);
}

namespace {

void
SetFlag(Bool *changed)
{
   if (changed != NULL) {
      *changed = TRUE;
   }
}

VmdbError
BoolTo(VmdbCtx *ctx, const char *path, VmdbCfgAccessor *acc, const char *name, Bool def,
       Bool *changed, bool b)
{
   Bool v;
   VmdbError err = Vmdb_GetBool(ctx, path, &v);
   if (err < 0) {
      return err;
   }
   Bool cur = (b ? acc->GetBoolB : acc->GetBool)(acc->data, def, name);
   if (!cur != !v) {
      (b ? acc->SetBoolB : acc->SetBool)(acc->data, v, name);
      SetFlag(changed);
   }
   return err;
}

} // namespace

extern "C" VmdbError
VmdbCfg_BoolToAccessor(VmdbCtx *ctx, const char *path, VmdbCfgAccessor *acc,
                       const char *name, Bool defaultValue, Bool *changed)
{
   return BoolTo(ctx, path, acc, name, defaultValue, changed, false);
}

extern "C" VmdbError
VmdbCfg_BoolBToAccessor(VmdbCtx *ctx, const char *path, VmdbCfgAccessor *acc,
                        const char *name, Bool defaultValue, Bool *changed)
{
   return BoolTo(ctx, path, acc, name, defaultValue, changed, true);
}

extern "C" VmdbError
VmdbCfg_IntToAccessor(VmdbCtx *ctx, const char *path, VmdbCfgAccessor *acc,
                      const char *name, int32 defaultValue, Bool *changed)
{
   int32 v;
   VmdbError err = Vmdb_GetInt(ctx, path, &v);
   if (err < 0) {
      return err;
   }
   if (acc->GetInt(acc->data, defaultValue, name) != v) {
      acc->SetInt(acc->data, v, name);
      SetFlag(changed);
   }
   return err;
}

extern "C" VmdbError
VmdbCfg_Int64ToAccessor(VmdbCtx *ctx, const char *path, VmdbCfgAccessor *acc,
                        const char *name, int64 defaultValue, Bool *changed)
{
   int64 v;
   VmdbError err = Vmdb_GetInt64(ctx, path, &v);
   if (err < 0) {
      return err;
   }
   if (acc->GetInt64(acc->data, defaultValue, name) != v) {
      acc->SetInt64(acc->data, v, name);
      SetFlag(changed);
   }
   return err;
}

namespace {

VmdbError
StringToAcc(VmdbCfgAccessor *acc, const char *name, const char *defaultValue,
            const char *v, Bool *changed)
{
   char *cur = acc->GetString(acc->data, defaultValue, name);
   if (!VmdbUtil_ValuesEqual(cur, v)) {
      acc->SetString(acc->data, v != NULL ? v : "", name);
      SetFlag(changed);
   }
   free(cur);
   return 0;
}

} // namespace

extern "C" VmdbError
VmdbCfg_StringToAccessor(VmdbCtx *ctx, const char *path, VmdbCfgAccessor *acc,
                         const char *name, const char *defaultValue, Bool *changed)
{
   char *v = NULL;
   VmdbError err = Vmdb_GetAlloc(ctx, NULL, path, &v);
   if (err < 0) {
      return err;
   }
   StringToAcc(acc, name, defaultValue, v, changed);
   free(v);
   return 0;
}

extern "C" VmdbError
VmdbCfg_MappedStringToAccessor(VmdbCtx *ctx, const char *path, VmdbCfgAccessor *acc,
                               const char *name, const char *defaultValue,
                               const char *const *pairs, Bool *changed)
{
   char *v = NULL;
   VmdbError err = Vmdb_GetAlloc(ctx, NULL, path, &v);
   if (err < 0) {
      return err;
   }
   if (v == NULL) {
      return VMDB_E_FAIL;
   }
   for (const char *const *p = pairs; p[0] != NULL && p[1] != NULL; p += 2) {
      if (strcmp(p[0], v) == 0) {
         free(v);
         return StringToAcc(acc, name, defaultValue, p[1], changed);
      }
   }
   free(v);
   return VMDB_E_NOT_FOUND;
}

extern "C" VmdbError
VmdbCfg_BoolFromAccessor(VmdbCtx *ctx, const char *path, VmdbCfgAccessor *acc,
                         const char *name, Bool defaultValue)
{
   return Vmdb_SetBoolIfChanged(ctx, path, acc->GetBool(acc->data, defaultValue, name));
}

extern "C" VmdbError
VmdbCfg_BoolBFromAccessor(VmdbCtx *ctx, const char *path, VmdbCfgAccessor *acc,
                          const char *name, Bool defaultValue)
{
   return Vmdb_SetBoolIfChanged(ctx, path, acc->GetBoolB(acc->data, defaultValue, name));
}

extern "C" VmdbError
VmdbCfg_IntFromAccessor(VmdbCtx *ctx, const char *path, VmdbCfgAccessor *acc,
                        const char *name, int32 defaultValue)
{
   return Vmdb_SetIntIfChanged(ctx, path, acc->GetInt(acc->data, defaultValue, name));
}

extern "C" VmdbError
VmdbCfg_Int64FromAccessor(VmdbCtx *ctx, const char *path, VmdbCfgAccessor *acc,
                          const char *name, int64 defaultValue)
{
   return Vmdb_SetInt64IfChanged(ctx, path, acc->GetInt64(acc->data, defaultValue, name));
}

extern "C" VmdbError
VmdbCfg_StringFromAccessor(VmdbCtx *ctx, const char *path, VmdbCfgAccessor *acc,
                           const char *name, const char *defaultValue)
{
   char *v = acc->GetString(acc->data, defaultValue, name);
   VmdbError err = Vmdb_SetStringIfChanged(ctx, path, v);
   if (err == VMDB_E_TYPE_MISMATCH && defaultValue != NULL) {
      Warning("Value `%s' for variable `%s' is not valid.\n", v != NULL ? v : "", name);
      err = Vmdb_SetStringIfChanged(ctx, path, defaultValue);
   }
   free(v);
   return err;
}

extern "C" VmdbError
VmdbCfg_MappedStringFromAccessor(VmdbCtx *ctx, const char *path, VmdbCfgAccessor *acc,
                                 const char *name, const char *defaultValue,
                                 const char *const *pairs)
{
   std::vector<const char *> allowed;
   for (const char *const *p = pairs; p[0] != NULL && p[1] != NULL; p += 2) {
      allowed.push_back(p[0]);
   }
   allowed.push_back(NULL);
   char *answer = acc->GetChoice(acc->data, defaultValue, allowed.data(), name);
   if (answer == NULL) {
      return 0;
   }
   VmdbError err = 0;
   for (const char *const *p = pairs; p[0] != NULL && p[1] != NULL; p += 2) {
      if (strcasecmp(p[0], answer) == 0) {
         err = Vmdb_SetStringIfChanged(ctx, path, p[1]);
         break;
      }
   }
   free(answer);
   return err;
}
