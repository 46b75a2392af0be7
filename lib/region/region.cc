/*
 * Banded regions with box contents. See region.h.
 */
#define ZV_SOURCE_FILE "lib/region/region"

#include "region.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "vm_assert.h"

// Shared starting value for extents: no area, corner at (0, 0).
miRegionBox miEmptyBox = {0, 0, 0, 0, 0, 0, 0, 0};
// A region's data pointer has three forms: null for a single box held in extents, one of these two
// shared headers, or a heap list. Size 0 marks the shared ones. Both have no boxes, so a failed
// region is told from an empty one by the address of its header alone.
miRegionData miEmptyData = {0, 0};
miRegionData miBrokenData = {0, 0};
// Returned by miRegionNew when memory runs out, so callers get a region in the failed state
// instead of null. It is static, and miRegionFree skips it.
miRegion miBrokenRegion = {{0, 0, 0, 0, 0, 0, 0, 0}, &miBrokenData};

namespace {

// True when there is no heap list to free or to write into. Heap lists have a size of at least 1,
// because AllocData refuses 0.
inline bool IsStatic(const miRegionData *d) { return d == nullptr || d->size == 0; }
inline int32 NumRects(const miRegion *r) { return r->data ? r->data->numRects : 1; }
// Gives both forms one view: the list, or the extents as a list of one. The pointer goes stale
// when the list grows or is freed, so it has to be fetched again after an append.
inline miRegionBox *Boxes(const miRegion *r)
{
   return r->data ? MI_REGION_BOXES(r->data) : const_cast<miRegionBox *>(&r->extents);
}
inline bool Broken(const miRegion *r) { return r->data == &miBrokenData; }
// A failed region has no boxes either, so callers that must pass the failure on also test Broken.
inline bool NoBoxes(const miRegion *r) { return r->data && r->data->numRects == 0; }

// Allocates the header and n boxes in one block, with the boxes right behind the header. Counts
// below 1 or above 1 << 26 give null just as a failed malloc does, which keeps sizes well inside
// int32.
miRegionData *AllocData(int64 n)
{
   if (n <= 0 || n > (1 << 26)) {
      return nullptr;
   }
   auto *d = static_cast<miRegionData *>(
      malloc(sizeof(miRegionData) + size_t(n) * sizeof(miRegionBox)));
   if (d) {
      d->size = int32(n);
      d->numRects = 0;
   }
   return d;
}

// Leaves r->data pointing at the freed block, so the caller has to store a new value before the
// region is used again.
void FreeData(miRegion *r)
{
   if (!IsStatic(r->data)) {
      free(r->data);
   }
}

/* Contents that can be produced as one rectangle when the boxes sit side by side. */
bool CompatH(const miRegionBox &a, const miRegionBox &b)
{
   if (a.kind != b.kind) {
      // The cast to unsigned turns a negative kind into a large number, so one comparison covers
      // both ends of the range 0 to 2.
      if ((uint32)a.kind > 2 || (uint32)b.kind > 2) {
         NOT_IMPLEMENTED();
      }
      return false;
   }
   switch (a.kind) {
   case miRegionUpdateRect: return true;
   case miRegionROPFillRect: return a.p1 == b.p1 && a.p2 == b.p2;
   case miRegionPresent3DRect:
      // The source must run on across the seam: x1 = 0 with source 100 fits x1 = 10 with source
      // 110, as both differences are 100. The source row has to be equal.
      return a.p1 == b.p1 && a.p2 - a.x1 == b.p2 - b.x1 && a.p3 == b.p3;
   default: NOT_IMPLEMENTED();
   }
}

/* The same for a box above another. */
bool CompatV(const miRegionBox &a, const miRegionBox &b)
{
   if (a.kind != b.kind) {
      if ((uint32)a.kind > 2 || (uint32)b.kind > 2) {
         NOT_IMPLEMENTED();
      }
      return false;
   }
   switch (a.kind) {
   case miRegionUpdateRect: return true;
   case miRegionROPFillRect: return a.p1 == b.p1 && a.p2 == b.p2;
   case miRegionPresent3DRect:
      // The same test turned by 90 degrees: the source column is equal and the source row advances
      // with y1.
      return a.p1 == b.p1 && a.p2 == b.p2 && a.p3 - a.y1 == b.p3 - b.y1;
   default: NOT_IMPLEMENTED();
   }
}

/* A piece of a box keeps its content; a 3D source moves with the piece's corner. */
inline miRegionBox Cut(const miRegionBox &b, int32 x1, int32 y1, int32 x2, int32 y2)
{
   miRegionBox r = b;
   // The source corner moves by as much as the cut takes off the left and top. A box at x1 = 10
   // with p2 = 100, cut to start at 15, gets p2 = 105. Cutting the right or bottom changes nothing
   // in the content.
   if (b.kind == miRegionPresent3DRect) {
      r.p2 = b.p2 + (x1 - b.x1);
      r.p3 = b.p3 + (y1 - b.y1);
   }
   r.x1 = x1;
   r.y1 = y1;
   r.x2 = x2;
   r.y2 = y2;
   return r;
}

/* Takes another box's content, shifted to this box's own corner. */
inline void TakeContent(miRegionBox *b, const miRegionBox &from)
{
   b->kind = from.kind;
   b->p1 = from.p1;
   b->p2 = from.p2;
   b->p3 = from.p3;
   if (from.kind == miRegionPresent3DRect) {
      b->p2 = from.p2 + (b->x1 - from.x1);
      b->p3 = from.p3 + (b->y1 - from.y1);
   }
}

inline bool Contains(const miRegionBox &outer, const miRegionBox &inner)
{
   return outer.x1 <= inner.x1 && outer.y1 <= inner.y1 && outer.x2 >= inner.x2 &&
          outer.y2 >= inner.y2;
}

// Boxes are half-open, so [0, 10) and [10, 20) touch without overlapping.
inline bool Overlap(const miRegionBox &a, const miRegionBox &b)
{
   return b.x1 < a.x2 && a.x1 < b.x2 && b.y1 < a.y2 && a.y1 < b.y2;
}

/* Appending to a region's list under construction. */
inline bool Append(miRegion *r, const miRegionBox &b)
{
   // Shared headers must not be written to, so they are replaced by a heap list here too. Growing
   // may move the list, and a failure leaves the region broken.
   if (IsStatic(r->data) || r->data->numRects == r->data->size) {
      if (!miRegionReserve(r, 1)) {
         return false;
      }
   }
   MI_REGION_BOXES(r->data)[r->data->numRects++] = b;
   return true;
}

/*
 * Joins the band starting at curStart with the band before it (prevStart) when they
 * touch and their boxes line up with compatible contents. Returns where the last band
 * now starts.
 */
int32 Coalesce(miRegion *r, int32 prevStart, int32 curStart)
{
   if (IsStatic(r->data)) {
      return curStart;
   }
   int32 n = r->data->numRects;
   int32 count = curStart - prevStart;
   // Needs an earlier band with exactly as many boxes as the new one, and the new one has to run
   // to the end of the list, since joining drops the tail.
   if (prevStart < 0 || count <= 0 || count != n - curStart) {
      return curStart;
   }
   miRegionBox *boxes = MI_REGION_BOXES(r->data);
   miRegionBox *p = boxes + prevStart, *c = boxes + curStart;
   if (p->y2 != c->y1) {
      return curStart;
   }
   for (int32 i = 0; i < count; i++) {
      // Every pair is checked before anything is changed, so a mismatch in the last box leaves
      // both bands as they were.
      if (p[i].x1 != c[i].x1 || p[i].x2 != c[i].x2 || !CompatV(p[i], c[i])) {
         return curStart;
      }
   }
   int32 y2 = c->y2;
   for (int32 i = 0; i < count; i++) {
      p[i].y2 = y2;
   }
   // The upper band now reaches down to y2 and the lower one is cut off the list. Bands [0, 10)
   // and [10, 20) with one box each at x 5 to 9 become a single box with y from 0 to 20.
   r->data->numRects = curStart;
   return prevStart;
}

// Two work arrays for BandUnion, kept through one Combine so that each band does not allocate
// anew, and freed by the destructor.
struct Scratch {
   miRegionBox *a = nullptr, *b = nullptr;
   int32 cap = 0;
   ~Scratch() { free(a); free(b); }
   bool Ensure(int32 n)
   {
      if (n <= cap) {
         return true;
      }
      int32 want = std::max(n, cap * 2);
      auto *na = static_cast<miRegionBox *>(realloc(a, size_t(want) * sizeof(miRegionBox)));
      if (!na) {
         return false;
      }
      // Each pointer is stored as soon as its realloc succeeds, and cap is raised after both. If
      // the second fails, a is merely larger than cap says and both arrays can still be freed.
      a = na;
      auto *nb = static_cast<miRegionBox *>(realloc(b, size_t(want) * sizeof(miRegionBox)));
      if (!nb) {
         return false;
      }
      b = nb;
      cap = want;
      return true;
   }
};

// Called for one strip [ytop, ybot) that both operands cover, with the boxes of one band from
// each; neither range is empty. The function appends its result from left to right and returns
// false when memory runs out.
typedef bool (*BandOp)(miRegion *r, const miRegionBox *r1, const miRegionBox *r1End,
                       const miRegionBox *r2, const miRegionBox *r2End, int32 ytop,
                       int32 ybot, Bool *overlap, Scratch *s);

/* The pieces of r1's boxes that r2's boxes leave, written through emit. */
template <typename Emit>
bool SubtractRow(const miRegionBox *r1, const miRegionBox *r1End,
                 const miRegionBox *r2, const miRegionBox *r2End, int32 ytop,
                 int32 ybot, Emit emit)
{
   // x is the left end of what is still undecided in the current r1 box. With r1 = [0, 10) and r2
   // = [3, 5), the piece [0, 3) is emitted, x becomes 5, and the last loop emits [5, 10).
   int32 x = r1->x1;
   while (r1 != r1End && r2 != r2End) {
      if (r2->x2 <= x) {
         r2++;
      } else if (r2->x1 <= x) {
         x = r2->x2;
         // The r2 box covers the rest of this r1 box. r2 is not advanced, as it may reach into the
         // next r1 box as well.
         if (x >= r1->x2) {
            if (++r1 != r1End) {
               x = r1->x1;
            }
         } else {
            r2++;
         }
      } else if (r2->x1 < r1->x2) {
         if (!emit(Cut(*r1, x, ytop, r2->x1, ybot))) {
            return false;
         }
         x = r2->x2;
         if (x >= r1->x2) {
            if (++r1 != r1End) {
               x = r1->x1;
            }
         } else {
            r2++;
         }
      } else {
         // This r2 box starts beyond the r1 box, so what is left of the r1 box survives whole.
         if (r1->x2 > x && !emit(Cut(*r1, x, ytop, r1->x2, ybot))) {
            return false;
         }
         if (++r1 != r1End) {
            x = r1->x1;
         }
      }
   }
   // No r2 boxes remain. The first pass starts at x, which may lie inside a partly used box; later
   // ones start at their own left edge.
   while (r1 != r1End) {
      if (!emit(Cut(*r1, x, ytop, r1->x2, ybot))) {
         return false;
      }
      if (++r1 != r1End) {
         x = r1->x1;
      }
   }
   return true;
}

bool BandSubtract(miRegion *r, const miRegionBox *r1, const miRegionBox *r1End,
                  const miRegionBox *r2, const miRegionBox *r2End, int32 ytop, int32 ybot,
                  Bool *, Scratch *)
{
   return SubtractRow(r1, r1End, r2, r2End, ytop, ybot,
                      [r](const miRegionBox &b) { return Append(r, b); });
}

bool BandIntersect(miRegion *r, const miRegionBox *r1, const miRegionBox *r1End,
                   const miRegionBox *r2, const miRegionBox *r2End, int32 ytop,
                   int32 ybot, Bool *, Scratch *)
{
   while (r1 != r1End && r2 != r2End) {
      int32 x1 = std::max(r1->x1, r2->x1);
      int32 x2 = std::min(r1->x2, r2->x2);
      // The overlap takes its content from the second operand, with a 3D source shifted to the new
      // corner.
      if (x1 < x2 && !Append(r, Cut(*r2, x1, ytop, x2, ybot))) {
         return false;
      }
      // Whichever box ends at x2 is finished; both advance when they end together.
      if (r1->x2 == x2) {
         r1++;
      }
      if (r2->x2 == x2) {
         r2++;
      }
   }
   return true;
}

// Where the operands overlap, the content of r2 wins: r1 is first reduced to the parts outside r2,
// and those are then merged with r2's boxes in order of x1 and joined where contents allow.
bool BandUnion(miRegion *r, const miRegionBox *r1, const miRegionBox *r1End,
               const miRegionBox *r2, const miRegionBox *r2End, int32 ytop, int32 ybot,
               Bool *overlap, Scratch *s)
{
   int32 n1 = int32(r1End - r1), n2 = int32(r2End - r2);
   // Both arrays get the same capacity, and the larger need is that of the merged list: up to n1 +
   // n2 pieces and n2 boxes of r2.
   if (!s->Ensure(n1 + 2 * n2 + 2)) {
      return false;
   }
   int32 np = 0;
   miRegionBox *pieces = s->a;
   SubtractRow(r1, r1End, r2, r2End, ytop, ybot, [&](const miRegionBox &b) {
      pieces[np++] = b;
      return true;
   });
   /* Pieces number at most n1 + n2 (each r2 box splits at most one more). */
   miRegionBox *merged = s->b;
   int32 nm = 0, i = 0;
   const miRegionBox *q = r2;
   while (i < np || q != r2End) {
      // A plain merge of two sorted lists. Pieces and r2 boxes do not overlap, so comparing x1 is
      // enough to order them.
      if (q == r2End || (i < np && pieces[i].x1 < q->x1)) {
         merged[nm++] = pieces[i++];
      } else {
         merged[nm++] = Cut(*q, q->x1, ytop, q->x2, ybot);
         q++;
      }
   }
   if (nm == 0) {
      return true;
   }
   miRegionBox cur = merged[0];
   for (int32 k = 1; k < nm; k++) {
      const miRegionBox &next = merged[k];
      // Touching boxes are joined if one rectangle can produce both contents. With different
      // contents they stay separate although they touch, so neighbours in a band may share an
      // edge.
      if (next.x1 <= cur.x2 && CompatH(cur, next)) {
         if (next.x1 < cur.x2) {
            *overlap = TRUE;
         }
         cur.x2 = std::max(cur.x2, next.x2);
      } else {
         if (!Append(r, cur)) {
            return false;
         }
         cur = next;
      }
   }
   return Append(r, cur);
}

/* Appends boxes [b, e) unchanged, in one copy. */
bool AppendMany(miRegion *r, const miRegionBox *b, const miRegionBox *e)
{
   int32 n = int32(e - b);
   if (n == 0) {
      return true;
   }
   int32 have = IsStatic(r->data) ? 0 : r->data->size - r->data->numRects;
   if (have < n) {
      int32 count = IsStatic(r->data) ? 0 : r->data->numRects;
      // Asks for at least as many boxes as are already there, so that repeated appends double the
      // list instead of reallocating each time.
      if (!miRegionReserve(r, std::max(n - have, count))) {
         return false;
      }
   }
   memcpy(MI_REGION_BOXES(r->data) + r->data->numRects, b, size_t(n) * sizeof *b);
   r->data->numRects += n;
   return true;
}

/* Appends boxes [b, e) cut to [top, bot). */
bool AppendBand(miRegion *r, const miRegionBox *b, const miRegionBox *e, int32 top,
                int32 bot)
{
   // All boxes of a band have the same top and bottom, so testing the first tells whether the band
   // can be copied uncut.
   if (b != e && b->y1 == top && b->y2 == bot) {
      return AppendMany(r, b, e);
   }
   for (; b != e; b++) {
      if (!Append(r, Cut(*b, b->x1, top, b->x2, bot))) {
         return false;
      }
   }
   return true;
}

// Returns one past the last box with the same y1, which is the end of the band. b must point at a
// box, not at end.
inline const miRegionBox *BandEnd(const miRegionBox *b, const miRegionBox *end)
{
   int32 y1 = b->y1;
   const miRegionBox *e = b + 1;
   while (e != end && e->y1 == y1) {
      e++;
   }
   return e;
}

// The sweep behind union, intersection and subtraction. It walks both lists in strips of y: strips
// held by one operand are copied if its keep flag is set, and strips held by both go to op. It
// does not set the extents unless a single box remains, so callers do that. Both operands must
// have at least one box.
bool Combine(miRegion *newReg, miRegion *reg1, miRegion *reg2, BandOp op, bool keep1,
             bool keep2, Bool *overlap)
{
   if (Broken(reg1) || Broken(reg2)) {
      return miRegionMarkBroken(newReg);
   }
   /* Operands without a list are read from copies, since newReg may be one of them. */
   miRegionBox one1 = reg1->extents, one2 = reg2->extents;
   int32 n1 = NumRects(reg1), n2 = NumRects(reg2);
   const miRegionBox *b1 = reg1->data ? MI_REGION_BOXES(reg1->data) : &one1;
   const miRegionBox *b2 = reg2->data ? MI_REGION_BOXES(reg2->data) : &one2;

   miRegionData *aside = nullptr;
   // The result is built in a new list while b1 or b2 still reads the old one, which is kept in
   // aside until the sweep ends.
   if ((newReg == reg1 || newReg == reg2) && !IsStatic(newReg->data)) {
      aside = newReg->data;
      newReg->data = &miEmptyData;
   } else if (newReg->data == nullptr || Broken(newReg)) {
      newReg->data = &miEmptyData;
   } else {
      newReg->data->numRects = 0;
   }

   Scratch scratch;
   bool ok = true;
   // An estimate that spares most sweeps from growing the list; Append still grows it when a
   // result needs more.
   int32 need = std::max(n1, n2) * 2;
   if (IsStatic(newReg->data) || newReg->data->size < need) {
      ok = miRegionReserve(newReg, need - (IsStatic(newReg->data) ? 0 :
                                           newReg->data->size));
   }

   const miRegionBox *r1 = b1, *r1End = b1 + n1, *r2 = b2, *r2End = b2 + n2;
   // ybot is the bottom of the strip last handled. Starting at the smaller top makes the first
   // strip begin at its band's own y1.
   int32 ybot = std::min(r1->y1, r2->y1);
   int32 prevBand = -1;
   auto count = [&]() { return IsStatic(newReg->data) ? 0 : newReg->data->numRects; };

   while (ok && r1 != r1End && r2 != r2End) {
      const miRegionBox *r1BandEnd = BandEnd(r1, r1End);
      const miRegionBox *r2BandEnd = BandEnd(r2, r2End);
      int32 ytop;
      if (r1->y1 < r2->y1) {
         if (keep1) {
            // With r1 [0, 10) and r2 [4, 6): [0, 4) is kept from r1, op gets [4, 6), and the code
            // after the loop appends [6, 10). The max with ybot stops a partly used band from
            // being output twice.
            int32 top = std::max(r1->y1, ybot), bot = std::min(r1->y2, r2->y1);
            if (top != bot) {
               int32 cur = count();
               ok = AppendBand(newReg, r1, r1BandEnd, top, bot);
               prevBand = Coalesce(newReg, prevBand, cur);
            }
         }
         ytop = r2->y1;
      } else if (r2->y1 < r1->y1) {
         if (keep2) {
            int32 top = std::max(r2->y1, ybot), bot = std::min(r2->y2, r1->y1);
            if (top != bot) {
               int32 cur = count();
               ok = AppendBand(newReg, r2, r2BandEnd, top, bot);
               prevBand = Coalesce(newReg, prevBand, cur);
            }
         }
         ytop = r1->y1;
      } else {
         ytop = r1->y1;
      }
      ybot = std::min(r1->y2, r2->y2);
      // False if the bands do not meet. For [0, 3) and [5, 8) ytop is 5 and ybot 3, and the loop
      // just moves past the upper band.
      if (ok && ytop < ybot) {
         int32 cur = count();
         ok = op(newReg, r1, r1BandEnd, r2, r2BandEnd, ytop, ybot, overlap, &scratch);
         // op may append nothing, in which case there is no new band and prevBand stays where it
         // was.
         if (count() > cur) {
            prevBand = Coalesce(newReg, prevBand, cur);
         }
      }
      // Just the band that ends at ybot is done; the other stays current and goes on from ybot in
      // the next round.
      if (r1->y2 == ybot) {
         r1 = r1BandEnd;
      }
      if (r2->y2 == ybot) {
         r2 = r2BandEnd;
      }
   }

   const miRegionBox *rest = nullptr, *restEnd = nullptr;
   if (r1 != r1End && keep1) {
      rest = r1;
      restEnd = r1End;
   } else if (r2 != r2End && keep2) {
      rest = r2;
      restEnd = r2End;
   }
   if (ok && rest) {
      const miRegionBox *bandEnd = BandEnd(rest, restEnd);
      int32 cur = count();
      // The first remaining band may be partly used, so it is cut at ybot and offered for joining.
      // The bands after it are whole and already fit each other, so they are copied in one go.
      ok = AppendBand(newReg, rest, bandEnd, std::max(ybot, rest->y1), rest->y2);
      if (ok) {
         Coalesce(newReg, prevBand, cur);
         ok = AppendMany(newReg, bandEnd, restEnd);
      }
   }

   // From here on b1 and b2 may point at freed memory. aside is null when the result had no list
   // to protect, and free accepts that.
   free(aside);
   if (!ok) {
      return miRegionMarkBroken(newReg);
   }
   int32 n = count();
   if (n == 0) {
      FreeData(newReg);
      newReg->data = &miEmptyData;
   } else if (n == 1) {
      // A single box goes back to the form without a list. It is copied, content included, before
      // the list holding it is freed.
      newReg->extents = MI_REGION_BOXES(newReg->data)[0];
      FreeData(newReg);
      // Gives memory back when over half of a list of more than 50 is unused. If realloc fails,
      // the larger list simply stays.
      newReg->data = nullptr;
   } else if (n < newReg->data->size / 2 && newReg->data->size > 50) {
      auto *d = static_cast<miRegionData *>(
         realloc(newReg->data, sizeof(miRegionData) + size_t(n) * sizeof(miRegionBox)));
      if (d) {
         d->size = n;
         newReg->data = d;
      }
   }
   return true;
}

/*
 * Union in place with a box below the region or right of its last box in its last band:
 * regions built in raster order grow by appending, not by a pass over every box.
 */
bool AppendFast(miRegion *r, const miRegionBox &b)
{
   int32 n = r->data->numRects;
   if (n == 0 || b.x1 >= b.x2 || b.y1 >= b.y2) {
      return false;
   }
   miRegionBox *boxes = MI_REGION_BOXES(r->data);
   // A copy and not a reference, because Append may move the list.
   const miRegionBox last = boxes[n - 1];
   bool below = b.y1 >= last.y2;
   bool right = b.y1 == last.y1 && b.y2 == last.y2 && b.x1 >= last.x2;
   if (!below && !right) {
      return false;
   }
   int32 lastStart = n - 1;
   while (lastStart > 0 && boxes[lastStart - 1].y1 == last.y1) {
      lastStart--;
   }
   // Touches the last box with a matching content, so the box is widened in place and n stays the
   // same.
   if (right && b.x1 == last.x2 && CompatH(last, b)) {
      boxes[n - 1].x2 = b.x2;
   } else if (!Append(r, b)) {
      return false;
   } else {
      boxes = MI_REGION_BOXES(r->data);
   }
   if (below) {
      Coalesce(r, lastStart, n);
   } else if (lastStart > 0) {
      // A wider or longer last band may now line up with the band above it, so the start of that
      // band is looked up and the join is tried.
      int32 prevStart = lastStart - 1;
      while (prevStart > 0 && boxes[prevStart - 1].y1 == boxes[lastStart - 1].y1) {
         prevStart--;
      }
      Coalesce(r, prevStart, lastStart);
   }
   r->extents.x1 = std::min(r->extents.x1, b.x1);
   r->extents.y1 = std::min(r->extents.y1, b.y1);
   r->extents.x2 = std::max(r->extents.x2, b.x2);
   r->extents.y2 = std::max(r->extents.y2, b.y2);
   return true;
}

/*
 * Union in place with a box in a gap between bands, touching neither neighbour: it is a
 * band of its own, moved in, with no sweep and no allocation while the list has room.
 * Returns false to leave the region to the other ways (nothing is changed then).
 */
bool InsertBandFast(miRegion *r, const miRegionBox &b, bool *failed)
{
   *failed = false;
   int32 n = r->data->numRects;
   if (n == 0) {
      return false;
   }
   miRegionBox *boxes = MI_REGION_BOXES(r->data);
   // Finds the first box whose bottom is below b.y1, the place where b would go. With bands [0,
   // 10) and [30, 40) and b at [15, 20), i is 1, and b fits between them.
   int32 i = int32(std::lower_bound(boxes, boxes + n, b.y1,
      [](const miRegionBox &x, int32 y) { return x.y2 <= y; }) - boxes);
   // Equality counts as contact on both sides: a band that touches b might have to be joined with
   // it, and this way does no joining.
   if ((i < n && boxes[i].y1 <= b.y2) || (i > 0 && boxes[i - 1].y2 == b.y1)) {
      return false;
   }
   if (n == r->data->size) {
      if (!miRegionReserve(r, 1)) {
         *failed = true;
         return false;
      }
      boxes = MI_REGION_BOXES(r->data);
   }
   memmove(boxes + i + 1, boxes + i, size_t(n - i) * sizeof *boxes);
   boxes[i] = b;
   r->data->numRects = n + 1;
   r->extents.x1 = std::min(r->extents.x1, b.x1);
   r->extents.y1 = std::min(r->extents.y1, b.y1);
   r->extents.x2 = std::max(r->extents.x2, b.x2);
   r->extents.y2 = std::max(r->extents.y2, b.y2);
   return true;
}

/*
 * Union in place with one box, touching only the bands the box reaches: the bands above
 * and below it stay as they are, so the work is the affected bands plus one move of the
 * tail instead of a pass that rebuilds every band. The band just above and the band just
 * below go through the sweep too, so that the result coalesces with them; it cannot
 * coalesce further, since those bands did not coalesce with their own neighbours before.
 * Returns false to leave the region to the whole sweep (nothing is changed then).
 */
constexpr int32 kInPlaceFrom = 32;

bool UnionBoxInPlace(miRegion *r, const miRegionBox &b, bool *failed)
{
   *failed = false;
   int32 n = r->data->numRects;
   miRegionBox *boxes = MI_REGION_BOXES(r->data);
   /* A small region is rebuilt whole at the cost of one allocation: cheaper than
    * cutting out its bands, which takes two. */
   if (n < kInPlaceFrom) {
      return false;
   }
   // y1 and y2 both grow with the index: bands are sorted and never overlap.
   const miRegionBox *first = std::lower_bound(boxes, boxes + n, b.y1,
      [](const miRegionBox &x, int32 y) { return x.y2 <= y; });
   const miRegionBox *last = std::lower_bound(first, (const miRegionBox *)boxes + n, b.y2,
      [](const miRegionBox &x, int32 y) { return x.y1 < y; });
   int32 lo = int32(first - boxes), hi = int32(last - boxes);
   // Back to the start of the first affected band, then one band further up.
   auto bandStart = [&](int32 i) {
      int32 y = boxes[i].y1;
      return int32(std::lower_bound(boxes, boxes + i, y,
         [](const miRegionBox &x, int32 v) { return x.y1 < v; }) - boxes);
   };
   if (lo < n) {
      lo = bandStart(lo);
   }
   if (lo > 0) {
      lo = bandStart(lo - 1);
   }
   if (hi < n) {
      // hi is the first box below the new one; moving it past the end of its band takes in the
      // whole band.
      int32 y = boxes[hi].y1;
      hi = int32(std::upper_bound(boxes + hi, boxes + n, y,
         [](int32 v, const miRegionBox &x) { return v < x.y1; }) - boxes);
   }
   // The range is the entire region, so cutting it out would save nothing over the ordinary sweep.
   if (lo == 0 && hi == n) {
      return false;
   }
   int32 span = hi - lo;
   miRegionData *part = AllocData(std::max(span, 1));
   if (part == nullptr) {
      return false;
   }
   memcpy(MI_REGION_BOXES(part), boxes + lo, size_t(span) * sizeof *boxes);
   part->numRects = span;
   // sub and out are temporary regions whose lists are released here. Their extents are not kept
   // up, as the real ones are extended at the end.
   miRegion sub = {r->extents, part};
   if (span == 0) {
      FreeData(&sub);
      sub.data = &miEmptyData;
   }
   miRegion box = {b, nullptr};
   miRegion out = {b, nullptr};
   Bool overlap = FALSE;
   bool ok = span == 0 ? (out.data = nullptr, true)
                       : Combine(&out, &sub, &box, BandUnion, true, true, &overlap);
   FreeData(&sub);
   if (!ok || Broken(&out)) {
      FreeData(&out);
      *failed = true;
      return false;
   }
   int32 m = NumRects(&out);
   const miRegionBox *res = Boxes(&out);
   // Growing by at least n doubles the count, so a run of such unions does not reallocate each
   // time. The list may move, so boxes is fetched again.
   if (n - span + m > r->data->size) {
      if (!miRegionReserve(r, std::max(n - span + m - r->data->size, n))) {
         FreeData(&out);
         *failed = true;
         return false;
      }
      boxes = MI_REGION_BOXES(r->data);
   }
   // The tail moves first, to its final place behind the m new boxes; copying the new boxes first
   // could overwrite it when m is larger than span.
   memmove(boxes + lo + m, boxes + hi, size_t(n - hi) * sizeof *boxes);
   memcpy(boxes + lo, res, size_t(m) * sizeof *boxes);
   r->data->numRects = n - span + m;
   FreeData(&out);
   r->extents.x1 = std::min(r->extents.x1, b.x1);
   r->extents.y1 = std::min(r->extents.y1, b.y1);
   r->extents.x2 = std::max(r->extents.x2, b.x2);
   r->extents.y2 = std::max(r->extents.y2, b.y2);
   return true;
}

// Sets the four coordinates and leaves kind and p1 to p3 alone: in a region without a list, the
// extents are the box itself and carry its content.
void SetExtentsCoords(miRegion *r, const miRegionBox &e)
{
   r->extents.x1 = e.x1;
   r->extents.y1 = e.y1;
   r->extents.x2 = e.x2;
   r->extents.y2 = e.y2;
}

} // namespace

extern "C" {

int32 miRegionNumBoxes(const miRegion *reg) { return NumRects(reg); }
const miRegionBox *miRegionBoxes(const miRegion *reg) { return Boxes(reg); }

// Does not free anything, so it is for a region with no list of its own yet. A size above 1
// reserves that many boxes; if that fails, the region is still a valid empty one that allocates
// later.
void miRegionInitWithBox(miRegion *reg, const miRegionBox *box, int32 size)
{
   if (box) {
      reg->extents = *box;
      reg->data = nullptr;
      return;
   }
   reg->extents = miEmptyBox;
   reg->data = size > 1 ? AllocData(size) : nullptr;
   if (!reg->data) {
      reg->data = &miEmptyData;
   }
}

miRegion *miRegionNew(const miRegionBox *box, int32 size)
{
   auto *reg = static_cast<miRegion *>(malloc(sizeof(miRegion)));
   if (!reg) {
      return &miBrokenRegion;
   }
   miRegionInitWithBox(reg, box, size);
   return reg;
}

// Frees the list but not the region itself, and does not reset the pointer, so the region must be
// set up again before further use.
void miRegionFreeData(miRegion *reg)
{
   FreeData(reg);
}

void miRegionFree(miRegion *reg)
{
   if (reg == nullptr || reg == &miBrokenRegion) {
      return;
   }
   FreeData(reg);
   free(reg);
}

Bool miRegionAssign(miRegion *dst, const miRegion *src)
{
   if (dst == src) {
      return TRUE;
   }
   dst->extents = src->extents;
   // Single-box, empty and broken sources own no list, so copying the pointer is enough. A broken
   // source makes the target broken too, yet the result is TRUE, so callers that care check for
   // it.
   if (IsStatic(src->data)) {
      FreeData(dst);
      dst->data = src->data;
      return TRUE;
   }
   int32 n = src->data->numRects;
   // An existing list that is large enough is reused, which keeps its capacity.
   if (IsStatic(dst->data) || dst->data->size < n) {
      FreeData(dst);
      dst->data = AllocData(n);
      if (!dst->data) {
         dst->data = &miEmptyData;
         return miRegionMarkBroken(dst);
      }
   }
   dst->data->numRects = n;
   memmove(MI_REGION_BOXES(dst->data), MI_REGION_BOXES(src->data),
           size_t(n) * sizeof(miRegionBox));
   return TRUE;
}

// The corner x1, y1 stays and the far edges are pulled back to it, so an empty region still has a
// position.
void miRegionSetEmpty(miRegion *reg)
{
   FreeData(reg);
   reg->extents.x2 = reg->extents.x1;
   reg->extents.y2 = reg->extents.y1;
   reg->data = &miEmptyData;
}

// The list is freed before box is read, so box must not point into it. Callers that keep one of
// the region's own boxes copy it to a local first.
void miRegionResetToBox(miRegion *reg, const miRegionBox *box)
{
   FreeData(reg);
   reg->extents = *box;
   reg->data = nullptr;
}

// Returns FALSE so that an operation can report its failure in one statement. The state lasts
// through the operations that check for it, so a series of calls can be checked once at the end.
Bool miRegionMarkBroken(miRegion *reg)
{
   FreeData(reg);
   reg->extents = miEmptyBox;
   reg->data = &miBrokenData;
   return FALSE;
}

// Makes room for more boxes without changing which boxes there are. On failure the region is
// marked broken and its boxes are lost.
Bool miRegionReserve(miRegion *reg, int32 n)
{
   if (reg->data == nullptr) {
      // One extra place, because the box held in extents becomes the first entry of the new list.
      miRegionData *d = AllocData(int64(n) + 1);
      if (!d) {
         return miRegionMarkBroken(reg);
      }
      MI_REGION_BOXES(d)[0] = reg->extents;
      d->numRects = 1;
      reg->data = d;
      return TRUE;
   }
   if (IsStatic(reg->data)) {
      miRegionData *d = AllocData(std::max(n, 1));
      if (!d) {
         return miRegionMarkBroken(reg);
      }
      reg->data = d;
      return TRUE;
   }
   int64 grow = n;
   // A request for 1 comes from appending box by box, so it doubles the list up to 500 boxes and
   // then adds 250 at a time. Other requests are taken as exact.
   if (n == 1) {
      int32 count = reg->data->numRects;
      grow = count > 500 ? 250 : std::max(count, 1);
   }
   int64 size = int64(reg->data->size) + grow;
   if (size > (1 << 26)) {
      return miRegionMarkBroken(reg);
   }
   auto *d = static_cast<miRegionData *>(
      realloc(reg->data, sizeof(miRegionData) + size_t(size) * sizeof(miRegionBox)));
   if (!d) {
      return miRegionMarkBroken(reg);
   }
   d->size = int32(size);
   reg->data = d;
   return TRUE;
}

// Where the two overlap, the content of reg2 replaces that of reg1, so the order of the operands
// matters. newReg may be either operand.
Bool miUnion(miRegion *newReg, miRegion *reg1, miRegion *reg2)
{
   if (reg1 == reg2) {
      return miRegionAssign(newReg, reg1);
   }
   if (NoBoxes(reg1)) {
      if (Broken(reg1)) {
         return miRegionMarkBroken(newReg);
      }
      return newReg == reg2 ? TRUE : miRegionAssign(newReg, reg2);
   }
   if (NoBoxes(reg2)) {
      if (Broken(reg2)) {
         return miRegionMarkBroken(newReg);
      }
      return newReg == reg1 ? TRUE : miRegionAssign(newReg, reg1);
   }
   // One box that covers all of reg1 is the whole answer. The reverse case has no such shortcut,
   // since reg2's content must still show inside reg1.
   if (!reg2->data && Contains(reg2->extents, reg1->extents)) {
      return newReg == reg2 ? TRUE : miRegionAssign(newReg, reg2);
   }
   // The in-place ways, from cheapest to dearest: append at the end, insert in a gap, rebuild the
   // affected bands. They need reg1 to own a list that can be edited. One that does not apply
   // falls through to the next and finally to the full sweep.
   if (newReg == reg1 && !reg2->data && !IsStatic(reg1->data)) {
      if (AppendFast(reg1, reg2->extents)) {
         return TRUE;
      }
      bool failed;
      if (InsertBandFast(reg1, reg2->extents, &failed)) {
         return TRUE;
      }
      if (failed) {
         return miRegionMarkBroken(reg1);
      }
      if (UnionBoxInPlace(reg1, reg2->extents, &failed)) {
         return TRUE;
      }
      if (failed) {
         return miRegionMarkBroken(reg1);
      }
   }
   // Worked out before the sweep, because newReg may be one of the operands and its extents may be
   // overwritten.
   miRegionBox ext;
   ext.x1 = std::min(reg1->extents.x1, reg2->extents.x1);
   ext.y1 = std::min(reg1->extents.y1, reg2->extents.y1);
   ext.x2 = std::max(reg1->extents.x2, reg2->extents.x2);
   ext.y2 = std::max(reg1->extents.y2, reg2->extents.y2);
   Bool overlap = FALSE;
   if (!Combine(newReg, reg1, reg2, BandUnion, true, true, &overlap)) {
      return FALSE;
   }
   SetExtentsCoords(newReg, ext);
   return TRUE;
}

// Keeps the area common to both, with the contents of reg2.
Bool miIntersect(miRegion *newReg, miRegion *reg1, miRegion *reg2)
{
   if (NoBoxes(reg1) || NoBoxes(reg2) || !Overlap(reg1->extents, reg2->extents)) {
      // Read before newReg is changed, as it may be one of the operands.
      bool broken = Broken(reg1) || Broken(reg2);
      FreeData(newReg);
      newReg->extents.x2 = newReg->extents.x1;
      newReg->extents.y2 = newReg->extents.y1;
      newReg->data = broken ? &miBrokenData : &miEmptyData;
      return broken ? FALSE : TRUE;
   }
   if (!reg1->data && !reg2->data) {
      const miRegionBox &a = reg1->extents, &b = reg2->extents;
      miRegionBox r = Cut(b, std::max(a.x1, b.x1), std::max(a.y1, b.y1),
                          std::min(a.x2, b.x2), std::min(a.y2, b.y2));
      miRegionResetToBox(newReg, &r);
      return TRUE;
   }
   // reg2 lies inside a single box, so nothing is cut and its contents are the wanted ones.
   if (!reg1->data && Contains(reg1->extents, reg2->extents)) {
      return miRegionAssign(newReg, reg2);
   }
   if (!reg2->data && Contains(reg2->extents, reg1->extents)) {
      // The shape is that of reg1 but the content comes from reg2's box. It is copied first
      // because newReg may be reg2, whose extents the assignment overwrites.
      miRegionBox content = reg2->extents;
      if (!miRegionAssign(newReg, reg1)) {
         return FALSE;
      }
      TakeContent(&newReg->extents, content);
      if (newReg->data) {
         miRegionBox *b = MI_REGION_BOXES(newReg->data);
         for (int32 i = 0; i < newReg->data->numRects; i++) {
            TakeContent(&b[i], content);
         }
      }
      return TRUE;
   }
   if (reg1 == reg2) {
      return miRegionAssign(newReg, reg1);
   }
   Bool overlap = FALSE;
   if (!Combine(newReg, reg1, reg2, BandIntersect, false, false, &overlap)) {
      return FALSE;
   }
   miRegionComputeExtents(newReg);
   return TRUE;
}

// Leaves what regM has outside regS, with regM's contents; the contents of regS play no part.
Bool miSubtract(miRegion *regD, miRegion *regM, miRegion *regS)
{
   if (NoBoxes(regM) || NoBoxes(regS) || !Overlap(regM->extents, regS->extents)) {
      if (Broken(regS)) {
         return miRegionMarkBroken(regD);
      }
      // The assignment returns TRUE even for a broken regM, so the result is tested as well.
      return miRegionAssign(regD, regM) && !Broken(regD);
   }
   if (regM == regS) {
      miRegionSetEmpty(regD);
      return TRUE;
   }
   Bool overlap = FALSE;
   if (!Combine(regD, regM, regS, BandSubtract, true, false, &overlap)) {
      return FALSE;
   }
   miRegionComputeExtents(regD);
   return TRUE;
}

// Returns rect minus reg1, with the content of rect. It runs the subtraction with rect as a
// one-box first operand on the stack.
Bool miRegionInvert(miRegion *newReg, miRegion *reg1, const miRegionBox *rect)
{
   if (NoBoxes(reg1) || !Overlap(*rect, reg1->extents)) {
      if (Broken(reg1)) {
         return miRegionMarkBroken(newReg);
      }
      miRegionResetToBox(newReg, rect);
      return TRUE;
   }
   miRegion box = {*rect, nullptr};
   Bool overlap = FALSE;
   if (!Combine(newReg, &box, reg1, BandSubtract, true, false, &overlap)) {
      return FALSE;
   }
   miRegionComputeExtents(newReg);
   return TRUE;
}

// Lets a plain rectangle act as the second operand of any region operation. It is copied into a
// local region, so rect may point at a box of dst or src. A rectangle without area becomes an
// empty region, not a single box with empty extents.
Bool miRegionOpRect(miRegion *dst, miRegion *src, const miRegionBox *rect,
                    miRegionOpFunc op)
{
   miRegion r;
   if (rect->x2 <= rect->x1 || rect->y2 <= rect->y1) {
      r.extents = *rect;
      r.extents.x2 = r.extents.x1;
      r.extents.y2 = r.extents.y1;
      r.data = &miEmptyData;
   } else {
      r.extents = *rect;
      r.data = nullptr;
   }
   return op(dst, src, &r);
}

void miRegionTranslate(miRegion *reg, int32 dx, int32 dy)
{
   miRegionTranslateClipped(reg, dx, dy, -32767, 32767);
}

void miRegionTranslateClipped(miRegion *reg, int32 dx, int32 dy, int32 lo, int32 hi)
{
   if (Broken(reg)) {
      return;
   }
   auto clamp64 = [](int64 v) {
      return int32(std::min<int64>(std::max<int64>(v, INT32_MIN), INT32_MAX));
   };
   // Added in 64 bits, so a large shift cannot wrap round before it is compared with the limits.
   int64 x1 = int64(reg->extents.x1) + dx, y1 = int64(reg->extents.y1) + dy;
   int64 x2 = int64(reg->extents.x2) + dx, y2 = int64(reg->extents.y2) + dy;
   if (NoBoxes(reg)) {
      reg->extents.x1 = reg->extents.x2 = clamp64(x1);
      reg->extents.y1 = reg->extents.y2 = clamp64(y1);
      return;
   }
   // All boxes lie within the extents, so once these fit between lo and hi, no box addition can
   // overflow.
   if (x1 >= lo && y1 >= lo && x2 <= hi && y2 <= hi) {
      reg->extents.x1 = int32(x1);
      reg->extents.y1 = int32(y1);
      reg->extents.x2 = int32(x2);
      reg->extents.y2 = int32(y2);
      if (reg->data) {
         miRegionBox *b = MI_REGION_BOXES(reg->data);
         for (int32 i = 0; i < reg->data->numRects; i++) {
            b[i].x1 += dx;
            b[i].x2 += dx;
            b[i].y1 += dy;
            b[i].y2 += dy;
         }
      }
      return;
   }
   // Nothing is left inside the limits. The empty region keeps its shifted corner, clamped to the
   // int32 range.
   if (x2 <= lo || y2 <= lo || x1 >= hi || y1 >= hi) {
      reg->extents.x1 = reg->extents.x2 = clamp64(x1);
      reg->extents.y1 = reg->extents.y2 = clamp64(y1);
      FreeData(reg);
      reg->data = &miEmptyData;
      return;
   }
   /* Both ends of every coordinate pair are clipped, so no box keeps a far end. */
   auto move = [&](miRegionBox *b) {
      b->x1 = int32(std::max<int64>(int64(b->x1) + dx, lo));
      b->x2 = int32(std::min<int64>(int64(b->x2) + dx, hi));
      b->y1 = int32(std::max<int64>(int64(b->y1) + dy, lo));
      b->y2 = int32(std::min<int64>(int64(b->y2) + dy, hi));
      return b->x1 < b->x2 && b->y1 < b->y2;
   };
   if (!reg->data) {
      move(&reg->extents);
      return;
   }
   miRegionBox *b = MI_REGION_BOXES(reg->data);
   int32 n = reg->data->numRects, out = 0;
   for (int32 i = 0; i < n; i++) {
      miRegionBox t = b[i];
      if (move(&t)) {
         // Kept boxes are packed towards the front of the same list; out is at most i, so no
         // unread box is overwritten.
         b[out++] = t;
      }
   }
   reg->data->numRects = out;
   if (out == 0) {
      miRegionSetEmpty(reg);
   } else if (out == 1) {
      miRegionBox one = b[0];
      miRegionResetToBox(reg, &one);
   } else {
      /* Clipping may have lined up bands that were apart: rebuild them when it did. */
      miRegionComputeExtents(reg);
      if (out != n) {
         // The rebuild goes into a separate region because bb reads from reg's own list, which is
         // replaced after the last box has been added.
         miRegion tmp = {reg->extents, &miEmptyData};
         miRegionBox *bb = MI_REGION_BOXES(reg->data);
         for (int32 i = 0; i < out; i++) {
            miRegionOpRect(&tmp, &tmp, &bb[i], miUnion);
         }
         miRegionAssign(reg, &tmp);
         miRegionFreeData(&tmp);
      }
   }
}

// Boxes do not overlap, so their areas simply add up. The 64-bit subtraction matters for boxes
// wider than int32 can express.
uint64 miRegionArea(const miRegion *reg)
{
   uint64 area = 0;
   const miRegionBox *b = Boxes(reg);
   for (int32 i = 0, n = NumRects(reg); i < n; i++) {
      area += uint64(int64(b[i].x2) - b[i].x1) * uint64(int64(b[i].y2) - b[i].y1);
   }
   return area;
}

Bool miRegionIsEmpty(const miRegion *reg)
{
   if (reg->data) {
      return reg->data->numRects == 0;
   }
   return reg->extents.x1 == reg->extents.x2 && reg->extents.y1 == reg->extents.y2;
}

Bool miRegionHasRects(const miRegion *reg)
{
   return reg->data == nullptr || reg->data->numRects > 0;
}

Bool miRegionIsBroken(const miRegion *reg)
{
   return Broken(reg);
}

// Compares just the fields that count for a kind; p3 is ignored for a ROP fill, for example.
static bool SameContent(const miRegionBox &a, const miRegionBox &b)
{
   if (a.x1 != b.x1 || a.y1 != b.y1 || a.x2 != b.x2 || a.y2 != b.y2 || a.kind != b.kind) {
      return false;
   }
   switch (a.kind) {
   case miRegionUpdateRect: return true;
   case miRegionROPFillRect: return a.p1 == b.p1 && a.p2 == b.p2;
   default: return a.p1 == b.p1 && a.p2 == b.p2 && a.p3 == b.p3;
   }
}

// Compares the boxes in order. Unused capacity does not count, nor does the way a single box is
// stored.
Bool miRegionSame(const miRegion *a, const miRegion *b)
{
   if (a->extents.x1 != b->extents.x1 || a->extents.y1 != b->extents.y1 ||
       a->extents.x2 != b->extents.x2 || a->extents.y2 != b->extents.y2) {
      return FALSE;
   }
   int32 n = NumRects(a);
   if (n != NumRects(b)) {
      return FALSE;
   }
   const miRegionBox *ba = Boxes(a), *bb = Boxes(b);
   for (int32 i = 0; i < n; i++) {
      if (!SameContent(ba[i], bb[i])) {
         return FALSE;
      }
   }
   return TRUE;
}

// Walks the boxes in order, with (x, y) as the first point of rect not yet settled. For boxes [0,
// 10)x[0, 5) and [0, 20)x[5, 10), the rect [2, 8)x[1, 9) is covered by the first down to y = 5 and
// by the second to 10, so it is in.
int miRegionContainsRect(const miRegion *reg, const miRegionBox *rect)
{
   int32 n = NumRects(reg);
   if (n == 0 || !Overlap(reg->extents, *rect)) {
      return miRegionOut;
   }
   if (n == 1) {
      return Contains(reg->extents, *rect) ? miRegionIn : miRegionPart;
   }
   bool partIn = false, partOut = false;
   int32 x = rect->x1, y = rect->y1;
   const miRegionBox *b = Boxes(reg), *end = b + n;
   for (; b != end; b++) {
      if (b->y2 <= y) {
         continue;
      }
      if (b->y1 > y) {
         // There is a gap above this box. If some of rect was already inside, or the box starts
         // below rect, the answer is settled.
         partOut = true;
         if (partIn || b->y1 >= rect->y2) {
            break;
         }
         y = b->y1;
      }
      if (b->x2 <= x) {
         continue;
      }
      if (b->x1 > x) {
         partOut = true;
         if (partIn) {
            break;
         }
      }
      if (b->x1 < rect->x2) {
         partIn = true;
         if (partOut) {
            break;
         }
      }
      // The box reaches the right edge of rect, so the rows down to its bottom are done and x goes
      // back to the left edge for the next band.
      if (b->x2 >= rect->x2) {
         y = b->y2;
         if (y >= rect->y2) {
            break;
         }
         x = rect->x1;
      } else {
         partOut = true;
         break;
      }
   }
   if (partIn) {
      return y < rect->y2 ? miRegionPart : miRegionIn;
   }
   return miRegionOut;
}

// Copies out the box that holds the point, with its content. The right and bottom edges are
// outside.
Bool miRegionFindPoint(const miRegion *reg, int32 x, int32 y, miRegionBox *box)
{
   const miRegionBox &e = reg->extents;
   if (NumRects(reg) == 0 || x < e.x1 || x >= e.x2 || y < e.y1 || y >= e.y2) {
      return FALSE;
   }
   if (!reg->data) {
      *box = e;
      return TRUE;
   }
   const miRegionBox *b = Boxes(reg), *end = b + NumRects(reg);
   for (; b != end; b++) {
      if (y >= b->y2) {
         continue;
      }
      // Boxes are sorted, so once one starts below the point, or right of it in the point's band,
      // no later box can hold it.
      if (y < b->y1 || x < b->x1) {
         return FALSE;
      }
      if (x >= b->x2) {
         continue;
      }
      *box = *b;
      return TRUE;
   }
   return FALSE;
}

const miRegionBox *miRegionGetExtents(const miRegion *reg)
{
   return &reg->extents;
}

// The sort order gives the top and bottom, but the left and right edges may be in any band, so
// every box is visited. Just the coordinates of the extents are written; without a list they are
// already exact.
void miRegionComputeExtents(miRegion *reg)
{
   if (!reg->data) {
      return;
   }
   int32 n = reg->data->numRects;
   if (n == 0) {
      reg->extents.x2 = reg->extents.x1;
      reg->extents.y2 = reg->extents.y1;
      return;
   }
   const miRegionBox *b = MI_REGION_BOXES(reg->data);
   reg->extents.x1 = b[0].x1;
   reg->extents.y1 = b[0].y1;
   reg->extents.x2 = b[n - 1].x2;
   reg->extents.y2 = b[n - 1].y2;
   for (int32 i = 0; i < n; i++) {
      reg->extents.x1 = std::min(reg->extents.x1, b[i].x1);
      reg->extents.x2 = std::max(reg->extents.x2, b[i].x2);
      reg->extents.y1 = std::min(reg->extents.y1, b[i].y1);
      reg->extents.y2 = std::max(reg->extents.y2, b[i].y2);
   }
}

// The largest number of pieces that one span can be cut into by miRegionClipSpans.
int32 miRegionWidestBand(const miRegion *reg)
{
   const miRegionBox *b = Boxes(reg), *end = b + NumRects(reg);
   int32 widest = 0;
   while (b != end) {
      const miRegionBox *e = BandEnd(b, end);
      widest = std::max(widest, int32(e - b));
      b = e;
   }
   return widest;
}

// Cuts horizontal spans to the region and returns how many pieces were written. A span gives up to
// one piece per box of its band, so with a list the output arrays need room for count times
// miRegionWidestBand. Spans given as sorted must be in order of y.
int32 miRegionClipSpans(const miRegion *reg, miRegionPoint *points, int32 *widths,
                        int32 count, miRegionPoint *outPoints, int32 *outWidths,
                        Bool sorted)
{
   int32 out = 0;
   if (count <= 0 || NumRects(reg) == 0) {
      return 0;
   }
   // With a single box each span is clipped on its own, so order does not matter and the input
   // arrays stay as they are.
   if (!reg->data) {
      const miRegionBox &e = reg->extents;
      for (int32 i = 0; i < count; i++) {
         int64 x1 = std::max<int64>(points[i].x, e.x1);
         int64 x2 = std::min<int64>(int64(points[i].x) + widths[i], e.x2);
         if (points[i].y < e.y1 || points[i].y >= e.y2 || x1 >= x2) {
            continue;
         }
         outPoints[out] = {int32(x1), points[i].y};
         outWidths[out++] = int32(x2 - x1);
      }
      return out;
   }
   if (!sorted) {
      int32 *order = static_cast<int32 *>(malloc(sizeof(int32) * size_t(count)));
      if (!order) {
         return 0;
      }
      for (int32 i = 0; i < count; i++) {
         order[i] = i;
      }
      // Sorts indexes instead of the points, so that each width can be moved along with its point.
      std::sort(order, order + count, [&](int32 a, int32 b) {
         return points[a].y != points[b].y ? points[a].y < points[b].y
                                           : points[a].x < points[b].x;
      });
      miRegionPoint *p = static_cast<miRegionPoint *>(malloc(sizeof *p * size_t(count)));
      int32 *w = static_cast<int32 *>(malloc(sizeof *w * size_t(count)));
      if (p && w) {
         for (int32 i = 0; i < count; i++) {
            p[i] = points[order[i]];
            w[i] = widths[order[i]];
         }
         // The sorted order is written back, so the caller's arrays come out rearranged.
         memcpy(points, p, sizeof *p * size_t(count));
         memcpy(widths, w, sizeof *w * size_t(count));
      }
      free(p);
      free(w);
      free(order);
   }
   const miRegionBox *b = Boxes(reg), *end = b + NumRects(reg);
   for (int32 i = 0; i < count; i++) {
      int32 y = points[i].y;
      // The band moves forward with the spans and does not go back, so the region is passed once
      // for all spans; this is why they must be sorted.
      while (b != end && b->y2 <= y) {
         b = BandEnd(b, end);
      }
      if (b == end) {
         break;
      }
      if (y < b->y1) {
         continue;
      }
      const miRegionBox *e = BandEnd(b, end);
      for (const miRegionBox *c = b; c != e; c++) {
         int64 x1 = std::max<int64>(points[i].x, c->x1);
         int64 x2 = std::min<int64>(int64(points[i].x) + widths[i], c->x2);
         if (x1 < x2) {
            outPoints[out] = {int32(x1), y};
            outWidths[out++] = int32(x2 - x1);
         }
      }
   }
   return out;
}

// Collects boxes cheaply without uniting them. Boxes that follow or precede the list in order keep
// it sorted; otherwise the extents are collapsed as a mark, and miRegionNormalize has to be called
// before the region is used as one.
Bool miRegionAppendBoxes(miRegion *dst, const miRegion *src)
{
   if (Broken(src)) {
      return miRegionMarkBroken(dst);
   }
   int32 ns = NumRects(src);
   if (ns == 0) {
      return TRUE;
   }
   if (!src->data && IsStatic(dst->data) && dst->data && dst->data->numRects == 0) {
      dst->extents = src->extents;
      dst->data = nullptr;
      return TRUE;
   }
   int32 nd = NumRects(dst);
   bool dstEmpty = dst->data && dst->data->numRects == 0;
   int32 room = IsStatic(dst->data) ? 0 : dst->data->size - dst->data->numRects;
   if (!dst->data) {
      room = 0;
   }
   if (room < ns) {
      int32 grow = ns - room;
      // A first append reserves at least 200 boxes, as more calls are expected to follow.
      if (dstEmpty && grow < 200) {
         grow = 200;
      }
      if (!miRegionReserve(dst, grow)) {
         return FALSE;
      }
      if (!dst->data || dst->data->size - dst->data->numRects < ns) {
         if (!miRegionReserve(dst, ns)) {
            return FALSE;
         }
      }
   }
   nd = dst->data->numRects;
   miRegionBox *db = MI_REGION_BOXES(dst->data);
   const miRegionBox *sb = Boxes(src);
   // The first boxes set the extents as they are, including a collapsed mark if the source has
   // one.
   if (dstEmpty || nd == 0) {
      dst->extents = src->extents;
      memcpy(db, sb, sizeof *sb * size_t(ns));
      dst->data->numRects = ns;
      return TRUE;
   }
   miRegionBox &e = dst->extents;
   const miRegionBox &se = src->extents;
   if (e.x1 < e.x2) {
      const miRegionBox &last = db[nd - 1], &first = db[0];
      const miRegionBox &sFirst = sb[0], &sLast = sb[ns - 1];
      // After means below the last band, or in that same band to the right of its last box; before
      // is the mirror image at the front.
      bool after = sFirst.y1 >= last.y2 ||
                   (sFirst.y1 == last.y1 && sFirst.y2 == last.y2 && sFirst.x1 >= last.x2);
      bool before = sLast.y2 <= first.y1 ||
                    (sLast.y1 == first.y1 && sLast.y2 == first.y2 && sLast.x2 <= first.x1);
      if (after) {
         memcpy(db + nd, sb, sizeof *sb * size_t(ns));
      } else if (before) {
         // Makes room at the front by moving the existing nd boxes up, and must come before the
         // copy.
         memmove(db + ns, db, sizeof *db * size_t(nd));
         memcpy(db, sb, sizeof *sb * size_t(ns));
      } else {
         memcpy(db + nd, sb, sizeof *sb * size_t(ns));
         dst->data->numRects = nd + ns;
         // x1 equal to x2 while there are boxes is the mark for an unsorted list.
         e.x2 = e.x1;
         return TRUE;
      }
      e.x1 = std::min(e.x1, se.x1);
      e.y1 = std::min(e.y1, se.y1);
      e.x2 = std::max(e.x2, se.x2);
      e.y2 = std::max(e.y2, se.y2);
   } else {
      memcpy(db + nd, sb, sizeof *sb * size_t(ns));
   }
   dst->data->numRects = nd + ns;
   return TRUE;
}

// Turns a list made by miRegionAppendBoxes into a banded region. It sorts the boxes, deals them
// into several banded partial regions, and unites those. overlap is set when boxes in the same
// band were found to cover each other.
Bool miRegionNormalize(miRegion *reg, Bool *overlap)
{
   *overlap = FALSE;
   if (!reg->data) {
      return TRUE;
   }
   int32 n = reg->data->numRects;
   if (n == 0) {
      return !Broken(reg);
   }
   miRegionBox *b = MI_REGION_BOXES(reg->data);
   // Extents with a width say that the list is still in order, so it is merely put into its
   // compact form.
   if (reg->extents.x1 < reg->extents.x2) {
      if (n == 1) {
         miRegionBox one = b[0];
         miRegionResetToBox(reg, &one);
      } else if (n < reg->data->size / 2 && reg->data->size > 50) {
         auto *d = static_cast<miRegionData *>(
            realloc(reg->data, sizeof(miRegionData) + size_t(n) * sizeof(miRegionBox)));
         if (d) {
            d->size = n;
            reg->data = d;
         }
      }
      return TRUE;
   }
   std::sort(b, b + n, [](const miRegionBox &p, const miRegionBox &q) {
      return p.y1 != q.y1 ? p.y1 < q.y1 : p.x1 < q.x1;
   });
   /*
    * Boxes go into partial regions that stay banded: a box joins the last band of the
    * first partial region it fits (same band, or below it), else starts a new one.
    */
   struct Part {
      miRegion reg;
      int32 lastBand;
   };
   int32 cap = 4, numParts = 0;
   Part *parts = static_cast<Part *>(malloc(sizeof(Part) * size_t(cap)));
   bool ok = parts != nullptr;
   for (int32 i = 0; ok && i < n; i++) {
      const miRegionBox &box = b[i];
      // Boxes without area are dropped, as a banded list must not hold them.
      if (box.x1 >= box.x2 || box.y1 >= box.y2) {
         continue;
      }
      int32 j;
      for (j = 0; j < numParts; j++) {
         miRegion *pr = &parts[j].reg;
         miRegionBox *pb = MI_REGION_BOXES(pr->data);
         miRegionBox &last = pb[pr->data->numRects - 1];
         if (last.y1 == box.y1 && last.y2 == box.y2) {
            if (box.x1 <= last.x2) {
               if (box.x1 < last.x2) {
                  *overlap = TRUE;
               }
               last.x2 = std::max(last.x2, box.x2);
            } else {
               ok = Append(pr, box);
            }
            break;
         }
         if (last.y2 <= box.y1) {
            // The box starts a new band in this part, so the band before it is complete and can be
            // joined with its predecessor. lastBand keeps the start of the finished band for the
            // next such join.
            parts[j].lastBand = Coalesce(pr, parts[j].lastBand, 
                                         [&]() {
                                            int32 k = pr->data->numRects - 1;
                                            while (k > 0 && pb[k - 1].y1 == last.y1) {
                                               k--;
                                            }
                                            return k;
                                         }());
            ok = Append(pr, box);
            break;
         }
      }
      if (ok && j == numParts) {
         if (numParts == cap) {
            auto *np = static_cast<Part *>(realloc(parts, sizeof(Part) * size_t(cap * 2)));
            if (!np) {
               ok = false;
               break;
            }
            parts = np;
            cap *= 2;
         }
         // No part could take the box, so it opens a new one. lastBand is -1 because there is no
         // earlier band, and Coalesce refuses a negative start.
         Part &p = parts[numParts++];
         p.reg.extents = miEmptyBox;
         p.reg.data = &miEmptyData;
         p.lastBand = -1;
         ok = Append(&p.reg, box);
      }
   }
   for (int32 j = 0; ok && j < numParts; j++) {
      miRegion *pr = &parts[j].reg;
      miRegionBox *pb = MI_REGION_BOXES(pr->data);
      int32 k = pr->data->numRects - 1;
      while (k > 0 && pb[k - 1].y1 == pb[k].y1) {
         k--;
      }
      Coalesce(pr, parts[j].lastBand, k);
      miRegionComputeExtents(pr);
      if (pr->data->numRects == 1) {
         miRegionBox one = pb[0];
         miRegionResetToBox(pr, &one);
      }
   }
   while (ok && numParts > 1) {
      // Joins parts in pairs so that each takes part in few unions. Five parts become three (0
      // with 3, 1 with 4, 2 alone), then two, then one.
      int32 half = (numParts + 1) / 2;
      for (int32 j = 0; ok && j + half < numParts; j++) {
         Bool ov = FALSE;
         ok = miUnion(&parts[j].reg, &parts[j].reg, &parts[j + half].reg);
         (void)ov;
         miRegionFreeData(&parts[j + half].reg);
      }
      numParts = half;
   }
   if (!ok) {
      for (int32 j = 0; parts && j < numParts; j++) {
         miRegionFreeData(&parts[j].reg);
      }
      free(parts);
      return miRegionMarkBroken(reg);
   }
   // The boxes in b belong to this list, so it is freed after the parts have been built from
   // copies of them.
   FreeData(reg);
   if (numParts == 0) {
      reg->data = &miEmptyData;
      reg->extents.x2 = reg->extents.x1;
      reg->extents.y2 = reg->extents.y1;
   } else {
      *reg = parts[0].reg;
   }
   // Frees the array of parts alone; the list of the first part now belongs to reg.
   free(parts);
   return TRUE;
}

// Builds a region from rectangles clipped to lo and hi, and drops those with nothing left. The
// caller frees the result with miRegionFree. When memory runs out it returns a broken region, not
// null.
miRegion *miRegionFromRectsClipped(int32 count, const miRegionRect *rects,
                                   int32 ordering, int32 lo, int32 hi)
{
   miRegion *reg = miRegionNew(nullptr, count > 1 ? count : 0);
   if (reg == &miBrokenRegion) {
      return reg;
   }
   for (int32 i = 0; i < count; i++) {
      int64 x1 = std::max<int64>(rects[i].x, lo);
      // x + width is added in 64 bits, so a rectangle near the int32 limit is clipped instead of
      // wrapping round.
      int64 x2 = std::min<int64>(int64(rects[i].x) + rects[i].width, hi);
      int64 y1 = std::max<int64>(rects[i].y, lo);
      int64 y2 = std::min<int64>(int64(rects[i].y) + rects[i].height, hi);
      if (x1 >= x2 || y1 >= y2) {
         continue;
      }
      miRegionBox box = {int32(x1), int32(y1), int32(x2), int32(y2), 0, 0, 0, 0};
      if (count == 1) {
         miRegionResetToBox(reg, &box);
         return reg;
      }
      if (!Append(reg, box)) {
         return reg;
      }
   }
   if (NumRects(reg) == 0) {
      return reg;
   }
   Bool overlap;
   // With this ordering the caller vouches that the rectangles are already sorted in bands. They
   // are not checked; just the extents are worked out.
   if (ordering == MI_REGION_ORDER_BANDED) {
      miRegionComputeExtents(reg);
      if (reg->data && reg->data->numRects == 1) {
         miRegionBox one = MI_REGION_BOXES(reg->data)[0];
         miRegionResetToBox(reg, &one);
      }
   } else {
      // Collapses the extents on purpose: this is the mark that makes miRegionNormalize sort the
      // list instead of taking it as ordered.
      reg->extents.x2 = reg->extents.x1;
      miRegionNormalize(reg, &overlap);
   }
   return reg;
}

miRegion *miRegionFromRects(int32 count, const miRegionRect *rects, int32 ordering)
{
   return miRegionFromRectsClipped(count, rects, ordering, -32767, 32767);
}

// Unites the boxes that the predicate accepts and returns whether there were any. The result grows
// in a separate region and is assigned at the end, so dst may be src.
Bool miRegionSelectBoxes(miRegion *dst, const miRegion *src,
                         miRegionBoxPredicate predicate, void *data)
{
   miRegion acc = {miEmptyBox, &miEmptyData};
   bool any = false;
   const miRegionBox *b = Boxes(src);
   for (int32 i = 0, n = NumRects(src); i < n; i++) {
      if (predicate(&b[i], data)) {
         any = true;
         miRegionOpRect(&acc, &acc, &b[i], miUnion);
      }
   }
   miRegionAssign(dst, &acc);
   miRegionFreeData(&acc);
   return any;
}

// Tests the rules the other functions rely on: boxes have area, are sorted by y1 and then x, share
// top and bottom within a band, do not overlap, and fit the extents exactly. Bands that could
// still be joined are not reported.
Bool miRegionCheck(const miRegion *reg)
{
   const miRegionBox &e = reg->extents;
   if (e.x1 > e.x2 || e.y1 > e.y2) {
      return FALSE;
   }
   if (!reg->data) {
      return (uint32)e.kind <= 2;
   }
   int32 n = reg->data->numRects;
   if (n == 0) {
      // An empty region must have collapsed extents, and a list of size 0 must be one of the two
      // shared headers.
      return e.x1 == e.x2 && e.y1 == e.y2 &&
             (reg->data->size > 0 || reg->data == &miEmptyData || Broken(reg));
   }
   const miRegionBox *b = MI_REGION_BOXES(reg->data);
   miRegionBox bound = b[0];
   for (int32 i = 0; i < n; i++) {
      const miRegionBox &c = b[i];
      if (c.x1 >= c.x2 || c.y1 >= c.y2 || (uint32)c.kind > 2) {
         return FALSE;
      }
      if (i > 0) {
         const miRegionBox &p = b[i - 1];
         if (c.y1 < p.y1) {
            return FALSE;
         }
         if (c.y1 == p.y1) {
            // Touching is allowed here, because neighbours with different contents share an edge.
            if (c.y2 != p.y2 || c.x1 < p.x2) {
               return FALSE;
            }
         } else if (c.y1 < p.y2) {
            return FALSE;
         }
      }
      bound.x1 = std::min(bound.x1, c.x1);
      bound.x2 = std::max(bound.x2, c.x2);
      bound.y2 = std::max(bound.y2, c.y2);
   }
   // bound.y1 is that of the first box, which is the smallest since the loop has just confirmed
   // the order.
   return bound.x1 == e.x1 && bound.y1 == e.y1 && bound.x2 == e.x2 && bound.y2 == e.y2;
}

// Prints the counts, the extents and then one line per box with the fields its kind uses. A region
// without boxes ends with a blank line.
void miRegionLog(const miRegion *reg)
{
   int32 n = NumRects(reg);
   int32 size = reg->data ? reg->data->size : 0;
   Warning("num: %d size: %d\n", n, size);
   Warning("extents: %d %d %d %d\n", reg->extents.x1, reg->extents.y1, reg->extents.x2,
           reg->extents.y2);
   const miRegionBox *b = Boxes(reg);
   for (int32 i = 0; i < n; i++) {
      switch (b[i].kind) {
      case miRegionUpdateRect:
         Warning("%4d %4d %4d %4d UpdateRect \n", b[i].x1, b[i].y1, b[i].x2, b[i].y2);
         break;
      case miRegionROPFillRect:
         Warning("%4d %4d %4d %4d ROPFillRect   0x%08x\n", b[i].x1, b[i].y1, b[i].x2,
                 b[i].y2, (uint32)b[i].p2);
         break;
      case miRegionPresent3DRect:
         Warning("%4d %4d %4d %4d Present3DRect   0x%x   src(%d, %d)\n", b[i].x1, b[i].y1,
                 b[i].x2, b[i].y2, (uint32)b[i].p1, b[i].p2, b[i].p3);
         break;
      default:
         Warning("%4d %4d %4d %4d UNKNOWN!\n", b[i].x1, b[i].y1, b[i].x2, b[i].y2);
      }
   }
   if (n == 0) {
      Warning("\n");
   }
}

} // extern "C"
