/*
 * Moving around a context's view of the tree: declared children, the next sibling, and
 * array elements, which exist when the context's open transaction sets something below
 * them or, unless that transaction unsets the element, when a committed tuple lies below.
 * A derived array also shows the elements of the array it was copied from.
 */
#include <string.h>

#include <string>

#include "vmdbCtxInt.h"

namespace {

bool
StartsWith(const char *s, const char *prefix)
{
   return strncmp(s, prefix, strlen(prefix)) == 0;
}

/* s cut after the component that follows prefix q (with its "/"). */
std::string
CutElement(const char *s, size_t qlen)
{
   const char *slash = strchr(s + qlen, '/');
   return slash != NULL ? std::string(s, (size_t)(slash - s) + 1) : std::string(s) + "/";
}

/* Whether the component of s after q is an element of an array with this placeholder. */
bool
IsElementOf(const char *s, size_t qlen, bool ordered)
{
   const char *c = s + qlen;
   return ordered ? c[0] == '#' && c[1] == '#' : c[0] == '#' && c[1] != '#';
}

/* Next element after P (element or placeholder) under its parent Q; "" when none. */
std::string
NextElement(VmdbCtx *ctx, const char *p)
{
   VmdbDb *db = ctx->db;
   char q[VMDB_PATH_SIZE], key[VMDB_PATH_SIZE + 1];
   if (VmdbUtil_GetParentPath(p, q) != 0) {
      return std::string();
   }
   size_t qlen = strlen(q);
   bool ordered = VmdbUtil_IsOrderedArrayLeaf(p);
   VmdbUtil_SubtreeEndKey(p, key);

   std::string best;
   if (ctx->state->inTxn) {
      StrTree entries;
      VmdbCtxEntries(ctx, &entries);
      for (StrTreeNode *n = StrTree_LowerBound(&entries, key); n != NULL;
           n = StrTree_Next(&entries, n)) {
         const char *k = StrTree_Key(&entries, n);
         if (!StartsWith(k, q) || !IsElementOf(k, qlen, ordered)) {
            break;
         }
         if (((VmdbTxnEntry *)VmdbPtr(db, n->value))->hasValue) {
            best = CutElement(k, qlen);
            break;
         }
      }
   }
   StrTreeNode *n = StrTree_LowerBound(&db->tuples, key);
   while (n != NULL) {
      const char *k = StrTree_Key(&db->tuples, n);
      if (!StartsWith(k, q) || !IsElementOf(k, qlen, ordered)) {
         break;
      }
      std::string elem = CutElement(k, qlen);
      if (!best.empty() && elem >= best) {
         break;
      }
      VmdbTxnEntry *e = ctx->state->inTxn ? VmdbCtxFindEntry(ctx, elem.c_str()) : NULL;
      if (e == NULL || e->hasValue) {
         best = elem;
         break;
      }
      /* The transaction unsets this element: skip everything below it. */
      char end[VMDB_PATH_SIZE + 1];
      VmdbUtil_SubtreeEndKey(elem.c_str(), end);
      n = StrTree_LowerBound(&db->tuples, end);
   }
   return best;
}

VmdbError
NextArraySibling(VmdbCtx *ctx, const char *p, char *out, int depth)
{
   VmdbDb *db = ctx->db;
   std::string own = NextElement(ctx, p);
   VmdbSchemaRec *node;
   if (depth < 64 && VmdbDb_FindSchemaNode(db, p, &node) == 0 && node->derivSrc != 0 &&
       node->derivDst != 0) {
      const char *dsrc = VmdbStr(db, node->derivSrc);
      const char *ddst = VmdbStr(db, node->derivDst);
      char src[VMDB_PATH_SIZE], srcNext[VMDB_PATH_SIZE];
      char srcRoot[VMDB_PATH_SIZE], dstRoot[VMDB_PATH_SIZE], rel[VMDB_PATH_SIZE];
      char mapped[VMDB_PATH_SIZE];
      if (VmdbUtil_RebasePath(dsrc, ddst, p, src) != NULL &&
          NextArraySibling(ctx, src, srcNext, depth + 1) == 0 &&
          VmdbUtil_ResolvePath(p, dsrc, srcRoot) == 0 &&
          VmdbUtil_ResolvePath(p, ddst, dstRoot) == 0 &&
          VmdbUtil_MakeRelativePath(srcNext, srcRoot, rel) == 0 &&
          VmdbUtil_ResolvePath(dstRoot, rel, mapped) == 0) {
         if (own.empty() || strcmp(mapped, own.c_str()) < 0) {
            own = mapped;
         }
      }
   }
   if (own.empty() || own.size() > VMDB_MAX_PATH_LEN) {
      return VMDB_S_FALSE;
   }
   strcpy(out, own.c_str());
   return 0;
}

} // namespace

bool
VmdbCtxIsPlaceholder(const char *path)
{
   size_t len = strlen(path);
   return VmdbUtil_EndsWith("/#/", path) || VmdbUtil_EndsWith("/##/", path) ||
          (len > 0 && (strcmp(path, "#/") == 0 || strcmp(path, "##/") == 0));
}

bool
VmdbCtxElementFree(VmdbCtx *ctx, const char *elem)
{
   VmdbDb *db = ctx->db;
   if (ctx->state->inTxn) {
      StrTree entries;
      VmdbCtxEntries(ctx, &entries);
      for (StrTreeNode *n = StrTree_LowerBound(&entries, elem);
           n != NULL && StartsWith(StrTree_Key(&entries, n), elem);
           n = StrTree_Next(&entries, n)) {
         if (((VmdbTxnEntry *)VmdbPtr(db, n->value))->kind == VMDB_OP_SET) {
            return false;
         }
      }
      VmdbTxnEntry *own = VmdbCtxFindEntry(ctx, elem);
      if (own != NULL && own->kind == VMDB_OP_UNSET) {
         return true;
      }
   }
   StrTreeNode *n = StrTree_LowerBound(&db->tuples, elem);
   return n == NULL || !StartsWith(StrTree_Key(&db->tuples, n), elem);
}

VmdbError
VmdbCtxFirstChild(VmdbCtx *ctx, const char *path, char *out)
{
   char gen[VMDB_PATH_SIZE];
   if (VmdbUtil_GeneralizePath(path, gen) != 0) {
      return VMDB_E_BAD_PATH;
   }
   StrTreeNode *n = StrTree_UpperBound(&ctx->db->schema, gen);
   if (n == NULL) {
      return VMDB_S_FALSE;
   }
   const char *key = StrTree_Key(&ctx->db->schema, n);
   if (!StartsWith(key, gen)) {
      return VMDB_S_FALSE;
   }
   return VmdbUtil_ResolvePath(path, key + strlen(gen), out) == 0 ? 0 : VMDB_E_BAD_PATH;
}

VmdbError
VmdbCtxNextSchemaSibling(VmdbCtx *ctx, const char *path, char *out)
{
   char gen[VMDB_PATH_SIZE], genParent[VMDB_PATH_SIZE], parent[VMDB_PATH_SIZE];
   char end[VMDB_PATH_SIZE + 1];
   if (VmdbUtil_GeneralizePath(path, gen) != 0 ||
       VmdbUtil_GetParentPath(gen, genParent) != 0 ||
       VmdbUtil_GetParentPath(path, parent) != 0) {
      return VMDB_S_FALSE;
   }
   VmdbUtil_SubtreeEndKey(gen, end);
   StrTreeNode *n = StrTree_LowerBound(&ctx->db->schema, end);
   if (n == NULL) {
      return VMDB_S_FALSE;
   }
   const char *key = StrTree_Key(&ctx->db->schema, n);
   if (!StartsWith(key, genParent)) {
      return VMDB_S_FALSE;
   }
   return VmdbUtil_ResolvePath(parent, key + strlen(genParent), out) == 0 ? 0
                                                                           : VMDB_E_BAD_PATH;
}

VmdbError
VmdbCtxNextSibling(VmdbCtx *ctx, const char *path, char *out)
{
   char leaf[VMDB_PATH_SIZE];
   if (VmdbUtil_GetLeafName(path, leaf) != 0) {
      return VMDB_S_FALSE;
   }
   if (leaf[0] == '#') {
      return NextArraySibling(ctx, path, out, 0);
   }
   return VmdbCtxNextSchemaSibling(ctx, path, out);
}

/*
 * Moves cur past the subtree it names: to the next sibling, or, after an array's last
 * element, to the schema sibling after the array's placeholder, climbing while there is
 * none. Placeholders are replaced by their first element. 1 when the walk is back at
 * its start.
 */
static VmdbError
Advance(VmdbCtx *ctx, char *cur, int *depth)
{
   char next[VMDB_PATH_SIZE], leaf[VMDB_PATH_SIZE];
   for (;;) {
      if (*depth == 0) {
         return VMDB_S_FALSE;
      }
      VmdbError err = VmdbCtxNextSibling(ctx, cur, next);
      if (err == VMDB_S_FALSE && VmdbUtil_GetLeafName(cur, leaf) == 0 && leaf[0] == '#') {
         /* The array is done: its schema siblings follow. */
         char parent[VMDB_PATH_SIZE], ph[VMDB_PATH_SIZE];
         if (VmdbUtil_GetParentPath(cur, parent) != 0 ||
             VmdbUtil_ResolvePath(parent, leaf[1] == '#' ? "##" : "#", ph) != 0) {
            return VMDB_E_BAD_PATH;
         }
         err = VmdbCtxNextSchemaSibling(ctx, ph, next);
      }
      if (err < 0) {
         return err;
      }
      if (err == 0) {
         strcpy(cur, next);
         if (!VmdbCtxIsPlaceholder(cur)) {
            return 0;
         }
         err = VmdbCtxNextSibling(ctx, cur, next);   // the first element
         if (err < 0) {
            return err;
         }
         if (err == 0) {
            strcpy(cur, next);
            return 0;
         }
         continue;   // an empty array: go on after it
      }
      if (VmdbUtil_GetParentPath(cur, next) != 0) {
         return VMDB_S_FALSE;
      }
      strcpy(cur, next);
      (*depth)--;
   }
}

VmdbError
VmdbCtxWalk(VmdbCtx *ctx, const char *start, VmdbCtxVisitFn visit, void *data)
{
   char cur[VMDB_PATH_SIZE], next[VMDB_PATH_SIZE];
   strcpy(cur, start);
   int depth = 0;
   VmdbError err = visit(ctx, cur, data);
   if (err < 0) {
      return err;
   }
   for (;;) {
      bool descend = err == 0;
      err = descend ? VmdbCtxFirstChild(ctx, cur, next) : VMDB_S_FALSE;
      if (err < 0) {
         return err;
      }
      if (err == 0) {
         depth++;
         strcpy(cur, next);
         if (VmdbCtxIsPlaceholder(cur)) {
            err = VmdbCtxNextSibling(ctx, cur, next);
            if (err < 0) {
               return err;
            }
            if (err == 0) {
               strcpy(cur, next);
            } else if ((err = Advance(ctx, cur, &depth)) != 0) {
               return err < 0 ? err : 0;
            }
         }
      } else if ((err = Advance(ctx, cur, &depth)) != 0) {
         return err < 0 ? err : 0;
      }
      err = visit(ctx, cur, data);
      if (err < 0) {
         return err;
      }
   }
}
