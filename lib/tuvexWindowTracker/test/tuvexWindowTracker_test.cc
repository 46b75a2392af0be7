// The window tracker: what each request reports, in which order, and that a change is
// reported once; random operation sequences against a small model of the same rules.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "logCapture.h"
#include "tuvexWindowTracker.h"

namespace {

// A reported update as text, e.g. "7:moved 1,2,3,4".
std::string Text(const TuvexUpdate *u)
{
   std::string id = std::to_string(u->id) + ":";
   switch (u->type) {
   case TUVEX_UPDATE_ADDED: return id + "added";
   case TUVEX_UPDATE_MOVED:
      return id + "moved " + std::to_string(u->u.rect.x1) + "," + std::to_string(u->u.rect.y1) +
             "," + std::to_string(u->u.rect.x2) + "," + std::to_string(u->u.rect.y2);
   case TUVEX_UPDATE_REMOVED: return id + "removed";
   case TUVEX_UPDATE_REGION:
      return id + "region " +
             (u->u.region == NULL ? std::string("none")
                                  : std::to_string(miRegionNumBoxes(u->u.region)));
   case TUVEX_UPDATE_TITLE:
      return id + "title " +
             std::string((const char *)GrowBuf_Get(u->u.title), GrowBuf_GetSize(u->u.title));
   case TUVEX_UPDATE_ZORDER: {
      std::string s = "zorder";
      for (uint32 i = 0; i < u->id && i < 4; i++) {
         s += " " + std::to_string(u->u.ids[i]);
      }
      return s + " #" + std::to_string(u->id);
   }
   case TUVEX_UPDATE_STATE: return id + "state " + std::to_string(u->u.state);
   case TUVEX_UPDATE_ATTRIBUTE:
      return id + "attr " + std::to_string(u->u.attribute.index) + "=" +
             std::to_string(u->u.attribute.value);
   case TUVEX_UPDATE_TYPE: return id + "type " + std::to_string((int32)u->u.windowType);
   case TUVEX_UPDATE_ICON: return id + "icon";
   case TUVEX_UPDATE_DESKTOP: return id + "desktop " + std::to_string(u->u.desktop);
   case TUVEX_UPDATE_ACTIVE_DESKTOP: return "active " + std::to_string(u->id);
   }
   return "?";
}

class TrackerTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      TuvexTracker_Init(&t_, [](void *d, const TuvexUpdate *u) {
         static_cast<std::vector<std::string> *>(d)->push_back(Text(u));
      });
   }
   void TearDown() override { TuvexTracker_Destroy(&t_); }
   std::vector<std::string> Request(uint32 flags)
   {
      std::vector<std::string> out;
      TuvexTracker_RequestUpdates(&t_, flags, &out);
      return out;
   }
   void Title(uint32 id, const std::string &s)
   {
      GrowBuf b;
      GrowBuf_Init(&b);
      GrowBuf_Append(&b, s.data(), s.size());
      TuvexTracker_SetWindowTitle(&t_, id, &b);
      GrowBuf_Destroy(&b);
   }
   using V = std::vector<std::string>;
   TuvexTracker t_;
};

const uint32 kChanges = TUVEX_REQUEST_CHANGES_ONLY;
using V = std::vector<std::string>;

TEST_F(TrackerTest, WindowRemovedBeforeAnyReportIsReportedOnlyAsRemoved)
{
   TuvexTracker_AddWindow(&t_, 7);
   TuvexTracker_MoveWindow(&t_, 7, 1, 2, 3, 4);
   Title(7, "doc");
   TuvexTracker_RemoveWindow(&t_, 7);
   EXPECT_EQ(Request(kChanges), (V{"7:removed"}));
   uint32 state;
   EXPECT_FALSE(TuvexTracker_GetWindowState(&t_, 7, &state));
   EXPECT_EQ(Request(0), (V{"zorder #0", "active 0"}));
}

TEST_F(TrackerTest, EachChangeIsReportedOnce)
{
   TuvexTracker_AddWindow(&t_, 1);
   Request(kChanges);
   Title(1, "a");
   EXPECT_EQ(Request(kChanges), (V{"1:title a"}));
   Title(1, "a");
   TuvexTracker_MoveWindow(&t_, 1, 0, 0, 0, 0);
   TuvexTracker_SetWindowState(&t_, 1, 0);
   TuvexTracker_SetWindowAttribute(&t_, 1, 27, 1);
   EXPECT_EQ(Request(kChanges), V{});
   Title(1, "b");
   TuvexTracker_SetWindowAttribute(&t_, 1, 3, 5);
   EXPECT_EQ(Request(kChanges), (V{"1:title b", "1:attr 3=1"}));
   TuvexTracker_SetWindowAttribute(&t_, 1, 3, 1);
   EXPECT_EQ(Request(kChanges), V{});
   // A re-add cancels a removal and keeps everything else.
   TuvexTracker_RemoveWindow(&t_, 1);
   TuvexTracker_AddWindow(&t_, 1);
   EXPECT_EQ(Request(kChanges), V{});
   uint32 v = 0;
   EXPECT_TRUE(TuvexTracker_GetWindowAttribute(&t_, 1, 3, &v));
   EXPECT_EQ(v, 1u);
   EXPECT_FALSE(TuvexTracker_GetWindowAttribute(&t_, 1, 4, &v));
}

TEST_F(TrackerTest, FullReportOrder)
{
   TuvexTracker_SetActiveDesktop(&t_, 2);
   TuvexTracker_AddWindow(&t_, 5);
   TuvexTracker_MoveWindow(&t_, 5, 10, 20, 110, 220);
   miRegionBox box = {10, 20, 50, 60, 0, 0, 0, 0};
   miRegion *r = miRegionNew(&box, 0);
   TuvexTracker_SetWindowRegion(&t_, 5, r);
   miRegionFree(r);
   Title(5, "w");
   TuvexTracker_SetWindowType(&t_, 5, 3);
   TuvexTracker_SetWindowAttribute(&t_, 5, 9, 0);
   TuvexTracker_SetWindowAttribute(&t_, 5, 2, 1);
   TuvexTracker_SetWindowState(&t_, 5, 4);
   uint32 z[] = {5};
   TuvexTracker_SetZOrder(&t_, z, 1);
   V want = {"5:added",  "5:moved 10,20,110,220", "5:region 1", "5:title w", "5:type 3",
             "5:attr 2=1", "5:attr 9=0", "5:state 4", "5:desktop 2", "zorder 5 #1",
             "active 2"};
   EXPECT_EQ(Request(kChanges), want);
   EXPECT_EQ(Request(0), want);
   EXPECT_EQ(Request(kChanges), V{});
   // A full report names the known icon too, between title and type.
   TuvexTracker_NotifyIconChanged(&t_, 5, 1);
   EXPECT_EQ(Request(kChanges), V{});
   TuvexTracker_NotifyIconChanged(&t_, 5, 0);
   EXPECT_EQ(Request(kChanges), (V{"5:icon"}));
   EXPECT_EQ(Request(0)[4], "5:icon");
}

TEST_F(TrackerTest, StaleWindowsAreRemovedWithFlagTwo)
{
   TuvexTracker_AddWindow(&t_, 1);
   TuvexTracker_AddWindow(&t_, 2);
   Request(kChanges);
   TuvexTracker_SetWindowState(&t_, 2, 2);
   V got = Request(kChanges | TUVEX_REQUEST_REMOVE_STALE);
   std::sort(got.begin(), got.end());
   EXPECT_EQ(got, (V{"1:removed", "2:state 2"}));
   uint32 s;
   EXPECT_FALSE(TuvexTracker_GetWindowState(&t_, 1, &s));
   EXPECT_TRUE(TuvexTracker_GetWindowState(&t_, 2, &s));
}

TEST_F(TrackerTest, RegionsAndZOrder)
{
   TuvexTracker_AddWindow(&t_, 1);
   Request(kChanges);
   miRegion empty;
   miRegionInitWithBox(&empty, NULL, 0);
   TuvexTracker_SetWindowRegion(&t_, 1, &empty);
   EXPECT_EQ(Request(kChanges), (V{"1:region 0"}));
   TuvexTracker_SetWindowRegion(&t_, 1, &empty);
   EXPECT_EQ(Request(kChanges), V{});
   TuvexTracker_SetWindowRegion(&t_, 1, NULL);
   EXPECT_EQ(Request(kChanges), (V{"1:region none"}));
   miRegionFreeData(&empty);

   std::vector<uint32> ids(1500);
   for (uint32 i = 0; i < ids.size(); i++) {
      ids[i] = i + 100;
   }
   TuvexTracker_SetZOrder(&t_, ids.data(), (uint32)ids.size());
   EXPECT_EQ(Request(kChanges), (V{"zorder 100 101 102 103 #1024"}));
   TuvexTracker_SetZOrder(&t_, ids.data(), 1024);
   EXPECT_EQ(Request(kChanges), V{});

   uint32 z[] = {1, 2, 3, 4, 5};
   TuvexTracker_SetZOrder(&t_, z, 5);
   TuvexTracker_MoveInZOrder(&t_, 2, TUVEX_MAX_ZORDER);
   EXPECT_EQ(std::vector<uint32>(t_.zOrder, t_.zOrder + 5), (std::vector<uint32>{1, 3, 4, 5, 2}));
   TuvexTracker_MoveInZOrder(&t_, 5, 0);
   EXPECT_EQ(std::vector<uint32>(t_.zOrder, t_.zOrder + 5), (std::vector<uint32>{5, 1, 3, 4, 2}));
   Request(kChanges);
   // Beyond the last place, or a window outside the z-order: nothing moves.
   TuvexTracker_MoveInZOrder(&t_, 1, 5);
   TuvexTracker_MoveInZOrder(&t_, 99, 0);
   EXPECT_EQ(std::vector<uint32>(t_.zOrder, t_.zOrder + 5), (std::vector<uint32>{5, 1, 3, 4, 2}));
   EXPECT_EQ(Request(kChanges), V{});
}

TEST_F(TrackerTest, UpdatesThroughProcessUpdateAndAttachedData)
{
   static std::vector<void *> freed;
   freed.clear();
   TuvexTracker_SetDataFreeFunc(&t_, [](TuvexTracker *, TuvexWindow *, void *d) {
      freed.push_back(d);
   });
   int a, b;
   TuvexTracker_AddWindowWithData(&t_, 3, &a);
   TuvexTracker_AddWindowWithData(&t_, 3, &b);
   EXPECT_EQ(freed, (std::vector<void *>{&a}));

   TuvexUpdate up = {};
   up.type = TUVEX_UPDATE_MOVED;
   up.id = 3;
   up.u.rect = {1, 1, 9, 9, 0, 0, 0, 0};
   TuvexTracker_ProcessUpdate(&t_, &up);
   up = {};
   up.type = TUVEX_UPDATE_ATTRIBUTE;
   up.id = 3;
   up.u.attribute.index = 26;
   up.u.attribute.value = 1;
   TuvexTracker_ProcessUpdate(&t_, &up);
   up = {};
   up.type = TUVEX_UPDATE_ACTIVE_DESKTOP;
   up.id = 4;
   TuvexTracker_ProcessUpdate(&t_, &up);
   {
      LogCapture cap;
      up = {};
      up.type = 12;
      up.id = 3;
      TuvexTracker_ProcessUpdate(&t_, &up);
      EXPECT_TRUE(cap.Has("unknown type 12"));
   }
   EXPECT_EQ(Request(kChanges), (V{"3:added", "3:moved 1,1,9,9", "3:attr 26=1", "3:desktop 0",
                                  "active 4"}));
   TuvexTracker_RemoveWindow(&t_, 3);
   Request(kChanges);
   EXPECT_EQ(freed, (std::vector<void *>{&a, &b}));
}

// A model of the rules: per window its values and what changed; reports grouped by window.
struct Model {
   struct Win {
      int32 rect[4] = {0, 0, 0, 0};
      uint32 state = 0, type = (uint32)-1, desktop = 0;
      std::string title;
      std::map<uint32, int> attrs; // index -> value
      std::map<uint32, bool> attrChanged;
      uint32 changes = 0;
      bool touched = true;
   };
   std::map<uint32, Win> wins;
   std::vector<uint32> z;
   bool zChanged = false;
   uint32 active = 0;
   bool activeChanged = false;

   Win *Find(uint32 id)
   {
      auto it = wins.find(id);
      if (it == wins.end()) {
         return nullptr;
      }
      it->second.touched = true;
      return &it->second;
   }
   std::map<uint32, V> Report(uint32 flags, V *tail)
   {
      bool all = !(flags & TUVEX_REQUEST_CHANGES_ONLY);
      if (flags & TUVEX_REQUEST_REMOVE_STALE) {
         for (auto &w : wins) {
            if (!w.second.touched) {
               w.second.changes |= TUVEX_CHANGED_REMOVED;
            }
         }
      }
      std::map<uint32, V> out;
      for (auto it = wins.begin(); it != wins.end();) {
         uint32 id = it->first;
         Win &w = it->second;
         V &o = out[id];
         std::string p = std::to_string(id) + ":";
         if (w.changes & TUVEX_CHANGED_REMOVED) {
            o.push_back(p + "removed");
            it = wins.erase(it);
            continue;
         }
         if (all || (w.changes & TUVEX_CHANGED_ADDED)) o.push_back(p + "added");
         if (all || (w.changes & TUVEX_CHANGED_RECT))
            o.push_back(p + "moved " + std::to_string(w.rect[0]) + "," + std::to_string(w.rect[1]) +
                        "," + std::to_string(w.rect[2]) + "," + std::to_string(w.rect[3]));
         if (all) o.push_back(p + "region none");
         if (all || (w.changes & TUVEX_CHANGED_TITLE)) o.push_back(p + "title " + w.title);
         if (all || (w.changes & TUVEX_CHANGED_TYPE))
            o.push_back(p + "type " + std::to_string((int32)w.type));
         for (auto &a : w.attrs) {
            if (all || w.attrChanged[a.first])
               o.push_back(p + "attr " + std::to_string(a.first) + "=" + std::to_string(a.second));
         }
         if (all || (w.changes & TUVEX_CHANGED_STATE))
            o.push_back(p + "state " + std::to_string(w.state));
         if (all || (w.changes & TUVEX_CHANGED_DESKTOP))
            o.push_back(p + "desktop " + std::to_string(w.desktop));
         if (o.empty()) out.erase(id);
         w.changes = 0;
         w.attrChanged.clear();
         w.touched = false;
         ++it;
      }
      if (all || zChanged) {
         std::string s = "zorder";
         for (size_t i = 0; i < z.size() && i < 4; i++) s += " " + std::to_string(z[i]);
         tail->push_back(s + " #" + std::to_string(z.size()));
      }
      if (all || activeChanged) tail->push_back("active " + std::to_string(active));
      zChanged = activeChanged = false;
      return out;
   }
};

TEST_F(TrackerTest, RandomSequencesFollowTheModel)
{
   std::mt19937 rng(1234);
   for (int round = 0; round < 20; round++) {
      TuvexTracker_Destroy(&t_);
      SetUp();
      Model m;
      for (int step = 0; step < 400; step++) {
         uint32 id = rng() % 12;
         uint32 v = rng() % 3;
         switch (rng() % 10) {
         case 0:
            TuvexTracker_AddWindow(&t_, id);
            if (Model::Win *w = m.Find(id)) {
               w->changes &= ~(uint32)TUVEX_CHANGED_REMOVED;
            } else {
               Model::Win nw;
               nw.desktop = m.active;
               nw.changes = TUVEX_CHANGED_ADDED | TUVEX_CHANGED_DESKTOP;
               m.wins[id] = nw;
            }
            break;
         case 1:
            TuvexTracker_RemoveWindow(&t_, id);
            if (Model::Win *w = m.Find(id)) w->changes |= TUVEX_CHANGED_REMOVED;
            break;
         case 2:
            TuvexTracker_MoveWindow(&t_, id, v, v, v + 1, v + 1);
            if (Model::Win *w = m.Find(id)) {
               int32 r[4] = {(int32)v, (int32)v, (int32)v + 1, (int32)v + 1};
               if (memcmp(r, w->rect, sizeof r) != 0) {
                  memcpy(w->rect, r, sizeof r);
                  w->changes |= TUVEX_CHANGED_RECT;
               }
            }
            break;
         case 3:
            Title(id, std::string(v, 'x'));
            if (Model::Win *w = m.Find(id)) {
               if (w->title != std::string(v, 'x')) {
                  w->title = std::string(v, 'x');
                  w->changes |= TUVEX_CHANGED_TITLE;
               }
            }
            break;
         case 4:
            TuvexTracker_SetWindowState(&t_, id, v);
            if (Model::Win *w = m.Find(id)) {
               if (w->state != v) w->state = v, w->changes |= TUVEX_CHANGED_STATE;
            }
            break;
         case 5: {
            uint32 index = rng() % 4;
            TuvexTracker_SetWindowAttribute(&t_, id, index, v);
            if (Model::Win *w = m.Find(id)) {
               int bit = v != 0;
               auto it = w->attrs.find(index);
               if (it == w->attrs.end() || it->second != bit) {
                  w->attrs[index] = bit;
                  w->attrChanged[index] = true;
               }
            }
            break;
         }
         case 6:
            TuvexTracker_SetActiveDesktop(&t_, v);
            if (m.active != v) m.active = v, m.activeChanged = true;
            break;
         case 7: {
            uint32 z[2] = {id, v};
            TuvexTracker_SetZOrder(&t_, z, 2);
            std::vector<uint32> nz = {id, v};
            if (nz != m.z) m.z = nz, m.zChanged = true;
            break;
         }
         default: {
            uint32 flags = rng() % 4;
            V got;
            TuvexTracker_RequestUpdates(&t_, flags, &got);
            V tail;
            std::map<uint32, V> want = m.Report(flags, &tail);
            // Windows come in the table's order, each window's records in the fixed order.
            std::map<uint32, V> grouped;
            V gotTail;
            for (const std::string &s : got) {
               size_t colon = s.find(':');
               if (colon == std::string::npos) {
                  gotTail.push_back(s);
               } else {
                  ASSERT_TRUE(gotTail.empty()) << "window record after the z-order: " << s;
                  grouped[std::stoul(s.substr(0, colon))].push_back(s);
               }
            }
            ASSERT_EQ(grouped, want) << "round " << round << " step " << step;
            ASSERT_EQ(gotTail, tail) << "round " << round << " step " << step;
         }
         }
      }
   }
}

}  // namespace
