/*
 * The pool-resident red-black tree behind StrTree, PathTree and IdTree.
 *
 * Nodes never exchange keys or values: removal moves the successor node itself into the
 * removed node's place, so every other node stays valid. The sentinel is a real black
 * node that stands for every missing child and for the root's parent.
 */
#include <stdint.h>
#include <string.h>

#include <type_traits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "rbtree.h"
#include "vm_assert.h"

// Keeps ordered nodes in a pool and links them by 32-bit offsets, with one template, Rb, doing the
// work for three key orders. The extern "C" functions build a short-lived Rb from the caller's
// view, call one method on it and turn the sentinel into NULL on the way out. The view holds the
// pool and the value-free callbacks; root, sentinel and count sit in the body. Inserting links a
// red leaf and then repairs colours, removing frees the value first and then unlinks. String nodes
// can also be prepared first and linked later.
extern "C" int
PathTree_Compare(const char *a, const char *b)
{
   // Remembers the start so that a[-1] is read only after at least one byte matched; with an empty
   // key, or a difference in the first byte, there is no byte before.
   const char *a0 = a;
   while (*a != '\0' && *a == *b) {
      a++;
      b++;
   }
   // Equal bytes here mean that both are NUL, since the loop stops on equal bytes only at the end
   // of a.
   if (*a == *b) {
      return 0;
   }
   /* One key ended where the other goes on: a key ending in "/" covers the other. */
   if ((*a == '\0' || *b == '\0') && a != a0 && a[-1] == '/') {
      // "a/" against "a/b" stops at NUL and 'b' with '/' before them, so the result is 0, while
      // "a" against "a/b" gives 0 - 47. Equality is therefore not transitive: "a/" equals both
      // "a/b" and "a/c", which differ from each other. Searches have to expect a run of equal
      // nodes.
      return 0;
   }
   // Bytes count as signed here, so one of 0x80 or above sorts before ASCII. That is not the order
   // of strcmp, and code that relies on strcmp order must not be used for path keys.
   return (int)(signed char)*a - (int)(signed char)*b;
}

namespace {

/*
 * The first index from i on where a and b differ or a ends. Keys share long prefixes
 * (every path of a subtree starts with the same components), and a descent in one
 * direction only (keys inserted in order) never learns a prefix to skip, so the bytes
 * are compared sixteen at a time. A block is read only where it cannot cross into the
 * next page, so it never touches memory a byte-wise read would not reach the page of;
 * the bytes it reads past a key's end decide nothing.
 */
#if defined(__SANITIZE_ADDRESS__)
#define RBTREE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RBTREE_ASAN 1
#endif
#endif
#if defined(RBTREE_ASAN)
#define RBTREE_HOT_INLINE   // an unchecked reader is not inlined into checked code
#else
#define RBTREE_HOT_INLINE __attribute__((always_inline)) inline   // a search's inner loop
#endif
#if defined(__SSE2__)
// Expects a and b to agree, with no NUL, in the first i bytes. The address check is off because a
// block may reach past the end of a key, though not past its page.
RBTREE_HOT_INLINE __attribute__((no_sanitize_address)) size_t
Mismatch(const unsigned char *a, const unsigned char *b, size_t i)
{
   const __m128i zero = _mm_setzero_si128();
   for (;;) {
      uintptr_t pa = (uintptr_t)(a + i) & 4095, pb = (uintptr_t)(b + i) & 4095;
      // The last offset at which sixteen bytes still fit in a page is 4080. If either pointer is
      // beyond it, the loop below takes sixteen single steps, which carries that pointer over the
      // boundary, and then blocks are tried again.
      if (pa <= 4096 - 16 && pb <= 4096 - 16) {
         __m128i va = _mm_loadu_si128((const __m128i *)(a + i));
         __m128i vb = _mm_loadu_si128((const __m128i *)(b + i));
         unsigned eq = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(va, vb));
         // Only a is tested for its end. If b ends first, its NUL differs from a's byte and
         // already shows up as a mismatch.
         unsigned end = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(va, zero));
         // The complement also sets the bits above the sixteen lanes; without the mask stop would
         // be nonzero for every block. For "ab/c" and "ab/d" the lowest set bit is 3, so from i =
         // 0 the result is 3.
         unsigned stop = (~eq & 0xFFFFu) | end;
         if (stop != 0) {
            return i + (size_t)__builtin_ctz(stop);
         }
         i += 16;
         continue;
      }
      for (size_t n = 0; n < 16; n++, i++) {
         if (a[i] == '\0' || a[i] != b[i]) {
            return i;
         }
      }
   }
}
#else
// The byte-wise form for builds without SSE2; it returns the same index as the block form.
size_t
Mismatch(const unsigned char *a, const unsigned char *b, size_t i)
{
   while (a[i] != '\0' && a[i] == b[i]) {
      i++;
   }
   return i;
}
#endif

// kString says that the node's key word is a pool offset of text and not the key itself. kStrcmp
// says that Cmp orders as strcmp does, which is what allows prefix skipping and insertion near a
// hint.
struct StrKeys {
   typedef const char *Key;
   static const bool kString = true;
   static const bool kStrcmp = true;
   static int Cmp(Key a, Key b) { return strcmp(a, b); }
};

// Text keys, but not in strcmp order: one key can equal a whole range, so kStrcmp is false and
// each comparison starts at the first byte.
struct PathKeys {
   typedef const char *Key;
   static const bool kString = true;
   static const bool kStrcmp = false;
   static int Cmp(Key a, Key b) { return PathTree_Compare(a, b); }
};

struct IdKeys {
   typedef int32 Key;
   static const bool kString = false;
   static const bool kStrcmp = false;
   static int Cmp(Key a, Key b)
   {
      // Subtracting as uint32 wraps where int32 would overflow, which is undefined. The sign of
      // the wrapped difference decides, so 5 against 7 gives -2 and thus -1; this agrees with
      // plain number order while the keys lie less than 2^31 apart.
      int32 d = (int32)((uint32)a - (uint32)b);
      return d < 0 ? -1 : (a == b ? 0 : 1);
   }
};

typedef StrTreeNode Node;

// Tree operations for one key policy. An object is a cheap view made for a call: it copies the
// pool base and the sentinel offset, so it is good only as long as both stay the same. Links are
// offsets throughout, and s_ takes the place of a null link.
template <class K>
class Rb {
public:
   typedef typename K::Key Key;

   // Drops const so that one class serves both searches and updates; the const functions below
   // call only methods that leave the tree as it is.
   explicit Rb(const StrTree *t) : t_((StrTree *)t), base_(t->pool.base), s_(t->body->sentinel) {}

   Node *N(uint32 off) const { return (Node *)(base_ + off); }
   uint32 O(const Node *n) const { return (uint32)((const char *)n - base_); }
   StrTreeBody *Body() const { return t_->body; }

   // For text the key word is an offset from the pool base, for ids it is the number itself,
   // stored as uint32 and cast back.
   Key KeyOf(uint32 off) const
   {
      if constexpr (K::kString) {
         return (Key)(base_ + N(off)->key);
      } else {
         return (Key)N(off)->key;
      }
   }

   // The way out to callers: the sentinel is an internal node and becomes NULL here.
   Node *Ptr(uint32 off) const { return off == s_ ? NULL : N(off); }

   /*
    * Common prefix lengths of the search key with the nearest bounds seen on the way
    * down: every node between them shares the shorter prefix, so a comparison in strcmp
    * order can start there instead of at the first byte.
    */
   struct Lcp {
      size_t low = 0;
      size_t high = 0;
   };

   // Returns the sign of key against x's key and, in strcmp order, narrows the known prefixes.
   // Calls sharing one Lcp must follow a single descent from the root, since the bounds hold only
   // for the nodes below.
   int Compare(Key key, uint32 x, Lcp *lcp) const
   {
      if constexpr (K::kStrcmp) {
         // Until both bounds have been met one of them is 0 and the comparison starts at the first
         // byte. Searching "disks/c" past "disks/b" sets low to 6, then "disks/d" sets high to 6,
         // and from there on comparisons start at byte 6.
         size_t m = lcp->low < lcp->high ? lcp->low : lcp->high;
         const unsigned char *ka = (const unsigned char *)key;
         const unsigned char *kb = (const unsigned char *)KeyOf(x);
         size_t l = Mismatch(ka, kb, m);
         int c = (int)ka[l] - (int)kb[l];
         if (c < 0) {
            lcp->high = l;
         } else if (c > 0) {
            lcp->low = l;
         }
         return c;
      } else {
         return K::Cmp(key, KeyOf(x));
      }
   }

   // x must be a real node, not the sentinel, whose own links lead nowhere; the callers test for
   // an empty tree or subtree first. The same goes for Max.
   uint32 Min(uint32 x) const
   {
      while (N(x)->left != s_) {
         x = N(x)->left;
      }
      return x;
   }

   uint32 Max(uint32 x) const
   {
      while (N(x)->right != s_) {
         x = N(x)->right;
      }
      return x;
   }

   // In-order step without a stack: the leftmost node of the right subtree, or else the first
   // ancestor reached from its left side. After the last node the climb ends at the root's parent,
   // so the result is s_.
   uint32 Succ(uint32 x) const
   {
      if (N(x)->right != s_) {
         return Min(N(x)->right);
      }
      uint32 y = N(x)->parent;
      while (y != s_ && x == N(y)->right) {
         x = y;
         y = N(y)->parent;
      }
      return y;
   }

   // The mirror of Succ; for the first node it returns s_.
   uint32 Pred(uint32 x) const
   {
      if (N(x)->left != s_) {
         return Max(N(x)->left);
      }
      uint32 y = N(x)->parent;
      while (y != s_ && x == N(y)->left) {
         x = y;
         y = N(y)->parent;
      }
      return y;
   }

   // Lifts x's right child y into x's place and makes x its left child; the key order stays the
   // same. y must be a real node. Colours are left to the caller.
   void RotateLeft(uint32 x)
   {
      Node *nx = N(x);
      uint32 y = nx->right;
      Node *ny = N(y);
      nx->right = ny->left;
      // The sentinel's parent must not be overwritten here: during a removal it can stand for the
      // short subtree, and RemoveFixup climbs through that parent link.
      if (ny->left != s_) {
         N(ny->left)->parent = x;
      }
      ny->parent = nx->parent;
      if (nx->parent == s_) {
         Body()->root = y;
      } else if (x == N(nx->parent)->left) {
         N(nx->parent)->left = y;
      } else {
         N(nx->parent)->right = y;
      }
      ny->left = x;
      nx->parent = y;
   }

   void RotateRight(uint32 x)
   {
      Node *nx = N(x);
      uint32 y = nx->left;
      Node *ny = N(y);
      nx->left = ny->right;
      if (ny->right != s_) {
         N(ny->right)->parent = x;
      }
      ny->parent = nx->parent;
      if (nx->parent == s_) {
         Body()->root = y;
      } else if (x == N(nx->parent)->right) {
         N(nx->parent)->right = y;
      } else {
         N(nx->parent)->left = y;
      }
      ny->right = x;
      nx->parent = y;
   }

   /* prepared: room holds a node made by Prepare, whose own key is key. */
   Node *Insert(Key key, uint32 value, void *room = NULL, bool prepared = false)
   {
      MemPool *pool = &t_->pool;
      uint32 keyWord;
      size_t keyLen = 0;
      if constexpr (K::kString) {
         if (key == NULL) {
            return NULL;
         }
         keyLen = strlen(key) + 1;
      }
      /* The key copy lives right behind its node: one block, and on the same cache line. */
      Node *n = room != NULL ? (Node *)room : (Node *)MemPool_Alloc(pool, sizeof(Node) + keyLen);
      if (n == NULL) {
         return NULL;
      }
      // A prepared node already holds its key, and key points into that same block; clearing the
      // node would wipe the offset of its text.
      if (prepared) {
         keyWord = n->key;
      } else {
         memset(n, 0, sizeof *n);
         if constexpr (K::kString) {
            memcpy(n + 1, key, keyLen);
            keyWord = MemPool_Off(pool, n + 1);
         } else {
            keyWord = (uint32)key;
         }
      }
      uint32 z = O(n);
      n->color = 1;
      n->key = keyWord;
      n->value = value;
      n->parent = n->left = n->right = s_;

      uint32 y = s_;
      uint32 x = Body()->root;
      bool left = false;
      Lcp lcp;
      /*
       * Keys often come in order (a transaction's entries, a commit's new tuples): one at
       * or after the largest goes where the descent would take it, right of the largest,
       * for one comparison. Only for the total orders; a path key may equal a whole range.
       */
      if constexpr (!std::is_same_v<K, PathKeys>) {
         if (x != s_) {
            uint32 m = Max(x);
            if (K::Cmp(key, KeyOf(m)) >= 0) {
               // With x set to the sentinel the descent below is skipped, and left is still false,
               // so the node becomes the right child of the largest, which has none. With 30 the
               // largest, 30 or 35 goes there, while 25 takes the descent.
               y = m;
               x = s_;
            }
         }
      }
      while (x != s_) {
         y = x;
         left = Compare(key, x, &lcp) < 0;
         x = left ? N(x)->left : N(x)->right;
      }
      n->parent = y;
      if (y == s_) {
         Body()->root = z;
      } else if (left) {
         N(y)->left = z;
      } else {
         N(y)->right = z;
      }
      InsertFixup(z);
      Body()->count++;
      return n;
   }

   /*
    * Insert near a node already in the tree: keys that come in runs (the paths of one
    * array's elements, whose indices sort as text, not as numbers) mostly land within a
    * few nodes after the last one inserted, where a search from the root compares the
    * long shared prefix of the paths once per level. Anything else takes the search.
    */
   Node *InsertNear(Key key, uint32 value, const Node *hint, void *room = NULL,
                    Bool *last = NULL, bool prepared = false)
   {
      // Read before the flag is cleared. On entry a true *last promises that hint is the last node
      // of the tree; a stale promise would link the key in the wrong place.
      bool hintLast = last != NULL && *last;
      if (last != NULL) {
         *last = FALSE;
      }
      if constexpr (K::kStrcmp) {
         if (hint != NULL && key != NULL) {
            uint32 p = O(hint);
            const unsigned char *k = (const unsigned char *)key;
            auto before = [&](uint32 x) {   // key sorts before x's key
               const unsigned char *kx = (const unsigned char *)KeyOf(x);
               size_t l = Mismatch(k, kx, 0);
               return (int)k[l] - (int)kx[l] < 0;
            };
            // A key equal to the hint passes as well, so a duplicate still lands behind its
            // equals.
            if (!before(p)) {
               // Each step moves one successor on, and the first gap that fits takes the key:
               // after "e1" with "e2" next, "e10" goes in at once. Eight steps without a gap fall
               // back to the search from the root, and *last then stays FALSE, which costs the
               // next call only its shortcut.
               for (int steps = 0; steps < 8; steps++) {
                  /* After the last node nothing follows: no climb to the root to see so. */
                  uint32 s = hintLast && steps == 0 ? s_ : Succ(p);
                  if (s == s_ || before(s)) {
                     if (last != NULL) {
                        *last = s == s_;
                     }
                     return Link(key, value, p, room, prepared);
                  }
                  p = s;
               }
            }
         }
      }
      return Insert(key, value, room, prepared);
   }

   /* The new node goes right after p, whose successor sorts after key. */
   Node *Link(Key key, uint32 value, uint32 p, void *room, bool prepared = false)
   {
      size_t keyLen = strlen(key) + 1;
      Node *n = room != NULL ? (Node *)room
                             : (Node *)MemPool_Alloc(&t_->pool, sizeof(Node) + keyLen);
      if (n == NULL) {
         return NULL;
      }
      if (!prepared) {
         memcpy(n + 1, key, keyLen);
         n->key = MemPool_Off(&t_->pool, n + 1);
      }
      uint32 z = O(n);
      n->color = 1;
      n->value = value;
      n->left = n->right = s_;
      // There is always one free place between two neighbours: the right link of p, or the left
      // link of its successor. With p = 20, right child 30 and 25 left of that, key 22 goes to the
      // left of 25.
      if (N(p)->right == s_) {
         n->parent = p;
         N(p)->right = z;
      } else {
         uint32 s = Min(N(p)->right);   // the successor: no left child
         n->parent = s;
         N(s)->left = z;
      }
      InsertFixup(z);
      Body()->count++;
      return n;
   }

   // Repairs a red node (colour 1) under a red parent. A red parent is not the root, so the
   // grandparent is a real node. A red uncle allows recolouring and moves the problem two levels
   // up; a black one, the sentinel included, ends it with at most two rotations.
   void InsertFixup(uint32 z)
   {
      while (z != Body()->root && N(N(z)->parent)->color == 1) {
         uint32 p = N(z)->parent;
         uint32 g = N(p)->parent;
         if (p == N(g)->left) {
            uint32 u = N(g)->right;
            if (N(u)->color == 1) {
               N(p)->color = 0;
               N(u)->color = 0;
               N(g)->color = 1;
               z = g;
            } else {
               if (z == N(p)->right) {
                  z = p;
                  RotateLeft(z);
               }
               p = N(z)->parent;
               g = N(p)->parent;
               N(p)->color = 0;
               N(g)->color = 1;
               RotateRight(g);
            }
         } else {
            uint32 u = N(g)->left;
            if (N(u)->color == 1) {
               N(p)->color = 0;
               N(u)->color = 0;
               N(g)->color = 1;
               z = g;
            } else {
               if (z == N(p)->left) {
                  z = p;
                  RotateRight(z);
               }
               p = N(z)->parent;
               g = N(p)->parent;
               N(p)->color = 0;
               N(g)->color = 1;
               RotateLeft(g);
            }
         }
      }
      // Recolouring may have left the root red; blackening it adds one black node to every path
      // alike.
      N(Body()->root)->color = 0;
   }

   // At most one callback runs, the plain function first. With neither set the value is simply
   // dropped.
   void FreeValue(uint32 value)
   {
      if (t_->valueFreeFn != NULL) {
         t_->valueFreeFn(value);
      } else if (t_->valueFreeMethod != NULL) {
         t_->valueFreeMethod(t_, value);
      }
   }

   void Remove(uint32 z)
   {
      // The callback runs while the node is still linked and counted, so it must not change this
      // tree.
      FreeValue(N(z)->value);

      // y is the node that leaves its place: z itself when it lacks a child, otherwise its
      // successor, which has no left child. Either way y has at most one child x to put in its
      // place.
      uint32 y = (N(z)->left == s_ || N(z)->right == s_) ? z : Succ(z);
      uint32 x = N(y)->left != s_ ? N(y)->left : N(y)->right;
      uint32 yp = N(y)->parent;
      // Written even if x is the sentinel, because RemoveFixup has to find the parent of an empty
      // place.
      N(x)->parent = yp;
      if (yp == s_) {
         Body()->root = x;
      } else if (y == N(yp)->left) {
         N(yp)->left = x;
      } else {
         N(yp)->right = x;
      }
      // Taking out a red node leaves the black counts equal, so only a black y needs repair.
      if (N(y)->color == 0) {
         RemoveFixup(x);
      }
      if (y != z) {
         Node *ny = N(y);
         Node *nz = N(z);
         // Copied only after the repair: its rotations may have moved z or changed its children,
         // and y must take the place z has now. y also takes z's colour, so the black counts there
         // do not change.
         ny->parent = nz->parent;
         ny->left = nz->left;
         ny->right = nz->right;
         ny->color = nz->color;
         if (nz->parent == s_) {
            Body()->root = y;
         } else if (z == N(nz->parent)->left) {
            N(nz->parent)->left = y;
         } else {
            N(nz->parent)->right = y;
         }
         N(ny->left)->parent = y;
         N(ny->right)->parent = y;
      }
      /* The sentinel may have been used as a placeholder; it stays black. */
      N(s_)->color = 0;

      MemPool_Free(&t_->pool, N(z));   // with its key
      Body()->count--;
   }

   // The paths through x are one black node short. The loop either passes the shortage up to the
   // parent or settles it with rotations; a red x ends it, as the last line turns it black. The
   // sibling w is a real node, since its side has more black nodes.
   void RemoveFixup(uint32 x)
   {
      while (x != Body()->root && N(x)->color == 0) {
         uint32 p = N(x)->parent;
         if (x == N(p)->left) {
            uint32 w = N(p)->right;
            // A red sibling is rotated above the parent first, which gives x a black sibling and
            // leads to one of the cases below.
            if (N(w)->color == 1) {
               N(w)->color = 0;
               N(p)->color = 1;
               RotateLeft(p);
               w = N(p)->right;
            }
            if (N(N(w)->left)->color == 0 && N(N(w)->right)->color == 0) {
               N(w)->color = 1;
               // Turning w red makes both sides equally short, so the shortage now belongs to p.
               x = p;
            } else {
               // The final rotation needs a red child on the far side of w. If only the near one
               // is red, this rotation brings it up as the new sibling with a red far child.
               if (N(N(w)->right)->color == 0) {
                  N(N(w)->left)->color = 0;
                  N(w)->color = 1;
                  RotateRight(w);
                  w = N(p)->right;
               }
               N(w)->color = N(p)->color;
               N(p)->color = 0;
               N(N(w)->right)->color = 0;
               RotateLeft(p);
               // The rotation has supplied the missing black node; setting x to the root ends the
               // loop.
               x = Body()->root;
            }
         } else {
            uint32 w = N(p)->left;
            if (N(w)->color == 1) {
               N(w)->color = 0;
               N(p)->color = 1;
               RotateRight(p);
               w = N(p)->left;
            }
            if (N(N(w)->right)->color == 0 && N(N(w)->left)->color == 0) {
               N(w)->color = 1;
               x = p;
            } else {
               if (N(N(w)->left)->color == 0) {
                  N(N(w)->right)->color = 0;
                  N(w)->color = 1;
                  RotateLeft(w);
                  w = N(p)->left;
               }
               N(w)->color = N(p)->color;
               N(p)->color = 0;
               N(N(w)->left)->color = 0;
               RotateRight(p);
               x = Body()->root;
            }
         }
      }
      N(x)->color = 0;
   }

   // Returns the first match met from the root. Among equal keys, or for a path key covering
   // several nodes, that need not be the first in order; Bound finds the ends of the run.
   Node *Find(Key key) const
   {
      uint32 x = Body()->root;
      Lcp lcp;
      while (x != s_) {
         int c = Compare(key, x, &lcp);
         if (c == 0) {
            return N(x);
         }
         x = c < 0 ? N(x)->left : N(x)->right;
      }
      return NULL;
   }

   // The first node not before key, or with upper the first one after it; NULL if there is none.
   // With 10, 20, 20, 30, key 20 gives the first 20 or, with upper, 30; key 25 gives 30 either way
   // and 35 gives NULL.
   Node *Bound(Key key, bool upper) const
   {
      uint32 x = Body()->root;
      Lcp lcp;
      while (x != s_) {
         int c = Compare(key, x, &lcp);
         if (c < 0) {
            if (N(x)->left == s_) {
               return N(x);
            }
            x = N(x)->left;
         } else if (c > 0) {
            if (N(x)->right == s_) {
               return Ptr(Succ(x));
            }
            x = N(x)->right;
         } else if (upper) {
            // Equal nodes are neighbours in order, so the run is walked from the match that was
            // hit; the cost grows with the length of the run.
            while (x != s_ && K::Cmp(key, KeyOf(x)) == 0) {
               x = Succ(x);
            }
            return Ptr(x);
         } else {
            uint32 p;
            while ((p = Pred(x)) != s_ && K::Cmp(key, KeyOf(p)) == 0) {
               x = p;
            }
            return N(x);
         }
      }
      return NULL;
   }

   Node *First() const
   {
      uint32 r = Body()->root;
      return r == s_ ? NULL : N(Min(r));
   }

   Node *Last() const
   {
      uint32 r = Body()->root;
      return r == s_ ? NULL : N(Max(r));
   }

private:
   StrTree *t_;
   char *base_;
   uint32 s_;
};

// Sets up an empty tree in view->pool, which the caller must have filled in. The callbacks and the
// owned flag are not touched. On failure body is NULL, which TreeDestroy accepts.
Bool
TreeInit(StrTree *view)
{
   MemPool *pool = &view->pool;
   StrTreeBody *body = (StrTreeBody *)MemPool_Calloc(pool, 1, sizeof *body);
   Node *s = body != NULL ? (Node *)MemPool_Calloc(pool, 1, sizeof *s) : NULL;
   if (s == NULL) {
      MemPool_Free(pool, body);
      view->body = NULL;
      return FALSE;
   }
   uint32 so = MemPool_Off(pool, s);
   // The sentinel points at itself and is black, so reading the colour or a child of a missing
   // node needs no test.
   s->parent = s->left = s->right = so;
   s->color = 0;
   body->root = so;
   body->sentinel = so;
   body->count = 0;
   view->body = body;
   return TRUE;
}

// The view comes from the pool too and keeps its own copy of the MemPool, so the caller's struct
// need not outlive the call. owned = 1 makes TreeDestroy free the view as well.
StrTree *
TreeCreateInPool(const MemPool *pool)
{
   MemPool copy = *pool;
   StrTree *view = (StrTree *)MemPool_CallocAligned(&copy, sizeof *view);
   if (view == NULL) {
      return NULL;
   }
   view->pool = copy;
   view->valueFreeFn = NULL;
   view->valueFreeMethod = NULL;
   view->owned = 1;
   if (!TreeInit(view)) {
      MemPool_FreeAligned(&copy, view);
      return NULL;
   }
   return view;
}

StrTree *
TreeCreate()
{
   MemPool pool;
   MemPoolStdHeap_Init(&pool);
   return TreeCreateInPool(&pool);
}

// Removes from first up to but not including end; a NULL end means through the last node. end must
// not come before first, or the walk runs to the end of the tree.
template <class K>
void
TreeRemoveRange(StrTree *view, Node *first, Node *end)
{
   Rb<K> rb(view);
   while (first != NULL && first != end) {
      // Taken before the removal frees first; it stays valid because removal relinks nodes and
      // does not move their contents.
      Node *next = rb.Ptr(rb.Succ(rb.O(first)));
      rb.Remove(rb.O(first));
      first = next;
   }
}

/*
 * Removing every node: the same values are freed in the same (key) order as removing
 * them one by one, but no rebalancing is done for nodes that all go.
 */
template <class K>
void
TreeClear(StrTree *view)
{
   Rb<K> rb(view);
   StrTreeBody *body = view->body;
   uint32 s = body->sentinel;
   // A pass of its own, because Succ needs the links that the freeing below cuts.
   for (Node *n = rb.First(); n != NULL; n = rb.Ptr(rb.Succ(rb.O(n)))) {
      rb.FreeValue(n->value);
   }
   /* Free by walking down to leaves and cutting them off, bottom up. */
   uint32 x = body->root;
   // Needs neither recursion nor a stack: each freed leaf is unhooked from its parent, so the
   // walk, back at the parent, takes the other child or finds a leaf. The root's parent is the
   // sentinel, which ends the loop.
   while (x != s) {
      Node *n = rb.N(x);
      if (n->left != s) {
         x = n->left;
      } else if (n->right != s) {
         x = n->right;
      } else {
         uint32 p = n->parent;
         if (p != s) {
            Node *pn = rb.N(p);
            if (pn->left == x) {
               pn->left = s;
            } else {
               pn->right = s;
            }
         }
         MemPool_Free(&view->pool, n);
         x = p;
      }
   }
   body->root = s;
   body->count = 0;
   Node *sn = rb.N(s);
   sn->parent = sn->left = sn->right = s;
   sn->color = 0;
}

// Frees values, nodes, sentinel and body, and the view only if it is owned. The sentinel goes
// before the body, where its offset is kept.
template <class K>
void
TreeDestroy(StrTree *view)
{
   if (view == NULL) {
      return;
   }
   if (view->body != NULL) {
      TreeClear<K>(view);
      MemPool *pool = &view->pool;
      MemPool_Free(pool, MemPool_Ptr(pool, view->body->sentinel));
      MemPool_Free(pool, view->body);
      view->body = NULL;
   }
   if (view->owned) {
      // The view holds the pool that it is freed from, so the pool is copied out first.
      MemPool pool = view->pool;
      MemPool_FreeAligned(&pool, view);
   }
}

} // namespace

// Defines the public functions of one tree kind. The view does not record its key policy, so a
// tree must be used through one prefix only. Setting either kind of free callback clears the
// other. Prev of NULL gives the last node, while Next needs a real node.
#define RBTREE_DEFINE(P, K)                                                           \
   extern "C" StrTree *P##_Create(void) { return TreeCreate(); }                     \
   extern "C" StrTree *P##_CreateInPool(const MemPool *pool)                         \
   {                                                                                 \
      return TreeCreateInPool(pool);                                                 \
   }                                                                                 \
   extern "C" Bool P##_Init(StrTree *view) { return TreeInit(view); }                \
   extern "C" void P##_Destroy(StrTree *view) { TreeDestroy<K>(view); }              \
   extern "C" void P##_Clear(StrTree *view) { TreeClear<K>(view); }                  \
   extern "C" int32 P##_Count(const StrTree *view) { return view->body->count; }     \
   extern "C" StrTreeValueFreeFn P##_SetValueFreeFn(StrTree *view,                   \
                                                    StrTreeValueFreeFn fn)           \
   {                                                                                 \
      StrTreeValueFreeFn old = view->valueFreeFn;                                    \
      view->valueFreeFn = fn;                                                        \
      view->valueFreeMethod = NULL;                                                  \
      return old;                                                                    \
   }                                                                                 \
   extern "C" StrTreeValueFreeMethod P##_SetValueFreeMethod(StrTree *view,           \
                                                            StrTreeValueFreeMethod m) \
   {                                                                                 \
      StrTreeValueFreeMethod old = view->valueFreeMethod;                            \
      view->valueFreeMethod = m;                                                     \
      view->valueFreeFn = NULL;                                                      \
      return old;                                                                    \
   }                                                                                 \
   extern "C" StrTreeNode *P##_Insert(StrTree *view, K::Key key, uint32 value)       \
   {                                                                                 \
      return Rb<K>(view).Insert(key, value);                                         \
   }                                                                                 \
   extern "C" StrTreeNode *P##_InsertNear(StrTree *view, K::Key key, uint32 value,  \
                                          const StrTreeNode *hint)                  \
   {                                                                                 \
      return Rb<K>(view).InsertNear(key, value, hint);                               \
   }                                                                                 \
   extern "C" StrTreeNode *P##_Find(const StrTree *view, K::Key key)                 \
   {                                                                                 \
      return Rb<K>(view).Find(key);                                                  \
   }                                                                                 \
   extern "C" StrTreeNode *P##_LowerBound(const StrTree *view, K::Key key)           \
   {                                                                                 \
      return Rb<K>(view).Bound(key, false);                                          \
   }                                                                                 \
   extern "C" StrTreeNode *P##_UpperBound(const StrTree *view, K::Key key)           \
   {                                                                                 \
      return Rb<K>(view).Bound(key, true);                                           \
   }                                                                                 \
   extern "C" StrTreeNode *P##_First(const StrTree *view)                            \
   {                                                                                 \
      return Rb<K>(view).First();                                                    \
   }                                                                                 \
   extern "C" StrTreeNode *P##_Next(const StrTree *view, const StrTreeNode *node)    \
   {                                                                                 \
      Rb<K> rb(view);                                                                \
      return rb.Ptr(rb.Succ(rb.O(node)));                                            \
   }                                                                                 \
   extern "C" StrTreeNode *P##_Prev(const StrTree *view, const StrTreeNode *node)    \
   {                                                                                 \
      Rb<K> rb(view);                                                                \
      return node == NULL ? rb.Last() : rb.Ptr(rb.Pred(rb.O(node)));                 \
   }                                                                                 \
   extern "C" void P##_Remove(StrTree *view, StrTreeNode *node)                      \
   {                                                                                 \
      Rb<K>(view).Remove(Rb<K>(view).O(node));                                       \
   }                                                                                 \
   extern "C" void P##_RemoveRange(StrTree *view, StrTreeNode *first,                \
                                   StrTreeNode *end)                                 \
   {                                                                                 \
      TreeRemoveRange<K>(view, first, end);                                          \
   }

RBTREE_DEFINE(StrTree, StrKeys)

extern "C" size_t
StrTree_NodeSize(const char *key)
{
   return StrTree_NodeSizeLen(strlen(key));
}

// Copies the key into room instead of allocating. room needs space for the node, the key and its
// NUL, and must lie in the view's pool. Remove and Clear pass it to MemPool_Free like any other
// node.
extern "C" StrTreeNode *
StrTree_InsertNearIn(StrTree *view, const char *key, uint32 value, const StrTreeNode *hint,
                     void *room, Bool *last)
{
   if (key == NULL || room == NULL) {
      return NULL;
   }
   return Rb<StrKeys>(view).InsertNear(key, value, hint, room, last);
}

extern "C" StrTreeNode *
StrTree_PrepareIn(StrTree *view, const char *key, uint32 value, void *room)
{
   if (key == NULL || room == NULL) {
      return NULL;
   }
   return StrTree_PrepareInLen(view, key, strlen(key), value, room);
}

// Fills in a node without linking it: root and count stay as they are, and no search finds it
// before StrTree_LinkNear. keyLen leaves out the NUL, which is added here, so room must hold one
// byte more than node and key.
extern "C" StrTreeNode *
StrTree_PrepareInLen(StrTree *view, const char *key, size_t keyLen, uint32 value, void *room)
{
   if (key == NULL || room == NULL) {
      return NULL;
   }
   StrTreeNode *n = (StrTreeNode *)room;
   memset(n, 0, sizeof *n);
   memcpy(n + 1, key, keyLen);
   ((char *)(n + 1))[keyLen] = '\0';
   n->key = MemPool_Off(&view->pool, n + 1);
   n->value = value;
   n->parent = n->left = n->right = view->body->sentinel;
   return n;
}

// Links a prepared node using the key and value it already carries. Nothing is allocated, so it
// does not fail for want of memory. The node must not be linked already.
extern "C" StrTreeNode *
StrTree_LinkNear(StrTree *view, StrTreeNode *node, const StrTreeNode *hint, Bool *last)
{
   Rb<StrKeys> rb(view);
   return rb.InsertNear(rb.KeyOf(rb.O(node)), node->value, hint, node, last, true);
}

extern "C" Bool
StrTree_IsLinked(const StrTree *view, const StrTreeNode *node)
{
   /* A prepared node's links are all the sentinel; in the tree only the root's parent is. */
   return node->parent != view->body->sentinel ||
          view->body->root == MemPool_Off(&view->pool, node);
}

// Empties the tree without visiting its nodes: no value is freed and no node goes back to the
// pool, so their memory is left to whoever holds it. The sentinel is reset to the state TreeInit
// gives it.
extern "C" void
StrTree_Forget(StrTree *view)
{
   StrTreeBody *body = view->body;
   uint32 s = body->sentinel;
   body->root = s;
   body->count = 0;
   Node *sn = (Node *)MemPool_Ptr(&view->pool, s);
   sn->parent = sn->left = sn->right = s;
   sn->color = 0;
}
// InsertNear of these two kinds ignores the hint and searches from the root. With "a/b", "a/c" and
// "b" in a PathTree, the lower bound of "a/" is "a/b" and the upper bound is "b", which encloses
// the subtree.
RBTREE_DEFINE(PathTree, PathKeys)
RBTREE_DEFINE(IdTree, IdKeys)
