/*
 * Arrays, walking, waiting and command information on top of the context operations
 * (see vmdbArray.h). The element and sibling rules themselves live with the other
 * walking internals (vmdbWalk.cc); this file resolves paths, takes the lock, and keeps
 * it released around every call of a user function.
 */
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "log.h"
#include "vmdbArray.h"
#include "vmdbCbInt.h"
#include "vmdbCtxInt.h"
#include "vm_assert.h"

#undef ZV_SOURCE_FILE
#define ZV_SOURCE_FILE "lib/vmdb/vmdbArray"

namespace {

class DbLock {
public:
   explicit DbLock(VmdbDb *db) : db_(db) { VmdbDbLock(db_); }
   ~DbLock() { VmdbDbUnlock(db_); }

private:
   VmdbDb *db_;
};

/* path resolved against the current path and through cross references; lock held. */
VmdbError
Resolve(VmdbCtx *ctx, const char *path, char *abs)
{
   if (path == NULL || VmdbCtxResolve(ctx, path, abs) != 0) {
      return VMDB_E_BAD_PATH;
   }
   return VmdbCtxResolveXrefs(ctx, abs);
}

VmdbError
Relative(VmdbCtx *ctx, const char *abs, char *out)
{
   char rel[VMDB_PATH_SIZE];
   if (VmdbUtil_MakeRelativePath(abs, VmdbStr(ctx->db, ctx->state->curPath), rel) != 0) {
      return VMDB_E_BAD_PATH;
   }
   strcpy(out, rel);
   return 0;
}

bool
LeafIsArray(const char *abs)
{
   char leaf[VMDB_PATH_SIZE];
   return VmdbUtil_GetLeafName(abs, leaf) == 0 && leaf[0] == '#';
}

typedef VmdbError (*StepFn)(VmdbCtx *ctx, const char *path, char *out);

VmdbError
Step(VmdbCtx *ctx, const char *path, char *out, StepFn step)
{
   char abs[VMDB_PATH_SIZE], next[VMDB_PATH_SIZE];
   DbLock lock(ctx->db);
   VmdbError err = Resolve(ctx, path, abs);
   if (err == 0) {
      err = step(ctx, abs, next);
   }
   if (err == 0) {
      err = Relative(ctx, next, out);
   }
   return err;
}

/* ---- Enumeration ---------------------------------------------------------------------- */

struct Walk {
   VmdbCtx *ctx;
   VmdbEnumFn fn;
   void *data;
   bool postOrder;
};

/* Whether pos lies in a branch of a ONEOF parent that the parent's value does not select. */
bool
Unselected(VmdbCtx *ctx, const char *pos)
{
   char parent[VMDB_PATH_SIZE];
   VmdbSchemaRec *node;
   if (VmdbUtil_GetParentPath(pos, parent) != 0) {
      return false;
   }
   if (VmdbDb_FindSchemaNode(ctx->db, parent, &node) != 0) {
      NOT_IMPLEMENTED();   // the walk only produces declared paths
   }
   if (node->type != VMDB_TYPE_ONEOF) {
      return false;
   }
   char *value = NULL;
   if (VmdbCtxGet(ctx, NULL, parent, &value, -1) < 0) {
      value = NULL;
   }
   std::string selected = std::string(parent) + (value != NULL ? value : "") + "/";
   free(value);
   return selected != pos;
}

/* First element of a placeholder, or the declared sibling after it; 1 when neither. */
VmdbError
NextAfter(VmdbCtx *ctx, const char *pos, char *out)
{
   VmdbError err = VmdbCtxNextSibling(ctx, pos, out);
   if (err != VMDB_S_FALSE || !LeafIsArray(pos)) {
      return err;
   }
   /* The array's elements are done: its declared siblings follow. */
   char parent[VMDB_PATH_SIZE], leaf[VMDB_PATH_SIZE], ph[VMDB_PATH_SIZE];
   if (VmdbUtil_SplitPath(pos, parent, leaf) == FALSE ||
       VmdbUtil_ResolvePath(parent, leaf[1] == '#' ? "##" : "#", ph) != 0) {
      return VMDB_E_BAD_PATH;
   }
   return VmdbCtxNextSchemaSibling(ctx, ph, out);
}

VmdbError
Visit(Walk *w, const char *pos)
{
   VmdbCtx *ctx = w->ctx;
   bool skip;
   {
      DbLock lock(ctx->db);
      skip = Unselected(ctx, pos);
   }
   if (skip) {
      return 0;
   }
   VmdbError err;
   if (!w->postOrder && (err = w->fn(ctx, pos, w->data)) < 0) {
      return err;
   }
   char cur[VMDB_PATH_SIZE];
   {
      DbLock lock(ctx->db);
      err = VmdbCtxFirstChild(ctx, pos, cur);
   }
   while (err == 0) {
      if (!VmdbCtxIsPlaceholder(cur) && (err = Visit(w, cur)) < 0) {
         return err;
      }
      char next[VMDB_PATH_SIZE];
      {
         DbLock lock(ctx->db);
         err = NextAfter(ctx, cur, next);
      }
      strcpy(cur, next);
   }
   if (err < 0) {
      return err;
   }
   if (w->postOrder && (err = w->fn(ctx, pos, w->data)) < 0) {
      return err;
   }
   return 0;
}

/* The connection index of a command path ("2" for .../##2_5/); false without "##". */
bool
CmdConnectionPath(const char *cmdPath, char *cnxPath, std::string *entryPrefix)
{
   const char *hh = strstr(cmdPath, "##");
   if (hh == NULL) {
      return false;
   }
   const char *start = hh + 2;
   const char *end = start;
   while (*end != '\0' && *end != '/' && *end != '_') {
      end++;
   }
   std::string index = *end == '_' ? std::string(start, (size_t)(end - start)) : "";
   snprintf(cnxPath, VMDB_PATH_SIZE, "/db/connection/#%s/", index.c_str());
   if (entryPrefix != NULL) {
      const char *slash = strchr(hh, '/');
      *entryPrefix = slash != NULL ? std::string(cmdPath, (size_t)(slash - cmdPath) + 1)
                                   : std::string(cmdPath) + "/";
   }
   return true;
}

char *
CopyOut(MemPool *pool, const char *s)
{
   if (s == NULL) {
      return NULL;
   }
   return pool != NULL ? VmdbUtil_PoolStrdup(pool, s) : strdup(s);
}

} // namespace

/* ---- Arrays and siblings -------------------------------------------------------------- */

extern "C" VmdbError
Vmdb_NewArrayIndex(VmdbCtx *ctx, const char *arrayPath, char *out)
{
   VmdbDb *db = ctx->db;
   char abs[VMDB_PATH_SIZE], parent[VMDB_PATH_SIZE], leaf[VMDB_PATH_SIZE];
   char elem[VMDB_PATH_SIZE];
   DbLock lock(db);
   parent[0] = '\0';
   VmdbError err = Resolve(ctx, arrayPath, abs);
   if (err == 0 && VmdbUtil_SplitPath(abs, parent, leaf) == FALSE) {
      err = VMDB_E_BAD_PATH;
   }
   if (err == 0) {
      const char *prefix = strncmp(leaf, "##", 2) == 0 ? "##" : "#";
      for (;;) {
         char name[VMDB_PATH_SIZE], index[32];
         VmdbUtil_FormatIndex(index, sizeof index, VmdbDbNextIndex(db));
         snprintf(name, sizeof name, "%s%s", prefix, index);
         if (VmdbUtil_ResolvePath(parent, name, elem) != 0) {
            err = VMDB_E_BAD_PATH;
            break;
         }
         if (VmdbCtxElementFree(ctx, elem)) {
            break;
         }
      }
   }
   if (err == 0) {
      err = Relative(ctx, elem, out);
   }
   if (err != 0) {
      Warning("Vmdb_NewArrayIndex failed: %s (%s)\n",
              parent[0] != '\0' ? parent : (arrayPath != NULL ? arrayPath : "(null)"),
              Vmdb_GetErrorText(err));
      return err;
   }
   return 1;
}

extern "C" VmdbError
Vmdb_GetFirstChild(VmdbCtx *ctx, const char *path, char *out)
{
   return Step(ctx, path, out, VmdbCtxFirstChild);
}

extern "C" VmdbError
Vmdb_GetNextSibling(VmdbCtx *ctx, const char *path, char *out)
{
   return Step(ctx, path, out, VmdbCtxNextSibling);
}

extern "C" VmdbError
Vmdb_GetArrayCount(VmdbCtx *ctx, const char *arrayPath, int32 *count)
{
   char cur[VMDB_PATH_SIZE], next[VMDB_PATH_SIZE];
   *count = 0;
   DbLock lock(ctx->db);
   VmdbError err = Resolve(ctx, arrayPath, cur);
   if (err != 0) {
      return err;
   }
   if (!LeafIsArray(cur)) {
      return VMDB_E_INVALID_ARG;
   }
   while ((err = VmdbCtxNextSibling(ctx, cur, next)) == 0) {
      strcpy(cur, next);
      *count += LeafIsArray(cur);
   }
   return err < 0 ? err : 0;
}

extern "C" VmdbError
Vmdb_IsArrayEmpty(VmdbCtx *ctx, const char *arrayPath, Bool *empty)
{
   char abs[VMDB_PATH_SIZE], next[VMDB_PATH_SIZE];
   *empty = TRUE;
   DbLock lock(ctx->db);
   VmdbError err = Resolve(ctx, arrayPath, abs);
   if (err != 0) {
      return err;
   }
   if (!LeafIsArray(abs)) {
      return VMDB_E_INVALID_ARG;
   }
   err = VmdbCtxNextSibling(ctx, abs, next);
   if (err < 0) {
      return err;
   }
   *empty = err != 0 || !LeafIsArray(next);
   return 0;
}

namespace {

struct ValueWalk {
   VmdbCtx *ctx;
   VmdbValueFn fn;
   VmdbNamedValueFn named;
   void *data;
   /*
    * Positions come in key order (a subtree's keys follow its root's, children and
    * elements in byte order) wherever no node holds an array beside a declared child
    * whose level starts with "#" (ChildList::sorted), so the tuples are read with a
    * cursor: the first tuple at or after the last position, moved forward. atLast: the
    * cursor's key is the last position itself (it held a tuple), so the next position
    * lies beyond it without comparing. Once the walk meets a node whose children may
    * come out of key order (inOrder false), each position's tuple is searched for instead.
    */
   StrTreeNode *cursor = NULL;
   bool started = false;
   bool atLast = false;
   bool inOrder = true;
   /*
    * The name of the position being visited, a component a level: each level's text
    * without its array marks and with "." for its final "/", pushed on the way down and
    * dropped on the way back, so that no position's name is made from its path.
    */
   char name[VMDB_PATH_SIZE + 1];
   size_t nameLen = 0;
   /* The position being visited, each level written over the last one's below its parent. */
   char path[VMDB_PATH_SIZE + 1];
   /*
    * Whether no two names can be equal without case: every level's part non-empty and
    * without ".", siblings' parts different without case (see ChildList::plain, and an
    * element's index, checked as the walk meets it).
    */
   bool distinct = true;
   /*
    * The declared children of each declared node the walk met, in declared order: every
    * element of an array has the same, found once instead of from the tree again for each,
    * and each child keeps where its own are once found. Declaring takes the lock the walk
    * holds, so they stay as found.
    */
   struct ChildList;
   struct Child {
      StrTreeNode *node;
      const char *leaf;   // "name/", the child's last level, inside its key
      size_t leafLen;
      bool ordered, array;
      std::string name;   // the level's part of a name ("name.")
      mutable const ChildList *kids;   // its own children, NULL until first visited
   };
   struct ChildList {
      std::vector<Child> list;
      /*
       * Their names' parts cannot meet: an array alone (its elements' indices are
       * checked as met), or declared children whose parts are non-empty, hold no "."
       * and differ without case.
       */
      bool plain = true;
      /*
       * Their positions come in key order: no level starting with "#" beside an array
       * but another array ("##" elements sort before "#" ones, as their placeholders do,
       * while a declared "#x" could fall among an array's elements).
       */
      bool sorted = true;
   };
   std::unordered_map<StrTreeNode *, ChildList> children;
};

/* Byte order with ASCII letters taken without case, whatever the locale. */
bool
FoldLess(const std::string &a, const std::string &b)
{
   size_t n = std::min(a.size(), b.size());
   for (size_t i = 0; i < n; i++) {
      unsigned char x = a[i], y = b[i];
      x = x >= 'A' && x <= 'Z' ? x + 32 : x;
      y = y >= 'A' && y <= 'Z' ? y + 32 : y;
      if (x != y) {
         return x < y;
      }
   }
   return a.size() < b.size();
}

/* The level text's part of a name: array marks left out, "." for "/". */
size_t
LevelName(const char *leaf, size_t leafLen, char *out)
{
   size_t n = 0;
   for (size_t i = 0; i < leafLen; i++) {
      if (leaf[i] != '#') {
         out[n++] = leaf[i] == '/' ? '.' : leaf[i];
      }
   }
   return n;
}

/* Whether the parts of names of children can never meet (ChildList::plain). */
bool
PlainChildren(const std::vector<ValueWalk::Child> &kids)
{
   if (kids.size() == 1 && kids[0].array) {
      return true;
   }
   std::vector<std::string> parts;
   for (const ValueWalk::Child &k : kids) {
      if (k.array || k.name.size() < 2 || k.name.back() != '.' ||
          memchr(k.name.data(), '.', k.name.size() - 1) != NULL) {
         return false;
      }
      parts.push_back(k.name);
   }
   std::sort(parts.begin(), parts.end(), FoldLess);
   for (size_t i = 1; i < parts.size(); i++) {
      if (!FoldLess(parts[i - 1], parts[i])) {
         return false;
      }
   }
   return true;
}

/* An element's index (after its marks, up to its "/") as a part of names: see ChildList. */
bool
PlainIndex(const char *c, size_t len)
{
   if (len == 0) {
      return false;
   }
   for (size_t i = 0; i < len; i++) {
      if (c[i] == '.' || c[i] == '#' || (c[i] >= 'A' && c[i] <= 'Z')) {
         return false;
      }
   }
   return true;
}

/* The declared children of n (key gen, glen bytes), as the tree orders them. */
const ValueWalk::ChildList &
ChildrenOf(ValueWalk *w, StrTreeNode *n)
{
   auto found = w->children.find(n);
   if (found != w->children.end()) {
      return found->second;
   }
   ValueWalk::ChildList &own = w->children[n];
   std::vector<ValueWalk::Child> &kids = own.list;
   StrTree *schema = &w->ctx->db->schema;
   const char *gen = StrTree_Key(schema, n);
   size_t glen = strlen(gen);
   StrTreeNode *c = StrTree_Next(schema, n);
   while (c != NULL && strncmp(StrTree_Key(schema, c), gen, glen) == 0) {
      const char *key = StrTree_Key(schema, c);
      const char *leaf = key + glen;
      size_t leafLen = strlen(leaf);
      bool ordered = leafLen == 3 && leaf[0] == '#' && leaf[1] == '#';
      char text[VMDB_PATH_SIZE];
      std::string name(text, LevelName(leaf, leafLen, text));
      kids.push_back({c, leaf, leafLen, ordered, ordered || (leafLen == 2 && leaf[0] == '#'),
                      std::move(name), NULL});
      /* The next sibling: the next key, unless that lies below the child (then search). */
      size_t klen = glen + leafLen;
      StrTreeNode *after = StrTree_Next(schema, c);
      if (after != NULL && strncmp(StrTree_Key(schema, after), key, klen) == 0) {
         char end[VMDB_PATH_SIZE + 1];
         VmdbUtil_SubtreeEndKey(key, end);
         after = StrTree_LowerBound(schema, end);
      }
      c = after;
   }
   own.plain = PlainChildren(kids);
   size_t marked = 0, arrays = 0;
   for (const ValueWalk::Child &k : kids) {
      marked += k.leaf[0] == '#';
      arrays += k.array;
   }
   own.sorted = marked == arrays || (arrays == 0 && marked <= 1);
   return own;
}

/* The tuple at pos, if any. */
VmdbTuple *
TupleAt(ValueWalk *w, const char *pos)
{
   VmdbDb *db = w->ctx->db;
   StrTree *tuples = &db->tuples;
   int c = 1;   // the cursor's key against pos
   if (!w->inOrder || !w->started) {
      w->started = true;
      w->cursor = StrTree_LowerBound(tuples, pos);
      c = w->cursor != NULL ? strcmp(StrTree_Key(tuples, w->cursor), pos) : 1;
   } else if (w->cursor != NULL) {
      if (w->atLast) {
         w->cursor = StrTree_Next(tuples, w->cursor);
      }
      while (w->cursor != NULL && (c = strcmp(StrTree_Key(tuples, w->cursor), pos)) < 0) {
         w->cursor = StrTree_Next(tuples, w->cursor);
      }
   }
   w->atLast = w->cursor != NULL && c == 0;
   return w->atLast ? (VmdbTuple *)VmdbPtr(db, w->cursor->value) : NULL;
}

/*
 * The array element after the one at w->path (clen bytes, its placeholder or an element)
 * below its parent (plen bytes), written there; its length, 0 after the last. The value
 * walk runs outside transactions and over no derived array, where the committed tuples
 * alone hold the elements: the first tuple after the element's subtree either lies in the
 * next element or shows there is none.
 */
size_t
NextValueElement(ValueWalk *w, size_t plen, size_t clen, bool ordered)
{
   VmdbDb *db = w->ctx->db;
   StrTree *tuples = &db->tuples;
   char *cur = w->path;
   /* The first key past cur's subtree: cur ends in "/", the key that follows all below. */
   char end[VMDB_PATH_SIZE + 1];
   memcpy(end, cur, clen);
   end[clen - 1] = '0';
   end[clen] = '\0';
   /*
    * The cursor stands at the first tuple at or after the last position, which lay in
    * cur's subtree or before it (below its parent either way): the first tuple after the
    * subtree is a few steps on.
    */
   StrTreeNode *n = NULL;
   if (w->inOrder) {
      n = w->cursor;
      int steps = 0;
      if (n != NULL && w->atLast) {
         n = StrTree_Next(tuples, n);   // the last position's own tuple lies before end
         steps++;
      }
      while (n != NULL && strcmp(StrTree_Key(tuples, n), end) < 0 && ++steps <= 8) {
         n = StrTree_Next(tuples, n);
      }
      if (steps > 8) {
         n = StrTree_LowerBound(tuples, end);
      }
   } else {
      n = StrTree_LowerBound(tuples, end);
   }
   w->cursor = n;
   w->atLast = false;
   if (n == NULL) {
      return 0;
   }
   const char *k = StrTree_Key(tuples, n);
   const char *c = k + plen;
   if (strncmp(k, cur, plen) != 0 || c[0] != '#' || (c[1] == '#') != ordered) {
      return 0;
   }
   const char *slash = strchr(c, '/');
   size_t len = slash != NULL ? (size_t)(slash - k) : strlen(k);
   if (len + 1 > VMDB_MAX_PATH_LEN) {
      return 0;
   }
   memcpy(cur + plen, c, len - plen);
   cur[len] = '/';
   cur[len + 1] = '\0';
   return len + 1;
}

/* The position at w->path alone, with its declared node n: its tuple and the call. */
inline VmdbError
VisitOne(ValueWalk *w, StrTreeNode *n)
{
   VmdbDb *db = w->ctx->db;
   const char *pos = w->path;
   VmdbSchemaRec *rec = (VmdbSchemaRec *)VmdbPtr(db, n->value);
   VmdbTuple *t = TupleAt(w, pos);
   const char *value = t != NULL ? VmdbStr(db, t->value) : NULL;
   if ((t == NULL || !t->hasValue) && rec->type != VMDB_TYPE_NODE) {
      value = VmdbStr(db, rec->defaultValue);
   }
   if (w->named == NULL) {
      return w->fn(w->data, pos, rec->type, value);
   }
   /* The name goes without the "." of its last level. */
   size_t len = w->nameLen > 0 && w->name[w->nameLen - 1] == '.' ? w->nameLen - 1
                                                                  : w->nameLen;
   char keep = w->name[len];
   w->name[len] = '\0';
   VmdbError err = w->named(w->data, pos, w->name, len, rec->type, value);
   w->name[len] = keep;
   return err;
}

VmdbError VisitValues(ValueWalk *w, size_t plen, StrTreeNode *n,
                      const ValueWalk::ChildList **kids);

/*
 * The position at w->path (concrete, plen bytes) with its declared node n, then its
 * children in declared order.
 */
VmdbError
VisitValues(ValueWalk *w, size_t plen, StrTreeNode *n, const ValueWalk::ChildList **kids)
{
   VmdbError err = VisitOne(w, n);
   if (err < 0) {
      return err;
   }
   if (*kids == NULL) {
      *kids = &ChildrenOf(w, n);
   }
   w->distinct = w->distinct && (*kids)->plain;
   w->inOrder = w->inOrder && (*kids)->sorted;
   size_t saved = w->nameLen;
   for (const ValueWalk::Child &k : (*kids)->list) {
      if (plen + k.leafLen > VMDB_MAX_PATH_LEN) {
         return VMDB_E_BAD_PATH;
      }
      const ValueWalk::ChildList **own = &k.kids;   // lists never change once found
      memcpy(w->path + plen, k.leaf, k.leafLen + 1);
      if (k.array) {
         /* The elements stand where the placeholder does, found as the walk finds them. */
         const char *cur = w->path;
         size_t clen = plen + k.leafLen;
         while ((clen = NextValueElement(w, plen, clen, k.ordered)) != 0) {
            size_t marks = k.ordered ? 2 : 1;
            w->distinct = w->distinct && PlainIndex(cur + plen + marks, clen - plen - marks - 1);
            w->nameLen = saved + LevelName(cur + plen, clen - plen, w->name + saved);
            err = VisitValues(w, clen, k.node, own);
            w->nameLen = saved;
            if (err < 0) {
               return err;
            }
         }
      } else {
         memcpy(w->name + saved, k.name.data(), k.name.size());
         w->nameLen = saved + k.name.size();
         /* A child known to have no children of its own is visited here. */
         err = k.kids != NULL && k.kids->list.empty()
                  ? VisitOne(w, k.node)
                  : VisitValues(w, plen + k.leafLen, k.node, own);
         w->nameLen = saved;
         if (err < 0) {
            return err;
         }
      }
   }
   return 0;
}

/* Whether the declared nodes at and below gen hold none of what the value walk leaves out. */
bool
PlainSubtree(VmdbDb *db, const char *gen)
{
   size_t glen = strlen(gen);
   for (StrTreeNode *n = StrTree_LowerBound(&db->schema, gen);
        n != NULL && strncmp(StrTree_Key(&db->schema, n), gen, glen) == 0;
        n = StrTree_Next(&db->schema, n)) {
      VmdbSchemaRec *rec = (VmdbSchemaRec *)VmdbPtr(db, n->value);
      if (rec->type == VMDB_TYPE_ONEOF || rec->type == VMDB_TYPE_XREF || rec->belowOneof ||
          rec->derivSrc != 0 || rec->derivDst != 0) {
         return false;
      }
   }
   return true;
}

} // namespace

namespace {

VmdbError
EnumerateValues(VmdbCtx *ctx, const char *path, VmdbValueFn fn, VmdbNamedValueFn named,
                void *data, Bool *distinct)
{
   char abs[VMDB_PATH_SIZE], gen[VMDB_PATH_SIZE];
   if (ctx == NULL || path == NULL || (fn == NULL && named == NULL)) {
      return VMDB_E_INVALID_ARG;
   }
   VmdbError err = Vmdb_GetAbsPath(ctx, path, abs);
   if (err != 0) {
      return err;
   }
   size_t len = strlen(abs);
   if (len == 0 || abs[len - 1] != '/' || VmdbCtxIsPlaceholder(abs) ||
       VmdbUtil_GeneralizePath(abs, gen) != 0 || Vmdb_XrefNear(ctx, abs)) {
      return 1;
   }
   DbLock lock(ctx->db);
   VmdbDb *db = ctx->db;
   if (ctx->state->inTxn ||
       ((ctx->state->trust & 1) == 0 && VmdbDb_GetSecurityOps(db) != NULL)) {
      return 1;
   }
   StrTreeNode *root = StrTree_Find(&db->schema, gen);
   if (root == NULL || !PlainSubtree(db, gen)) {
      return 1;
   }
   ValueWalk w;
   w.ctx = ctx;
   w.fn = fn;
   w.named = named;
   w.data = data;
   const ValueWalk::ChildList *kids = NULL;
   memcpy(w.path, abs, len + 1);
   err = VisitValues(&w, len, root, &kids);
   if (err < 0) {
      return err;
   }
   if (distinct != NULL) {
      *distinct = w.distinct;
   }
   return 0;
}

} // namespace

extern "C" VmdbError
Vmdb_EnumerateValues(VmdbCtx *ctx, const char *path, VmdbValueFn fn, void *data)
{
   return fn == NULL ? VMDB_E_INVALID_ARG : EnumerateValues(ctx, path, fn, NULL, data, NULL);
}

extern "C" VmdbError
Vmdb_EnumerateNamedValues(VmdbCtx *ctx, const char *path, VmdbNamedValueFn fn, void *data)
{
   return fn == NULL ? VMDB_E_INVALID_ARG : EnumerateValues(ctx, path, NULL, fn, data, NULL);
}

extern "C" VmdbError
Vmdb_EnumerateNamedValuesDistinct(VmdbCtx *ctx, const char *path, VmdbNamedValueFn fn,
                                  void *data, Bool *distinct)
{
   if (fn == NULL || distinct == NULL) {
      return VMDB_E_INVALID_ARG;
   }
   return EnumerateValues(ctx, path, NULL, fn, data, distinct);
}

extern "C" VmdbError
Vmdb_Enumerate(VmdbCtx *ctx, const char *path, VmdbEnumFn fn, void *data, Bool postOrder)
{
   char abs[VMDB_PATH_SIZE];
   if (ctx == NULL || path == NULL || fn == NULL) {
      return VMDB_E_INVALID_ARG;
   }
   VmdbError err = Vmdb_GetAbsPath(ctx, path, abs);
   if (err != 0) {
      return err;
   }
   VmdbSchemaNode node;
   if (VmdbDb_GetSchemaNode(ctx->db, abs, &node) != 0) {
      return VMDB_E_INVALID_ARG;
   }
   VmdbDb_ClearSchemaNodeCopy(ctx->db, &node);
   Walk w = {ctx, fn, data, postOrder != FALSE};
   if (!VmdbCtxIsPlaceholder(abs)) {
      return Visit(&w, abs);
   }
   /* A placeholder stands for its elements. */
   char cur[VMDB_PATH_SIZE], next[VMDB_PATH_SIZE];
   strcpy(cur, abs);
   for (;;) {
      {
         DbLock lock(ctx->db);
         err = VmdbCtxNextSibling(ctx, cur, next);
      }
      if (err != 0) {
         return err < 0 ? err : 0;
      }
      strcpy(cur, next);
      if ((err = Visit(&w, cur)) < 0) {
         return err;
      }
   }
}

/* ---- Waiting -------------------------------------------------------------------------- */

extern "C" VmdbError
Vmdb_WaitForValue(VmdbCtx *ctx, const char *path, const char *value, Bool untilEqual,
                  void *waitArg)
{
   VmdbDb *db = ctx->db;
   if (ctx->waitFn == NULL) {
      return VMDB_E_NO_CALLBACK;
   }
   char abs[VMDB_PATH_SIZE], cnxPath[VMDB_PATH_SIZE];
   std::string saved;
   {
      DbLock lock(db);
      if (VmdbCtxResolve(ctx, path, abs) != 0) {
         return VMDB_E_BAD_PATH;
      }
      saved = VmdbStr(db, ctx->state->curPath);
   }
   // 1: no mount covers the path, there is no connection to watch.
   VmdbError err = VmdbCnxGetMountConnection(db, abs, cnxPath);
   if (err < 0) {
      return err;
   }
   std::string lastError = err == 0 ? std::string(cnxPath) + "lastError" : "";
   {
      DbLock lock(db);
      ctx->state->waiting = 1;
   }
   for (;;) {
      err = Vmdb_TestEqual(ctx, abs, value);
      if (err < 0 || (untilEqual ? err == 0 : err == 1)) {
         err = err < 0 ? err : 0;
         break;
      }
      ctx->waitFn(&waitArg);
      if (!lastError.empty()) {
         int32 last = 0;
         if (Vmdb_IsUnset(ctx, cnxPath) != 0) {
            err = VMDB_E_PIPE_BROKEN;
            break;
         }
         err = Vmdb_GetInt(ctx, lastError.c_str(), &last);
         if (err < 0) {
            break;
         }
         if (last < 0) {
            err = VMDB_E_PIPE_BROKEN;
            break;
         }
      }
      if (waitArg == NULL) {
         err = VMDB_S_FALSE;
         break;
      }
   }
   {
      DbLock lock(db);
      ctx->state->waiting = 0;
      if (saved != VmdbStr(db, ctx->state->curPath)) {
         (void)Vmdb_SetCurrentPath(ctx, saved.c_str());
      }
   }
   return err;
}

/* ---- Command information -------------------------------------------------------------- */

extern "C" VmdbError
Vmdb_SetCmdAuthInfo(VmdbCtx *ctx, const char *cmdPath, const VmdbCmdAuthInfo *info)
{
   char cnxPath[VMDB_PATH_SIZE];
   if (cmdPath == NULL || !CmdConnectionPath(cmdPath, cnxPath, NULL)) {
      return VMDB_E_INVALID_ARG;
   }
   DbLock lock(ctx->db);
   VmdbCnx *cnx = VmdbCnxFind(ctx->db, cnxPath);
   if (cnx == NULL) {
      Warning("[Vmdb_SetCmdAuthInfo] No connection\n");
      return VMDB_E_NOT_FOUND;
   }
   return VmdbCnxSetUser(ctx->db, cnx, info != NULL ? info->userName : NULL);
}

extern "C" VmdbError
Vmdb_GetCmdAuthInfo(VmdbCtx *ctx, MemPool *pool, const char *cmdPath,
                    VmdbCmdAuthInfo *info)
{
   char cnxPath[VMDB_PATH_SIZE];
   std::string prefix;
   info->userName = NULL;
   info->cmdUser = NULL;
   if (cmdPath == NULL || !CmdConnectionPath(cmdPath, cnxPath, &prefix)) {
      return VMDB_E_INVALID_ARG;
   }
   VmdbError err = Vmdb_GetAlloc(ctx, pool, (prefix + "user").c_str(), &info->cmdUser);
   if (err < 0) {
      return err;
   }
   DbLock lock(ctx->db);
   VmdbCnx *cnx = VmdbCnxFind(ctx->db, cnxPath);
   if (cnx == NULL) {
      Warning("[Vmdb_GetCmdAuthInfo] No connection\n");
      return VMDB_S_NOT_FOUND;
   }
   const char *user = VmdbCnxGetUser(ctx->db, cnx);
   info->userName = CopyOut(pool, user);
   return user != NULL && info->userName == NULL ? VMDB_E_NO_MEMORY : 0;
}

extern "C" VmdbError
Vmdb_GetCmdTag(VmdbCtx *ctx, const char *cmdPath, char **tag)
{
   char cnxPath[VMDB_PATH_SIZE];
   *tag = NULL;
   if (cmdPath == NULL || !CmdConnectionPath(cmdPath, cnxPath, NULL)) {
      return VMDB_E_INVALID_ARG;
   }
   return Vmdb_GetAlloc(ctx, NULL, (std::string(cnxPath) + "tag/").c_str(), tag);
}

extern "C" VmdbError
Vmdb_SetCmdTag(VmdbCtx *ctx, const char *cmdPath, const char *tag)
{
   char cnxPath[VMDB_PATH_SIZE];
   if (cmdPath == NULL || !CmdConnectionPath(cmdPath, cnxPath, NULL)) {
      return VMDB_E_INVALID_ARG;
   }
   return Vmdb_Set(ctx, (std::string(cnxPath) + "tag/").c_str(), tag);
}

/* ---- Inspection ----------------------------------------------------------------------- */

extern "C" VmdbError
Vmdb_CheckSchemaPath(VmdbCtx *ctx, const char *path)
{
   char abs[VMDB_PATH_SIZE];
   {
      DbLock lock(ctx->db);
      if (path == NULL || VmdbCtxResolve(ctx, path, abs) != 0) {
         return VMDB_E_BAD_PATH;
      }
   }
   return Vmdb_IsSchemaPath(ctx->db, abs) ? 0 : VMDB_S_FALSE;
}

extern "C" VmdbError
Vmdb_HoldsOnlyOrderedArrays(VmdbCtx *ctx, const char *path)
{
   if (path == NULL || strstr(path, "/#") == NULL) {
      return 0;
   }
   VmdbDb *db = ctx->db;
   char abs[VMDB_PATH_SIZE], end[VMDB_PATH_SIZE + 1];
   DbLock lock(db);
   VmdbError err = Resolve(ctx, path, abs);
   if (err != 0) {
      return err;
   }
   VmdbUtil_SubtreeEndKey(abs, end);
   for (StrTreeNode *n = StrTree_LowerBound(&db->tuples, abs);
        n != NULL && strcmp(StrTree_Key(&db->tuples, n), end) < 0;
        n = StrTree_Next(&db->tuples, n)) {
      if (VmdbUtil_GetOrderedIndex(StrTree_Key(&db->tuples, n)) == NULL) {
         return 0;
      }
   }
   return 1;
}

extern "C" int32
Vmdb_CountEntries(VmdbDb *db, const char *path, Bool schema)
{
   return VmdbDb_CountEntries(db, path, schema);
}

extern "C" void
Vmdb_DumpContexts(VmdbDb *db, Bool all)
{
   DbLock lock(db);
   VmdbShared *s = db->shared;
   Warning("\n*********************************************************\n");
   Warning("Vmdb tuples=%d schema=%d xrefs=%d subs=%d cnxs=%d\n",
           (int)StrTree_Count(&db->tuples), (int)StrTree_Count(&db->schema),
           (int)PathTree_Count(&db->refs), (int)PathTree_Count(&db->mounts),
           (int)StrTree_Count(&db->cnxs));
   int number = 1;
   for (VmdbCtxState *st = (VmdbCtxState *)VmdbPtr(db, s->ctxList); st != NULL;
        st = (VmdbCtxState *)VmdbPtr(db, st->next), number++) {
      StrTree entries;
      StrTree_View(&entries, &db->pool, NULL, NULL, st->entries);
      const char *name = VmdbStr(db, st->name);
      Warning("Context(%2d)=%p stmts=%-8d name=%s\n", number, (void *)st,
              (int)StrTree_Count(&entries) + st->deferredLeft, name != NULL ? name : "(null)");
      for (VmdbCbRegistration *reg = (VmdbCbRegistration *)VmdbPtr(db, st->registrations);
           reg != NULL; reg = (VmdbCbRegistration *)VmdbPtr(db, reg->next)) {
         int32 updates = VmdbCbUpdateCount(db, reg);
         if (all || updates > 0) {
            Warning("   updates=%-8d path=%s\n", (int)updates, VmdbStr(db, reg->path));
         }
      }
   }
}
