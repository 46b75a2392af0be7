/*
 * Region algebra: coordinates against pixman's region32 over long random operation
 * sequences (the invariants checked after every step), and the content rules that
 * pixman knows nothing of.
 */
#include <gtest/gtest.h>
#include <pixman.h>

#include <random>
#include <vector>

#include "region.h"

namespace {

miRegionBox Box(int32 x1, int32 y1, int32 x2, int32 y2, int32 kind = 0, int32 p1 = 0,
                int32 p2 = 0, int32 p3 = 0)
{
   return {x1, y1, x2, y2, kind, p1, p2, p3};
}

struct Reg {
   miRegion r;
   Reg() { miRegionInitWithBox(&r, nullptr, 0); }
   explicit Reg(miRegionBox b) { miRegionInitWithBox(&r, &b, 0); }
   ~Reg() { miRegionFreeData(&r); }
   std::vector<miRegionBox> boxes() const
   {
      int32 n = miRegionNumBoxes(&r);
      const miRegionBox *b = miRegionBoxes(&r);
      return std::vector<miRegionBox>(b, b + n);
   }
};

void ExpectSamePixman(const miRegion *ours, pixman_region32_t *theirs, int step)
{
   int n = 0;
   pixman_box32_t *pb = pixman_region32_rectangles(theirs, &n);
   ASSERT_TRUE(miRegionCheck(ours)) << "step " << step;
   ASSERT_EQ(miRegionNumBoxes(ours), n) << "step " << step;
   const miRegionBox *b = miRegionBoxes(ours);
   for (int i = 0; i < n; i++) {
      ASSERT_EQ(b[i].x1, pb[i].x1) << "step " << step << " box " << i;
      ASSERT_EQ(b[i].y1, pb[i].y1) << "step " << step << " box " << i;
      ASSERT_EQ(b[i].x2, pb[i].x2) << "step " << step << " box " << i;
      ASSERT_EQ(b[i].y2, pb[i].y2) << "step " << step << " box " << i;
   }
   if (n > 0) {
      pixman_box32_t *e = pixman_region32_extents(theirs);
      const miRegionBox *oe = miRegionGetExtents(ours);
      ASSERT_EQ(oe->x1, e->x1);
      ASSERT_EQ(oe->y1, e->y1);
      ASSERT_EQ(oe->x2, e->x2);
      ASSERT_EQ(oe->y2, e->y2);
   }
}

TEST(RegionPixman, BoxesJoiningBetweenBandsMatchCoordinates)
{
   /* A box in a gap between bands, touching a neighbour band or none. */
   const std::vector<miRegionBox> two = {Box(0, 0, 10, 10), Box(0, 30, 10, 40)};
   const std::vector<miRegionBox> split = {Box(0, 0, 5, 10), Box(8, 0, 12, 10), Box(0, 30, 5, 40),
                                           Box(8, 30, 12, 40)};
   struct Case {
      const char *what;
      std::vector<miRegionBox> start;
      miRegionBox add;
   } cases[] = {
      {"touching the band above, same sides", two, Box(0, 10, 10, 20)},
      {"touching the band below, same sides", two, Box(0, 20, 10, 30)},
      {"touching above, other sides", two, Box(2, 10, 8, 20)},
      {"in a gap, touching nothing", two, Box(0, 12, 10, 18)},
      {"above every band", two, Box(0, -20, 10, -5)},
      {"above, touching the first band", two, Box(0, -10, 10, 0)},
      {"filling the gap between bands of two boxes", split, Box(0, 10, 5, 30)},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      Reg a;
      pixman_region32_t p;
      pixman_region32_init(&p);
      for (const miRegionBox &b : c.start) {
         ASSERT_TRUE(miRegionOpRect(&a.r, &a.r, &b, miUnion));
         pixman_region32_union_rect(&p, &p, b.x1, b.y1, uint32(b.x2 - b.x1), uint32(b.y2 - b.y1));
      }
      ASSERT_TRUE(miRegionOpRect(&a.r, &a.r, &c.add, miUnion));
      pixman_region32_union_rect(&p, &p, c.add.x1, c.add.y1, uint32(c.add.x2 - c.add.x1),
                                 uint32(c.add.y2 - c.add.y1));
      ExpectSamePixman(&a.r, &p, 0);
      pixman_region32_fini(&p);
   }
   /* Boxes on a coarse grid: bands that touch and sides that agree at every step. */
   std::mt19937 rng(17);
   Reg a;
   pixman_region32_t p;
   pixman_region32_init(&p);
   for (int step = 0; step < 400; step++) {
      int32 x1 = int32(rng() % 3) * 10, y1 = int32(rng() % 60) * 10;
      miRegionBox b = Box(x1, y1, x1 + 10 * int32(1 + rng() % 2), y1 + 10 * int32(1 + rng() % 2));
      ASSERT_TRUE(miRegionOpRect(&a.r, &a.r, &b, miUnion));
      pixman_region32_union_rect(&p, &p, b.x1, b.y1, uint32(b.x2 - b.x1), uint32(b.y2 - b.y1));
      ExpectSamePixman(&a.r, &p, step);
   }
   pixman_region32_fini(&p);
}

TEST(RegionPixman, RandomOperationSequencesMatchCoordinates)
{
   std::mt19937 rng(4711);
   for (int seq = 0; seq < 40; seq++) {
      Reg a, b;
      pixman_region32_t pa, pb;
      pixman_region32_init(&pa);
      pixman_region32_init(&pb);
      int span = seq % 2 ? 64 : 600;
      for (int step = 0; step < 300; step++) {
         int32 x = rng() % span, y = rng() % span;
         int32 w = 1 + rng() % (span / 4), h = 1 + rng() % (span / 4);
         miRegionBox box = Box(x, y, x + w, y + h);
         pixman_region32_t rect;
         pixman_region32_init_rect(&rect, x, y, w, h);
         bool onA = rng() % 2;
         miRegion *dst = onA ? &a.r : &b.r;
         pixman_region32_t *pdst = onA ? &pa : &pb;
         switch (rng() % 8) {
         case 0: case 1:
            ASSERT_TRUE(miRegionOpRect(dst, dst, &box, miUnion));
            pixman_region32_union(pdst, pdst, &rect);
            break;
         case 2:
            ASSERT_TRUE(miRegionOpRect(dst, dst, &box, miSubtract));
            pixman_region32_subtract(pdst, pdst, &rect);
            break;
         case 3:
            ASSERT_TRUE(miUnion(&a.r, &a.r, &b.r));
            pixman_region32_union(&pa, &pa, &pb);
            break;
         case 4:
            ASSERT_TRUE(miSubtract(&b.r, &b.r, &a.r));
            pixman_region32_subtract(&pb, &pb, &pa);
            break;
         case 5: {
            Reg t;
            ASSERT_TRUE(miIntersect(&t.r, &a.r, &b.r));
            pixman_region32_t pt;
            pixman_region32_init(&pt);
            pixman_region32_intersect(&pt, &pa, &pb);
            ExpectSamePixman(&t.r, &pt, step);
            pixman_region32_fini(&pt);
            if (rng() % 4 == 0) {
               ASSERT_TRUE(miIntersect(&a.r, &a.r, &b.r) || miRegionIsEmpty(&a.r));
               pixman_region32_intersect(&pa, &pa, &pb);
            }
            break;
         }
         case 6: {
            miRegionBox inv = Box(0, 0, span, span);
            ASSERT_TRUE(miRegionInvert(dst, dst, &inv));
            pixman_box32_t pinv = {0, 0, span, span};
            pixman_region32_inverse(pdst, pdst, &pinv);
            break;
         }
         case 7: {
            int32 dx = int32(rng() % 21) - 10, dy = int32(rng() % 21) - 10;
            miRegionTranslate(dst, dx, dy);
            pixman_region32_translate(pdst, dx, dy);
            break;
         }
         }
         pixman_region32_fini(&rect);
         ExpectSamePixman(&a.r, &pa, step);
         ExpectSamePixman(&b.r, &pb, step);
         ASSERT_EQ(miRegionArea(&a.r), [&] {
            int n;
            uint64 s = 0;
            pixman_box32_t *bx = pixman_region32_rectangles(&pa, &n);
            for (int i = 0; i < n; i++) {
               s += uint64(bx[i].x2 - bx[i].x1) * uint64(bx[i].y2 - bx[i].y1);
            }
            return s;
         }());
         miRegionBox probe = Box(x, y, x + w, y + h);
         pixman_box32_t pprobe = {x, y, x + w, y + h};
         int want = pixman_region32_contains_rectangle(&pa, &pprobe);
         int got = miRegionContainsRect(&a.r, &probe);
         ASSERT_EQ(got, want == PIXMAN_REGION_IN ? miRegionIn :
                        want == PIXMAN_REGION_PART ? miRegionPart : miRegionOut)
            << "step " << step;
      }
      pixman_region32_fini(&pa);
      pixman_region32_fini(&pb);
   }
}

TEST(RegionPixman, NormalizeAndFromRectsMatchUnionOfBoxes)
{
   std::mt19937 rng(99);
   for (int seq = 0; seq < 30; seq++) {
      std::vector<miRegionRect> rects;
      pixman_region32_t p;
      pixman_region32_init(&p);
      int n = 1 + rng() % 60;
      for (int i = 0; i < n; i++) {
         miRegionRect r = {int32(rng() % 200), int32(rng() % 200), uint16(1 + rng() % 50),
                           uint16(1 + rng() % 50)};
         rects.push_back(r);
         pixman_region32_union_rect(&p, &p, r.x, r.y, r.width, r.height);
      }
      miRegion *reg = miRegionFromRects(n, rects.data(), 0);
      ExpectSamePixman(reg, &p, seq);
      miRegionFree(reg);
      pixman_region32_fini(&p);
   }
}

/* Content rules: which operand's content wins, and which neighbours merge. */
TEST(RegionContent, FillsPresentsAndUpdatesCombine)
{
   {  /* A fill over updates: the fill inside, updates around it, cut into bands. */
      Reg u(Box(0, 0, 100, 100));
      Reg f(Box(20, 20, 60, 60, miRegionROPFillRect, 3, 0xff00ff));
      ASSERT_TRUE(miUnion(&u.r, &u.r, &f.r));
      ASSERT_TRUE(miRegionCheck(&u.r));
      auto b = u.boxes();
      ASSERT_EQ(b.size(), 5u);
      EXPECT_EQ(b[0].kind, 0);
      EXPECT_EQ(b[2].x1, 20);
      EXPECT_EQ(b[2].kind, miRegionROPFillRect);
      EXPECT_EQ(b[2].p2, 0xff00ff);
      EXPECT_EQ(miRegionArea(&u.r), 10000u);
   }
   {  /* Touching updates merge; touching fills of two colours stay two. */
      Reg a(Box(0, 0, 10, 10)), b(Box(10, 0, 20, 10));
      ASSERT_TRUE(miUnion(&a.r, &a.r, &b.r));
      EXPECT_EQ(a.boxes().size(), 1u);
      EXPECT_EQ(a.r.data, nullptr);   /* one box releases the list */
      Reg c(Box(0, 0, 10, 10, 1, 3, 1)), d(Box(10, 0, 20, 10, 1, 3, 2));
      ASSERT_TRUE(miUnion(&c.r, &c.r, &d.r));
      EXPECT_EQ(c.boxes().size(), 2u);
   }
   {  /* 3D presents merge only when the source continues. */
      Reg a(Box(0, 0, 10, 10, 2, 7, 100, 50)), b(Box(10, 0, 20, 10, 2, 7, 110, 50));
      ASSERT_TRUE(miUnion(&a.r, &a.r, &b.r));
      EXPECT_EQ(a.boxes().size(), 1u);
      Reg c(Box(0, 0, 10, 10, 2, 7, 100, 50)), d(Box(10, 0, 20, 10, 2, 7, 111, 50));
      ASSERT_TRUE(miUnion(&c.r, &c.r, &d.r));
      EXPECT_EQ(c.boxes().size(), 2u);
      Reg e(Box(0, 0, 10, 10, 2, 7, 100, 50)), g(Box(0, 10, 10, 20, 2, 7, 100, 60));
      ASSERT_TRUE(miUnion(&e.r, &e.r, &g.r));
      EXPECT_EQ(e.boxes().size(), 1u);
   }
   {  /* Intersection takes the second operand's content, shifted to the corner. */
      Reg p(Box(10, 10, 110, 110, 2, 5, 0, 0));
      Reg u;
      miRegionBox u1 = Box(20, 30, 50, 40), u2 = Box(60, 30, 80, 40);
      miRegionOpRect(&u.r, &u.r, &u1, miUnion);
      miRegionOpRect(&u.r, &u.r, &u2, miUnion);
      Reg r1, r2;
      ASSERT_TRUE(miIntersect(&r1.r, &p.r, &u.r));
      for (auto &b : r1.boxes()) {
         EXPECT_EQ(b.kind, 0);
      }
      ASSERT_TRUE(miIntersect(&r2.r, &u.r, &p.r));
      auto b = r2.boxes();
      ASSERT_EQ(b.size(), 2u);
      EXPECT_EQ(b[0].kind, 2);
      EXPECT_EQ(b[0].p2, 10);
      EXPECT_EQ(b[0].p3, 20);
      EXPECT_EQ(b[1].p2, 50);
      /* Two single boxes: same rule. */
      Reg one(Box(20, 30, 200, 200)), r3;
      ASSERT_TRUE(miIntersect(&r3.r, &one.r, &p.r));
      EXPECT_EQ(r3.r.extents.p2, 10);
      EXPECT_EQ(r3.r.extents.p3, 20);
   }
   {  /* Subtraction keeps the minuend's content, shifting 3D sources of the pieces. */
      Reg p(Box(0, 0, 100, 100, 2, 1, 500, 600)), hole(Box(0, 0, 100, 40));
      ASSERT_TRUE(miSubtract(&p.r, &p.r, &hole.r));
      EXPECT_EQ(p.r.extents.y1, 40);
      EXPECT_EQ(p.r.extents.p3, 640);
      ASSERT_TRUE(miSubtract(&p.r, &p.r, &p.r));
      EXPECT_TRUE(miRegionIsEmpty(&p.r));
      EXPECT_EQ(p.r.extents.x1, p.r.extents.x2);
   }
}

TEST(RegionGeometry, TranslateClipsBothEndsAndDropsOutsideBoxes)
{
   Reg r;
   miRegionBox a = Box(-32000, 0, -31000, 10), b = Box(100, 0, 200, 10),
               c = Box(0, 20, 70000, 30);
   miRegionOpRect(&r.r, &r.r, &a, miUnion);
   miRegionOpRect(&r.r, &r.r, &b, miUnion);
   miRegionTranslate(&r.r, -1000, 0);
   auto bx = r.boxes();
   ASSERT_EQ(bx.size(), 2u);
   EXPECT_EQ(bx[0].x1, -32767);
   EXPECT_EQ(bx[0].x2, -32000);
   EXPECT_TRUE(miRegionCheck(&r.r));
   miRegionTranslate(&r.r, -2000, 0);   /* the left box leaves: one box, no list */
   EXPECT_EQ(r.r.data, nullptr);
   EXPECT_EQ(r.r.extents.x1, -2900);
   Reg wide(c);
   miRegionTranslate(&wide.r, -40000, 0);   /* both ends clipped */
   EXPECT_EQ(wide.r.extents.x1, -32767);
   EXPECT_EQ(wide.r.extents.x2, 30000);
   miRegionTranslate(&wide.r, 0, 70000);
   EXPECT_TRUE(miRegionIsEmpty(&wide.r));
}

TEST(RegionLifecycle, BrokenPropagatesAndQueriesAnswer)
{
   Reg a(Box(0, 0, 10, 10));
   miRegion *nb = &miBrokenRegion;
   EXPECT_FALSE(miUnion(&a.r, &a.r, nb));
   EXPECT_TRUE(miRegionIsBroken(&a.r));
   miRegionFree(&miBrokenRegion);   /* does nothing */
   miRegionBox one = Box(5, 5, 15, 15, 1, 3, 9);
   miRegion *n = miRegionNew(&one, 0);
   miRegionBox found;
   EXPECT_TRUE(miRegionFindPoint(n, 14, 14, &found));
   EXPECT_EQ(found.p2, 9);
   EXPECT_FALSE(miRegionFindPoint(n, 15, 14, &found));
   Reg copy;
   ASSERT_TRUE(miRegionAssign(&copy.r, n));
   EXPECT_TRUE(miRegionSame(&copy.r, n));
   miRegionPoint pts[2] = {{0, 6}, {0, 20}}, outP[2];
   int32 w[2] = {100, 100}, outW[2];
   EXPECT_EQ(miRegionClipSpans(n, pts, w, 2, outP, outW, TRUE), 1);
   EXPECT_EQ(outP[0].x, 5);
   EXPECT_EQ(outW[0], 10);
   miRegionFree(n);
}

} // namespace

/*
 * A union in place with one box rebuilds only the bands the box reaches; its result must
 * be the one the full sweep into another region gives, contents included, for boxes
 * above, inside, across and below a region of many bands.
 */
TEST(RegionContent, InPlaceUnionWithABoxMatchesTheFullSweep)
{
   std::mt19937 rng(99);
   for (int seq = 0; seq < 6; seq++) {
      Reg a;
      for (int step = 0; step < 400; step++) {
         int32 x = int32(rng() % 500), y = int32(rng() % 500);
         int32 kind = int32(rng() % 3);
         miRegionBox box = Box(x, y, x + 1 + int32(rng() % 40), y + 1 + int32(rng() % 40), kind,
                               int32(rng() % 2), kind == 2 ? x + 1000 : int32(rng() % 2), y + 7);
         Reg one(box), full;
         ASSERT_TRUE(miUnion(&full.r, &a.r, &one.r));
         ASSERT_TRUE(miRegionOpRect(&a.r, &a.r, &box, miUnion));
         ASSERT_TRUE(miRegionCheck(&a.r)) << "step " << step;
         ASSERT_TRUE(miRegionSame(&a.r, &full.r)) << "seq " << seq << " step " << step;
      }
   }
}
