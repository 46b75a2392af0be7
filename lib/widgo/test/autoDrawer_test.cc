// The auto-drawer on a private Xvfb: where its under part lies and how much of its over
// part shows for fill, active, pinned and overlap; the pointer resting on the shown edge
// opens it after the slide delay, Close shuts it at once.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include "../../../tests/support/xvfb.h"
#include "widgoAutoDrawer.h"

// The font library keeps its caches for the process's life: no leak of the drawer's.
extern "C" const char *
__lsan_default_suppressions()
{
   // LeakSanitizer finds this hook by its name, hence the C linkage; the rule drops leaks whose
   // stack passes through the matching library.
   return "leak:libfontconfig.so\n";
}

namespace {

// The height the over part's only child asks for; the expected positions below are derived from
// it.
constexpr int kOverHeight = 30;

// Gives each test a fresh 300x200 window holding a drawer with both parts set, while the display
// connection is shared by the whole suite.
class AutoDrawerTest : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      // Static, so the server outlives this function: GTK keeps its connection to it through all
      // the tests.
      static XvfbServer server;
      if (!server.Start("800x600x24")) {
         return;
      }
      // Must come before gtk_init_check, which reads DISPLAY to choose the server.
      setenv("DISPLAY", server.Display().c_str(), 1);
      ready = gtk_init_check(nullptr, nullptr);
      // From here a GLib or GTK warning aborts the run, so misuse of a widget inside the drawer
      // fails the test even when no expectation covers it.
      g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING |
                                                         G_LOG_LEVEL_CRITICAL));
   }

   void SetUp() override
   {
      if (!ready) {
         // A skip here leaves out the test body but TearDown still runs, which is why that checks
         // window for null.
         GTEST_SKIP() << "no Xvfb";
      }
      window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      gtk_window_set_default_size(GTK_WINDOW(window), 300, 200);
      drawer = VIEW_AUTODRAWER(ViewAutoDrawer_New());
      under = gtk_drawing_area_new();
      over = gtk_hbox_new(FALSE, 0);
      GtkWidget *bar = gtk_drawing_area_new();
      gtk_widget_set_size_request(bar, 100, kOverHeight);
      gtk_box_pack_start(GTK_BOX(over), bar, TRUE, TRUE, 0);
      ViewOvBox_SetUnder(VIEW_OV_BOX(drawer), under);
      ViewOvBox_SetOver(VIEW_OV_BOX(drawer), over);
      // Far below the drawer's default of 300 ms, to keep the wait for opening short.
      ViewAutoDrawer_SetSlideDelay(drawer, 20);
      gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(drawer));
      gtk_widget_show_all(window);
      Settle();
   }

   void TearDown() override
   {
      if (window != nullptr) {
         gtk_widget_destroy(window);
         Settle();
      }
   }

   static void Settle()
   {
      // The bound ends the loop even if handlers keep queueing new events.
      for (int i = 0; i < 1000 && gtk_events_pending(); i++) {
         gtk_main_iteration_do(FALSE);
      }
   }

   // Runs the loop until pred holds, at most two seconds.
   template <typename P>
   static bool Until(P pred)
   {
      gint64 end = g_get_monotonic_time() + 2 * G_USEC_PER_SEC;
      while (!pred() && g_get_monotonic_time() < end) {
         gtk_main_iteration_do(FALSE);
         g_usleep(1000);
      }
      // Asks once more, so a condition met by the last iteration before the deadline still counts.
      return pred();
   }

   // Gives the over window's position relative to the box's own window; it is negative while part
   // of the bar is slid out above the top edge.
   int OverWindowY()
   {
      gint x, y;
      gdk_window_get_position(gtk_widget_get_parent_window(over), &x, &y);
      return y;
   }

   static bool ready;
   GtkWidget *window = nullptr;
   ViewAutoDrawer *drawer = nullptr;
   GtkWidget *under = nullptr;
   GtkWidget *over = nullptr;
};

bool AutoDrawerTest::ready = false;

TEST_F(AutoDrawerTest, LayoutByState)
{
   // Each row sets all four properties, so nothing carries over from the row before. With fill the
   // under part starts below the visible pixels (30 when inactive, 1 when active); without fill it
   // starts at 0 and the bar covers it.
   struct Case {
      const char *name;
      bool fill, active, pinned;
      unsigned overlap;
      int underY, visible;
   } cases[] = {
      {"inactive with fill", true, false, false, 1, kOverHeight, kOverHeight},
      {"inactive floating", false, false, false, 1, 0, kOverHeight},
      {"active, one pixel", false, true, false, 1, 0, 1},
      {"active, no bar", false, true, false, 0, 0, 0},
      {"active and pinned", false, true, true, 1, 0, kOverHeight},
      {"active with fill", true, true, false, 1, 1, 1},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      ViewAutoDrawer_SetFill(drawer, c.fill);
      ViewAutoDrawer_SetActive(drawer, c.active);
      ViewAutoDrawer_SetPinned(drawer, c.pinned);
      ViewAutoDrawer_SetOverlapPixels(drawer, c.overlap);
      Settle();
      EXPECT_EQ(under->allocation.y, c.underY);
      EXPECT_EQ(ViewOvBox_GetVisibleOverPixels(VIEW_OV_BOX(drawer)), c.visible);
      if (c.visible > 0) {
         // The window keeps its full height and is moved up: with 1 pixel visible it lies at 1 -
         // 30 = -29.
         EXPECT_EQ(OverWindowY(), c.visible - kOverHeight);
         EXPECT_TRUE(gdk_window_is_visible(gtk_widget_get_parent_window(over)));
      } else {
         EXPECT_FALSE(gdk_window_is_visible(gtk_widget_get_parent_window(over)));
      }
   }
}

TEST_F(AutoDrawerTest, PointerOpensAndCloseShuts)
{
   ViewAutoDrawer_SetFill(drawer, FALSE);
   ViewAutoDrawer_SetActive(drawer, TRUE);
   Settle();
   ASSERT_EQ(ViewOvBox_GetVisibleOverPixels(VIEW_OV_BOX(drawer)), 1);

   GdkEvent *enter = gdk_event_new(GDK_ENTER_NOTIFY);
   // gdk_event_free drops a reference on the event's window, so the event needs one of its own.
   enter->crossing.window = GDK_WINDOW(g_object_ref(gtk_widget_get_parent_window(over)));
   // The drawer ignores crossings with detail GDK_NOTIFY_INFERIOR, so another detail is needed for
   // the event to count.
   enter->crossing.detail = GDK_NOTIFY_NONLINEAR;
   gtk_main_do_event(enter);
   gdk_event_free(enter);
   EXPECT_FALSE(ViewAutoDrawer_IsOpen(drawer));   // not before the slide delay
   EXPECT_TRUE(Until([this]() { return ViewAutoDrawer_IsOpen(drawer); }));
   Settle();
   EXPECT_EQ(ViewOvBox_GetVisibleOverPixels(VIEW_OV_BOX(drawer)), kOverHeight);

   ViewAutoDrawer_Close(drawer);
   // Close uses no timer, so handling the pending resize is enough and no wait is needed.
   Settle();
   EXPECT_FALSE(ViewAutoDrawer_IsOpen(drawer));
   EXPECT_EQ(ViewOvBox_GetVisibleOverPixels(VIEW_OV_BOX(drawer)), 1);
}

TEST_F(AutoDrawerTest, PartsAreReplacedAndRemoved)
{
   GtkWidget *other = gtk_label_new("other");
   ViewOvBox_SetUnder(VIEW_OV_BOX(drawer), other);
   EXPECT_EQ(ViewOvBox_GetUnder(VIEW_OV_BOX(drawer)), other);
   EXPECT_EQ(gtk_widget_get_parent(other), GTK_WIDGET(drawer));
   ViewOvBox_SetOver(VIEW_OV_BOX(drawer), nullptr);
   EXPECT_EQ(ViewOvBox_GetOver(VIEW_OV_BOX(drawer)), nullptr);
   Settle();
   EXPECT_EQ(ViewOvBox_GetVisibleOverPixels(VIEW_OV_BOX(drawer)), 0);
   // The box held the only reference, so the removed widget is gone and this pointer must not be
   // used again.
   over = nullptr;
}

} // namespace
