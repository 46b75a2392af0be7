/*
 * Region algebra of the remote console: sets of screen pixels kept as banded lists of
 * boxes (rows of equal-height bands, each a sorted row of disjoint boxes), where every
 * box also says how its pixels are produced: copied from the frame buffer (kind 0),
 * filled with a colour through a raster operation (kind 1), or presented from a 3D
 * surface at a source position (kind 2). The set operations keep these contents: where
 * operands overlap one operand's content wins, and neighbours merge only when their
 * contents can be produced as one rectangle.
 *
 * A region is a plain record that its owner embeds or gets from miRegionNew; the box
 * list it points at belongs to the region (the shared static lists miEmptyData and
 * miBrokenData are never freed). Operations return FALSE when an allocation failed; the
 * destination is then broken, and broken operands give broken results.
 */
#ifndef REGION_H
#define REGION_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
   miRegionUpdateRect = 0,    /* copy from the frame buffer */
   miRegionROPFillRect = 1,   /* p1 raster operation, p2 colour */
   miRegionPresent3DRect = 2, /* p1 surface, (p2, p3) source of the top-left corner */
};

typedef struct miRegionBox {
   int32 x1, y1, x2, y2;   /* x1 <= x < x2, y1 <= y < y2 */
   int32 kind;
   int32 p1, p2, p3;
} miRegionBox;

/* Followed in memory by size boxes. */
typedef struct miRegionData {
   int32 size;
   int32 numRects;
} miRegionData;

typedef struct miRegion {
   miRegionBox extents;
   miRegionData *data;   /* none: the region is the extents box */
} miRegion;

typedef struct miRegionPoint {
   int32 x, y;
} miRegionPoint;

/* The leading fields of a rectangle record read by miRegionFromRects. */
typedef struct miRegionRect {
   int32 x, y;
   uint16 width, height;
} miRegionRect;

#define MI_REGION_BOXES(d) ((miRegionBox *)((miRegionData *)(d) + 1))
#define MI_REGION_ORDER_BANDED 18

enum { miRegionOut = 0, miRegionIn = 1, miRegionPart = 2 };

extern miRegionBox miEmptyBox;
extern miRegionData miEmptyData;
extern miRegionData miBrokenData;
extern miRegion miBrokenRegion;

typedef Bool (*miRegionOpFunc)(miRegion *dst, miRegion *a, miRegion *b);
typedef Bool (*miRegionBoxPredicate)(const miRegionBox *box, void *data);

void miRegionInitWithBox(miRegion *reg, const miRegionBox *box, int32 size);
miRegion *miRegionNew(const miRegionBox *box, int32 size);
void miRegionFreeData(miRegion *reg);
void miRegionFree(miRegion *reg);
Bool miRegionAssign(miRegion *dst, const miRegion *src);
void miRegionSetEmpty(miRegion *reg);
void miRegionResetToBox(miRegion *reg, const miRegionBox *box);
Bool miRegionMarkBroken(miRegion *reg);
Bool miRegionReserve(miRegion *reg, int32 n);

Bool miUnion(miRegion *newReg, miRegion *reg1, miRegion *reg2);
Bool miIntersect(miRegion *newReg, miRegion *reg1, miRegion *reg2);
Bool miSubtract(miRegion *regD, miRegion *regM, miRegion *regS);
Bool miRegionInvert(miRegion *newReg, miRegion *reg1, const miRegionBox *rect);
Bool miRegionOpRect(miRegion *dst, miRegion *src, const miRegionBox *rect,
                    miRegionOpFunc op);

void miRegionTranslate(miRegion *reg, int32 dx, int32 dy);
void miRegionTranslateClipped(miRegion *reg, int32 dx, int32 dy, int32 lo, int32 hi);
uint64 miRegionArea(const miRegion *reg);
Bool miRegionIsEmpty(const miRegion *reg);
Bool miRegionHasRects(const miRegion *reg);
Bool miRegionIsBroken(const miRegion *reg);
Bool miRegionSame(const miRegion *a, const miRegion *b);
int miRegionContainsRect(const miRegion *reg, const miRegionBox *rect);
Bool miRegionFindPoint(const miRegion *reg, int32 x, int32 y, miRegionBox *box);
const miRegionBox *miRegionGetExtents(const miRegion *reg);
void miRegionComputeExtents(miRegion *reg);
int32 miRegionWidestBand(const miRegion *reg);
int32 miRegionClipSpans(const miRegion *reg, miRegionPoint *points, int32 *widths,
                        int32 count, miRegionPoint *outPoints, int32 *outWidths,
                        Bool sorted);
Bool miRegionAppendBoxes(miRegion *dst, const miRegion *src);
Bool miRegionNormalize(miRegion *reg, Bool *overlap);
miRegion *miRegionFromRects(int32 count, const miRegionRect *rects, int32 ordering);
miRegion *miRegionFromRectsClipped(int32 count, const miRegionRect *rects,
                                   int32 ordering, int32 lo, int32 hi);
Bool miRegionSelectBoxes(miRegion *dst, const miRegion *src,
                         miRegionBoxPredicate predicate, void *data);
Bool miRegionCheck(const miRegion *reg);
void miRegionLog(const miRegion *reg);

/* Box count and first box of any region (the extents box when it has no list). */
int32 miRegionNumBoxes(const miRegion *reg);
const miRegionBox *miRegionBoxes(const miRegion *reg);

#ifdef __cplusplus
}
#endif

#endif /* REGION_H */
