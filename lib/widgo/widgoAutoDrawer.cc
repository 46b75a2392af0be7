// The auto-drawer over the overlay box: the box's "shown" height follows the state
// (inactive, pinned or open: all of it; else the overlap pixels). The pointer's
// crossings of the over part's window drive the opening and closing, each after the
// slide delay, so that a pointer passing over the edge does not open it.
#include "widgoAutoDrawer.h"

struct _ViewAutoDrawerPrivate {
   unsigned int delay;
   unsigned int overlap;
   gboolean active;
   gboolean pinned;
   gboolean open;
   gboolean inside;
   guint timer;
};

G_DEFINE_TYPE_WITH_PRIVATE(ViewAutoDrawer, view_auto_drawer, VIEW_TYPE_OV_BOX)

namespace {

void
Refresh(ViewAutoDrawer *d)
{
   ViewAutoDrawerPrivate *p = d->priv;
   bool all = !p->active || p->pinned || p->open;
   ViewOvBox_SetShown(VIEW_OV_BOX(d), all ? -1 : (int)p->overlap);
}

void
StopTimer(ViewAutoDrawer *d)
{
   if (d->priv->timer != 0) {
      g_source_remove(d->priv->timer);
      d->priv->timer = 0;
   }
}

gboolean
OnSlideTimer(gpointer data)
{
   ViewAutoDrawer *d = VIEW_AUTODRAWER(data);
   d->priv->timer = 0;
   d->priv->open = d->priv->inside;
   Refresh(d);
   return FALSE;
}

void
ScheduleSlide(ViewAutoDrawer *d)
{
   StopTimer(d);
   if (!d->priv->active || d->priv->pinned || d->priv->open == d->priv->inside) {
      return;
   }
   d->priv->timer = g_timeout_add(d->priv->delay, OnSlideTimer, d);
}

gboolean
OnCrossing(GtkWidget *widget, GdkEventCrossing *event)
{
   ViewAutoDrawer *d = VIEW_AUTODRAWER(widget);
   // Crossings into and out of the tool bars' own windows stay inside the part.
   if (event->detail != GDK_NOTIFY_INFERIOR) {
      ViewOvBox *box = VIEW_OV_BOX(widget);
      GtkWidget *over = ViewOvBox_GetOver(box);
      bool onOver = over != nullptr && event->window == gtk_widget_get_parent_window(over);
      if (onOver) {
         d->priv->inside = event->type == GDK_ENTER_NOTIFY;
         ScheduleSlide(d);
      }
   }
   return FALSE;
}

void
AutoDrawerDispose(GObject *obj)
{
   StopTimer(VIEW_AUTODRAWER(obj));
   G_OBJECT_CLASS(view_auto_drawer_parent_class)->dispose(obj);
}

} // namespace

static void
view_auto_drawer_class_init(ViewAutoDrawerClass *klass)
{
   G_OBJECT_CLASS(klass)->dispose = AutoDrawerDispose;
   GtkWidgetClass *wc = GTK_WIDGET_CLASS(klass);
   wc->enter_notify_event = OnCrossing;
   wc->leave_notify_event = OnCrossing;
}

static void
view_auto_drawer_init(ViewAutoDrawer *d)
{
   d->priv = static_cast<ViewAutoDrawerPrivate *>(view_auto_drawer_get_instance_private(d));
   d->priv->delay = 300;
   d->priv->overlap = 1;
   Refresh(d);
}

extern "C" {

GType
ViewAutoDrawer_GetType(void)
{
   return view_auto_drawer_get_type();
}

GtkWidget *
ViewAutoDrawer_New(void)
{
   return GTK_WIDGET(g_object_new(VIEW_TYPE_AUTODRAWER, nullptr));
}

void
ViewAutoDrawer_SetSlideDelay(ViewAutoDrawer *d, unsigned int delayMs)
{
   g_return_if_fail(VIEW_IS_AUTODRAWER(d));
   d->priv->delay = delayMs;
}

void
ViewAutoDrawer_SetOverlapPixels(ViewAutoDrawer *d, unsigned int pixels)
{
   g_return_if_fail(VIEW_IS_AUTODRAWER(d));
   d->priv->overlap = pixels;
   Refresh(d);
}

void
ViewAutoDrawer_SetNoOverlapPixels(ViewAutoDrawer *d, unsigned int pixels)
{
   g_return_if_fail(VIEW_IS_AUTODRAWER(d));
   ViewOvBox_SetMin(VIEW_OV_BOX(d), pixels);
}

void
ViewAutoDrawer_SetFill(ViewAutoDrawer *d, gboolean fill)
{
   g_return_if_fail(VIEW_IS_AUTODRAWER(d));
   ViewOvBox_SetFill(VIEW_OV_BOX(d), fill);
}

void
ViewAutoDrawer_SetActive(ViewAutoDrawer *d, gboolean active)
{
   g_return_if_fail(VIEW_IS_AUTODRAWER(d));
   d->priv->active = !!active;
   if (!active) {
      d->priv->open = FALSE;
      StopTimer(d);
   }
   Refresh(d);
}

void
ViewAutoDrawer_SetPinned(ViewAutoDrawer *d, gboolean pinned)
{
   g_return_if_fail(VIEW_IS_AUTODRAWER(d));
   d->priv->pinned = !!pinned;
   if (!pinned) {
      // Unpinned under the pointer stays open until the pointer leaves.
      d->priv->open = d->priv->inside;
   }
   Refresh(d);
}

void
ViewAutoDrawer_Close(ViewAutoDrawer *d)
{
   g_return_if_fail(VIEW_IS_AUTODRAWER(d));
   StopTimer(d);
   d->priv->open = FALSE;
   d->priv->inside = FALSE;
   Refresh(d);
}

unsigned int
ViewAutoDrawer_GetOverlapPixels(ViewAutoDrawer *d)
{
   return d->priv->overlap;
}

gboolean
ViewAutoDrawer_GetActive(ViewAutoDrawer *d)
{
   return d->priv->active;
}

gboolean
ViewAutoDrawer_GetPinned(ViewAutoDrawer *d)
{
   return d->priv->pinned;
}

gboolean
ViewAutoDrawer_IsOpen(ViewAutoDrawer *d)
{
   return d->priv->open;
}

} // extern "C"
