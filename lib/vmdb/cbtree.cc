/*
 * The callback tree: a pool-resident trie of path components whose array placeholders
 * stand for every element (see cbtree.h).
 */
#include <stdlib.h>
#include <string.h>

#include "cbtree.h"
#include "rbtree.h"
#include "vmdbUtil.h"

namespace {

inline CbtreeNode *
NodeAt(const Cbtree *t, uint32 off)
{
   return (CbtreeNode *)MemPool_Ptr(&t->pool, off);
}

inline uint32
OffOf(const Cbtree *t, const void *p)
{
   return MemPool_Off(&t->pool, p);
}

void
ChildrenView(Cbtree *t, CbtreeNode *n, SortedStrArray *view)
{
   memset((void *)view, 0, sizeof *view);
   view->pool = t->pool;
   view->body = (SortedStrArrayBody *)MemPool_Ptr(&t->pool, n->children);
}

int32
ChildCount(Cbtree *t, CbtreeNode *n)
{
   if (n->children == 0) {
      return 0;
   }
   SortedStrArray v;
   ChildrenView(t, n, &v);
   return SortedStrArray_Count(&v);
}

CbtreeNode *
ChildAt(Cbtree *t, CbtreeNode *n, int32 i)
{
   SortedStrArray v;
   ChildrenView(t, n, &v);
   return NodeAt(t, SortedStrArray_ValueAt(&v, i));
}

/* Index of the child named name, -1 when there is none. */
int32
ChildIndex(Cbtree *t, CbtreeNode *n, const char *name)
{
   if (n->children == 0) {
      return -1;
   }
   SortedStrArray v;
   ChildrenView(t, n, &v);
   int32 index;
   return SortedStrArray_Find(&v, name, &index) ? index : -1;
}

CbtreeNode *
AllocNode(Cbtree *t, CbtreeNode *parent, const char *name, uint32 data)
{
   CbtreeNode *n = (CbtreeNode *)MemPool_Calloc(&t->pool, 1, sizeof *n);
   if (n == NULL) {
      return NULL;
   }
   char *copy = VmdbUtil_PoolStrdup(&t->pool, name);
   if (copy == NULL) {
      MemPool_Free(&t->pool, n);
      return NULL;
   }
   n->name = OffOf(t, copy);
   n->parent = OffOf(t, parent);
   n->data = data;
   return n;
}

void
FreeData(Cbtree *t, uint32 data)
{
   if (data == t->body->defaultData) {
      return;
   }
   if (t->dataFreeFn != NULL) {
      t->dataFreeFn(data);
   } else if (t->dataFreeMethod != NULL) {
      t->dataFreeMethod(t, data);
   }
}

/* Splits a scratch copy of path into components; the array points into the copy. */
struct Components {
   char *copy = NULL;
   const char **items = NULL;
   int n = 0;

   ~Components()
   {
      free(copy);
      free(items);
   }

   bool Split(const char *path, char sep)
   {
      copy = strdup(path);
      if (copy == NULL) {
         return false;
      }
      size_t len = strlen(copy);
      items = (const char **)malloc((len / 2 + 2) * sizeof *items);
      if (items == NULL) {
         return false;
      }
      char *p = copy;
      while (*p != '\0') {
         while (*p == sep) {
            p++;
         }
         if (*p == '\0') {
            break;
         }
         items[n++] = p;
         while (*p != '\0' && *p != sep) {
            p++;
         }
         if (*p == sep) {
            *p++ = '\0';
         }
      }
      return true;
   }
};

/*
 * Whether name is an element of placeholder ph. In name order "##" and its elements sit
 * between "#" and the elements of "#" (0x23 sorts before every digit and letter), so a
 * scan for the elements of "#" passes over them instead of stopping there.
 */
bool
IsElementOf(const char *name, const char *ph)
{
   const char *p = Cbtree_PlaceholderOf(name);
   return p != NULL && strcmp(p, ph) == 0;
}

bool
AddKey(Cbtree *t, CbtreeNode *node, uint32 key)
{
   uint32 data;
   if (!t->addData(t, node->data, key, &data)) {
      return false;
   }
   node->data = data;
   CbtreeAddCount(t, node, 1);
   return true;
}

void
RemoveKey(Cbtree *t, CbtreeNode *node, uint32 key)
{
   uint32 data;
   if (t->removeData(t, node->data, key, &data)) {
      node->data = data;
      CbtreeAddCount(t, node, -1);
   }
}

CbtreeNode *InsertAt(Cbtree *t, CbtreeNode *node, const Components &c, int i, uint32 key);

/* Gives the key to every concrete element that follows placeholder ph under node. */
void
Mirror(Cbtree *t, CbtreeNode *node, const char *ph, const Components &c, int next,
       uint32 key)
{
   int32 index = ChildIndex(t, node, ph);
   for (int32 j = index + 1; index >= 0 && j < ChildCount(t, node); j++) {
      CbtreeNode *sib = ChildAt(t, node, j);
      const char *name = Cbtree_GetName(t, sib);
      if (name[0] != '#') {
         break;
      }
      if (!IsElementOf(name, ph)) {
         continue;   // "##" entries sort between "#" and its elements
      }
      if (next == c.n) {
         (void)AddKey(t, sib, key);
      } else {
         (void)InsertAt(t, sib, c, next, key);
      }
   }
}

CbtreeNode *
InsertAt(Cbtree *t, CbtreeNode *node, const Components &c, int i, uint32 key)
{
   if (i == c.n) {
      return AddKey(t, node, key) ? node : NULL;
   }
   const char *name = c.items[i];
   bool created = false;
   CbtreeNode *child = CbtreeFindChild(t, node, name);
   if (child == NULL) {
      const char *ph = Cbtree_PlaceholderOf(name);
      CbtreeNode *phNode = ph != NULL ? CbtreeFindChild(t, node, ph) : NULL;
      if (phNode != NULL) {
         child = CbtreeCloneSubtree(t, phNode, node, name);
         if (child == NULL) {
            return NULL;
         }
         if (!CbtreeAttachChild(t, node, child)) {
            CbtreeFreeSubtree(t, child);
            return NULL;
         }
         CbtreeAddCount(t, node, (int32)child->count);
      } else {
         child = CbtreeAddChild(t, node, name, t->body->defaultData);
         if (child == NULL) {
            return NULL;
         }
      }
      created = true;
   }
   if (Cbtree_IsPlaceholder(name)) {
      Mirror(t, node, name, c, i + 1, key);
   }
   CbtreeNode *result = InsertAt(t, child, c, i + 1, key);
   if (result == NULL && created && child->count == 0) {
      CbtreeRemoveNode(t, child);
   }
   return result;
}

void
RemoveAt(Cbtree *t, CbtreeNode *node, const Components &c, int i, uint32 key)
{
   if (i == c.n) {
      RemoveKey(t, node, key);
      return;
   }
   const char *name = c.items[i];
   if (CbtreeFindChild(t, node, name) == NULL) {
      return;
   }
   if (Cbtree_IsPlaceholder(name)) {
      int32 j = ChildIndex(t, node, name) + 1;
      while (j < ChildCount(t, node)) {
         CbtreeNode *sib = ChildAt(t, node, j);
         const char *sibName = Cbtree_GetName(t, sib);
         if (sibName[0] != '#') {
            break;
         }
         if (!IsElementOf(sibName, name)) {
            j++;
            continue;
         }
         RemoveAt(t, sib, c, i + 1, key);
         if (sib->count == 0) {
            CbtreeRemoveNode(t, sib);   // the array entry goes: j names the next one
         } else {
            j++;
         }
      }
   }
   /* The mirrored removals above may have pruned nodes but never this child. */
   CbtreeNode *child = CbtreeFindChild(t, node, name);
   RemoveAt(t, child, c, i + 1, key);
   const char *ph = Cbtree_PlaceholderOf(name);
   CbtreeNode *phNode = ph != NULL ? CbtreeFindChild(t, node, ph) : NULL;
   if (child->count == 0 || (phNode != NULL && phNode->count == child->count)) {
      int32 count = (int32)child->count;
      CbtreeRemoveNode(t, child);
      CbtreeAddCount(t, node, -count);
   }
}

CbtreeNode *
CloneAt(Cbtree *t, CbtreeNode *src, CbtreeNode *parent, const char *name)
{
   uint32 data = t->body->defaultData;
   if (src->data != t->body->defaultData &&
       (t->cloneData == NULL || !t->cloneData(t, src->data, &data))) {
      return NULL;
   }
   CbtreeNode *n = AllocNode(t, parent, name, data);
   if (n == NULL) {
      FreeData(t, data);
      return NULL;
   }
   t->body->numNodes++;
   n->count = src->count;
   for (int32 i = 0; i < ChildCount(t, src); i++) {
      CbtreeNode *srcChild = ChildAt(t, src, i);
      CbtreeNode *copy = CloneAt(t, srcChild, n, Cbtree_GetName(t, srcChild));
      if (copy == NULL || !CbtreeAttachChild(t, n, copy)) {
         if (copy != NULL) {
            CbtreeFreeSubtree(t, copy);
         }
         CbtreeFreeSubtree(t, n);
         return NULL;
      }
   }
   return n;
}

void
FreeChildren(Cbtree *t, CbtreeNode *n)
{
   for (int32 i = 0; i < ChildCount(t, n); i++) {
      CbtreeFreeSubtree(t, ChildAt(t, n, i));
   }
   if (n->children != 0) {
      SortedStrArray v;
      ChildrenView(t, n, &v);
      SortedStrArray_Destroy(&v);
      n->children = 0;
   }
}

} // namespace

/* ---- Life cycle ----------------------------------------------------------------------- */

extern "C" Bool
CbtreeInit(Cbtree *t, char separator, uint32 defaultData, int32 capacity, int32 step)
{
   t->body = (CbtreeBody *)MemPool_Calloc(&t->pool, 1, sizeof *t->body);
   if (t->body == NULL) {
      return FALSE;
   }
   t->body->separator = (uint8)separator;
   t->body->defaultData = defaultData;
   t->body->capacity = capacity;
   t->body->step = step;
   CbtreeNode *root = AllocNode(t, NULL, "", defaultData);
   if (root == NULL) {
      MemPool_Free(&t->pool, t->body);
      t->body = NULL;
      return FALSE;
   }
   t->body->root = OffOf(t, root);
   return TRUE;
}

extern "C" Cbtree *
CbtreeCreateInPool(const MemPool *pool, char separator, uint32 defaultData, int32 capacity,
                   int32 step)
{
   MemPool copy = *pool;
   Cbtree *t = (Cbtree *)MemPool_Calloc(&copy, 1, sizeof *t);
   if (t == NULL) {
      return NULL;
   }
   t->pool = copy;
   t->ownsView = 1;
   if (!CbtreeInit(t, separator, defaultData, capacity, step)) {
      MemPool_Free(&copy, t);
      return NULL;
   }
   return t;
}

extern "C" Cbtree *
CbtreeCreate(char separator, uint32 defaultData, int32 capacity, int32 step)
{
   MemPool pool;
   if (!MemPoolStdHeap_Init(&pool)) {
      return NULL;
   }
   return CbtreeCreateInPool(&pool, separator, defaultData, capacity, step);
}

extern "C" void
CbtreeClear(Cbtree *t)
{
   CbtreeNode *root = Cbtree_GetRoot(t);
   FreeChildren(t, root);
   FreeData(t, root->data);
   root->data = t->body->defaultData;
   root->count = 0;
   t->body->numNodes = 0;
}

extern "C" void
CbtreeDestroy(Cbtree *t)
{
   if (t == NULL) {
      return;
   }
   if (t->body != NULL) {
      CbtreeClear(t);
      CbtreeNode *root = Cbtree_GetRoot(t);
      MemPool_Free(&t->pool, MemPool_Ptr(&t->pool, root->name));
      MemPool_Free(&t->pool, root);
      MemPool_Free(&t->pool, t->body);
      t->body = NULL;
   }
   if (t->ownsView) {
      MemPool pool = t->pool;
      MemPool_Free(&pool, t);
   }
}

/* ---- Nodes ---------------------------------------------------------------------------- */

extern "C" CbtreeNode *
CbtreeFindChild(Cbtree *t, CbtreeNode *node, const char *name)
{
   int32 i = ChildIndex(t, node, name);
   return i >= 0 ? ChildAt(t, node, i) : NULL;
}

extern "C" Bool
CbtreeAttachChild(Cbtree *t, CbtreeNode *parent, CbtreeNode *child)
{
   SortedStrArray v;
   if (parent->children == 0) {
      memset((void *)&v, 0, sizeof v);
      v.pool = t->pool;
      if (!SortedStrArray_Init(&v, t->body->capacity, t->body->step)) {
         return FALSE;
      }
      parent->children = OffOf(t, v.body);
   } else {
      ChildrenView(t, parent, &v);
   }
   if (!SortedStrArray_Insert(&v, Cbtree_GetName(t, child), OffOf(t, child))) {
      return FALSE;
   }
   child->parent = OffOf(t, parent);
   return TRUE;
}

extern "C" CbtreeNode *
CbtreeAddChild(Cbtree *t, CbtreeNode *parent, const char *name, uint32 data)
{
   CbtreeNode *n = AllocNode(t, parent, name, data);
   if (n == NULL) {
      return NULL;
   }
   t->body->numNodes++;
   if (!CbtreeAttachChild(t, parent, n)) {
      n->data = t->body->defaultData;   // the caller still owns the data it gave
      CbtreeFreeSubtree(t, n);
      return NULL;
   }
   return n;
}

extern "C" void
CbtreeFreeSubtree(Cbtree *t, CbtreeNode *node)
{
   if (node == NULL) {
      return;
   }
   FreeChildren(t, node);
   FreeData(t, node->data);
   MemPool_Free(&t->pool, MemPool_Ptr(&t->pool, node->name));
   MemPool_Free(&t->pool, node);
   t->body->numNodes--;
}

extern "C" void
CbtreeRemoveNode(Cbtree *t, CbtreeNode *node)
{
   CbtreeNode *parent = NodeAt(t, node->parent);
   if (parent != NULL) {
      int32 i = ChildIndex(t, parent, Cbtree_GetName(t, node));
      if (i >= 0 && ChildAt(t, parent, i) == node) {
         SortedStrArray v;
         ChildrenView(t, parent, &v);
         SortedStrArray_RemoveAt(&v, i);
         if (SortedStrArray_Count(&v) == 0) {
            SortedStrArray_Destroy(&v);
            parent->children = 0;
         }
      }
   }
   CbtreeFreeSubtree(t, node);
}

extern "C" CbtreeNode *
CbtreeCloneSubtree(Cbtree *t, CbtreeNode *src, CbtreeNode *parent, const char *name)
{
   return CloneAt(t, src, parent, name);
}

extern "C" void
CbtreeAddCount(Cbtree *t, CbtreeNode *node, int32 delta)
{
   for (; node != NULL; node = NodeAt(t, node->parent)) {
      node->count += (uint32)delta;
   }
}

/* ---- Paths ---------------------------------------------------------------------------- */

extern "C" CbtreeNode *
CbtreeInsert(Cbtree *t, const char *path, uint32 key)
{
   Components c;
   if (!c.Split(path, (char)t->body->separator)) {
      return NULL;
   }
   return InsertAt(t, Cbtree_GetRoot(t), c, 0, key);
}

extern "C" Bool
CbtreeRemove(Cbtree *t, const char *path, uint32 key)
{
   Components c;
   if (!c.Split(path, (char)t->body->separator)) {
      return FALSE;
   }
   RemoveAt(t, Cbtree_GetRoot(t), c, 0, key);
   return TRUE;
}

extern "C" CbtreeNode *
CbtreeLookup(Cbtree *t, const char *path, Bool *wholePath)
{
   char sep = (char)t->body->separator;
   CbtreeNode *node = Cbtree_GetRoot(t);
   char name[VMDB_PATH_SIZE];
   const char *p = path;
   *wholePath = TRUE;
   while (*p != '\0') {
      while (*p == sep) {
         p++;
      }
      if (*p == '\0') {
         break;
      }
      const char *end = strchr(p, sep);
      size_t len = end != NULL ? (size_t)(end - p) : strlen(p);
      if (len >= sizeof name) {
         *wholePath = FALSE;
         return node;
      }
      memcpy(name, p, len);
      name[len] = '\0';
      p += len;
      CbtreeNode *child = CbtreeFindChild(t, node, name);
      if (child == NULL) {
         const char *ph = Cbtree_PlaceholderOf(name);
         child = ph != NULL ? CbtreeFindChild(t, node, ph) : NULL;
      }
      if (child == NULL) {
         *wholePath = FALSE;
         return node;
      }
      node = child;
   }
   return node;
}

extern "C" CbtreeNode *
CbtreeFind(Cbtree *t, const char *path)
{
   Components c;
   if (!c.Split(path, (char)t->body->separator)) {
      return NULL;
   }
   CbtreeNode *node = Cbtree_GetRoot(t);
   for (int i = 0; i < c.n && node != NULL; i++) {
      node = CbtreeFindChild(t, node, c.items[i]);
   }
   return node;
}

extern "C" CbtreeNode *
CbtreeFindOrCreate(Cbtree *t, const char *path, uint32 data)
{
   Components c;
   if (!c.Split(path, (char)t->body->separator)) {
      return NULL;
   }
   CbtreeNode *node = Cbtree_GetRoot(t);
   for (int i = 0; i < c.n; i++) {
      CbtreeNode *child = CbtreeFindChild(t, node, c.items[i]);
      if (child == NULL) {
         child = CbtreeAddChild(t, node, c.items[i], t->body->defaultData);
         if (child == NULL) {
            return NULL;
         }
      }
      node = child;
   }
   node->data = data;
   return node;
}

/* ---- Accessors ------------------------------------------------------------------------ */

extern "C" CbtreeNode *
Cbtree_GetChild(Cbtree *t, CbtreeNode *node, int32 index)
{
   return index >= 0 && index < ChildCount(t, node) ? ChildAt(t, node, index) : NULL;
}

extern "C" int32
Cbtree_GetChildCount(Cbtree *t, CbtreeNode *node)
{
   return ChildCount(t, node);
}

extern "C" CbtreeNode *
Cbtree_GetParent(Cbtree *t, CbtreeNode *node)
{
   return NodeAt(t, node->parent);
}

extern "C" CbtreeNode *
Cbtree_GetRoot(Cbtree *t)
{
   return NodeAt(t, t->body->root);
}

extern "C" const char *
Cbtree_GetName(Cbtree *t, CbtreeNode *node)
{
   return (const char *)MemPool_Ptr(&t->pool, node->name);
}

extern "C" uint32
Cbtree_GetData(Cbtree *t, CbtreeNode *node)
{
   return node->data;
}

extern "C" void
Cbtree_SetData(Cbtree *t, CbtreeNode *node, uint32 data)
{
   node->data = data;
}

extern "C" uint32
Cbtree_GetCount(Cbtree *t, CbtreeNode *node)
{
   return node->count;
}

extern "C" uint32
Cbtree_GetNodeCount(Cbtree *t)
{
   return t->body->numNodes;
}

extern "C" void
Cbtree_SetValueFreeFn(Cbtree *t, CbtreeDataFreeFn fn)
{
   t->dataFreeFn = fn;
   t->dataFreeMethod = NULL;
}

extern "C" void
Cbtree_SetValueFreeMethod(Cbtree *t, CbtreeDataFreeMethod method)
{
   t->dataFreeMethod = method;
   t->dataFreeFn = NULL;
}

extern "C" Bool
Cbtree_IsPlaceholder(const char *c)
{
   return strcmp(c, "#") == 0 || strcmp(c, "##") == 0;
}

extern "C" const char *
Cbtree_PlaceholderOf(const char *c)
{
   if (c[0] != '#') {
      return NULL;
   }
   if (c[1] == '#') {
      return c[2] != '\0' ? "##" : NULL;
   }
   return c[1] != '\0' ? "#" : NULL;
}

extern "C" Bool
Cbtree_IsIndexed(const char *c)
{
   return Cbtree_PlaceholderOf(c) != NULL;
}
