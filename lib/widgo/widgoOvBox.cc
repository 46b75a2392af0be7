// The overlay box over GTK 2: a box that lays its two parts out itself. The box has a
// window of its own (the under part draws there) and a child window for the over part,
// kept above every other child window so that the tool bars stay on top of a console.
#include "widgoOvBox.h"

// State of one box. A part is null while unset, and overWin is non-null only between realize and
// unrealize. GObject zeroes this memory, so view_ov_box_init sets just the fields that start
// otherwise.
struct _ViewOvBoxPrivate {
   GtkWidget *under;
   GtkWidget *over;
   GdkWindow *overWin;
   gboolean fill;
   // Rows at the top that the over part may not cover; read only when fill is off.
   unsigned int noOverlap;
   int shown;   // -1: the whole over part
};

G_DEFINE_TYPE_WITH_PRIVATE(ViewOvBox, view_ov_box, GTK_TYPE_BOX)

namespace {

// The over part's full height, whatever share of it shows; an absent or hidden part counts as 0.
// It reads the size cached by the last size request and does not ask the widget anew.
int
OverHeight(ViewOvBox *box)
{
   GtkWidget *over = box->priv->over;
   if (over == nullptr || !GTK_WIDGET_VISIBLE(over)) {
      return 0;
   }
   GtkRequisition req;
   gtk_widget_get_child_requisition(over, &req);
   return req.height;
}

// Limits the stored wish to what exists. With an over part 30 high, -1 gives 30, 1 gives 1 and 50
// gives 30.
int
ShownPixels(ViewOvBox *box)
{
   int h = OverHeight(box);
   int shown = box->priv->shown;
   return shown < 0 || shown > h ? h : shown;
}

// Slides the over part by moving its window, never by resizing the widget in it. With h = 30 and
// shown = 1 the window goes to y = -29; the box's window clips the rest, leaving the bottom row in
// view.
void
PlaceOverWindow(ViewOvBox *box)
{
   GtkWidget *w = GTK_WIDGET(box);
   ViewOvBoxPrivate *p = box->priv;
   if (p->overWin == nullptr) {
      return;
   }
   int h = OverHeight(box);
   int shown = ShownPixels(box);
   // A window cannot be zero pixels high, so nothing to show means hiding it.
   if (h <= 0 || shown <= 0) {
      gdk_window_hide(p->overWin);
      return;
   }
   gdk_window_move_resize(p->overWin, 0, shown - h, MAX(w->allocation.width, 1), h);
   // Before the box is mapped only the geometry is set; OvBoxMap calls again to show the window.
   // Raising it each time puts it back above child windows created since.
   if (GTK_WIDGET_MAPPED(w)) {
      gdk_window_show(p->overWin);
      gdk_window_raise(p->overWin);
   }
}

// Shared by both setters; slot is the address of priv->under or priv->over. The new widget must
// not have a parent yet, and the box takes its reference through gtk_widget_set_parent.
void
SetPart(ViewOvBox *box, GtkWidget **slot, GtkWidget *widget, bool isOver)
{
   if (*slot == widget) {
      return;
   }
   if (*slot != nullptr) {
      // Ends up in OvBoxRemove, which unparents the old widget and clears *slot, so a null widget
      // needs no more work below.
      gtk_container_remove(GTK_CONTAINER(box), *slot);
   }
   if (widget == nullptr) {
      return;
   }
   *slot = widget;
   // Must precede gtk_widget_set_parent, which may map and so realize the child at once when the
   // box is on screen; the child would then create its windows in the wrong parent. If the box is
   // not realized yet, OvBoxRealize does this step.
   if (isOver && box->priv->overWin != nullptr) {
      gtk_widget_set_parent_window(widget, box->priv->overWin);
   }
   gtk_widget_set_parent(widget, GTK_WIDGET(box));
}

void
OvBoxRealize(GtkWidget *widget)
{
   ViewOvBox *box = VIEW_OV_BOX(widget);
   GTK_WIDGET_SET_FLAGS(widget, GTK_REALIZED);

   GdkWindowAttr attr = {};
   attr.window_type = GDK_WINDOW_CHILD;
   attr.wclass = GDK_INPUT_OUTPUT;
   attr.visual = gtk_widget_get_visual(widget);
   attr.colormap = gtk_widget_get_colormap(widget);
   attr.x = widget->allocation.x;
   attr.y = widget->allocation.y;
   attr.width = widget->allocation.width;
   attr.height = widget->allocation.height;
   attr.event_mask = gtk_widget_get_events(widget) | GDK_EXPOSURE_MASK;
   int mask = GDK_WA_X | GDK_WA_Y | GDK_WA_VISUAL | GDK_WA_COLORMAP;
   widget->window = gdk_window_new(gtk_widget_get_parent_window(widget), &attr, mask);
   // GDK events are delivered to the widget in a window's user data. Both windows name the box, so
   // crossings of the over window reach the box's own enter and leave handlers.
   gdk_window_set_user_data(widget->window, widget);

   attr.x = 0;
   attr.y = 0;
   // Only a starting size, at least 1 because a window needs a positive height; PlaceOverWindow
   // sets the real place on map and on each allocation.
   attr.height = MAX(OverHeight(box), 1);
   // Added after the box's own window was created, so this request for crossing events applies to
   // the over window alone.
   attr.event_mask |= GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK;
   box->priv->overWin = gdk_window_new(widget->window, &attr, mask);
   gdk_window_set_user_data(box->priv->overWin, widget);

   // Attaching may return a different style object, so the result is stored before the backgrounds
   // are set from it.
   widget->style = gtk_style_attach(widget->style, widget->window);
   gtk_style_set_background(widget->style, widget->window, GTK_STATE_NORMAL);
   gtk_style_set_background(widget->style, box->priv->overWin, GTK_STATE_NORMAL);
   if (box->priv->over != nullptr) {
      gtk_widget_set_parent_window(box->priv->over, box->priv->overWin);
   }
}

// The parent class destroys widget->window but does not know overWin, so that goes here first. Its
// null value then tells PlaceOverWindow and SetPart that there is no window to use.
void
OvBoxUnrealize(GtkWidget *widget)
{
   ViewOvBox *box = VIEW_OV_BOX(widget);
   if (box->priv->overWin != nullptr) {
      gdk_window_set_user_data(box->priv->overWin, nullptr);
      gdk_window_destroy(box->priv->overWin);
      box->priv->overWin = nullptr;
   }
   GTK_WIDGET_CLASS(view_ov_box_parent_class)->unrealize(widget);
}

void
OvBoxMap(GtkWidget *widget)
{
   // The parent goes first because it sets the mapped flag, without which PlaceOverWindow would
   // not show the window.
   GTK_WIDGET_CLASS(view_ov_box_parent_class)->map(widget);
   PlaceOverWindow(VIEW_OV_BOX(widget));
}

void
OvBoxUnmap(GtkWidget *widget)
{
   ViewOvBox *box = VIEW_OV_BOX(widget);
   if (box->priv->overWin != nullptr) {
      gdk_window_hide(box->priv->overWin);
   }
   GTK_WIDGET_CLASS(view_ov_box_parent_class)->unmap(widget);
}

void
OvBoxStyleSet(GtkWidget *widget, GtkStyle *previous)
{
   ViewOvBox *box = VIEW_OV_BOX(widget);
   // A style can be set before realize, when neither window exists; OvBoxRealize then sets the
   // backgrounds.
   if (GTK_WIDGET_REALIZED(widget)) {
      gtk_style_set_background(widget->style, widget->window, GTK_STATE_NORMAL);
      gtk_style_set_background(widget->style, box->priv->overWin, GTK_STATE_NORMAL);
      gtk_widget_queue_draw(widget);
   }
   (void)previous;
}

void
OvBoxSizeRequest(GtkWidget *widget, GtkRequisition *req)
{
   ViewOvBox *box = VIEW_OV_BOX(widget);
   ViewOvBoxPrivate *p = box->priv;
   GtkRequisition u = {0, 0}, o = {0, 0};
   if (p->under != nullptr) {
      // Asking the parts also refreshes the cached sizes that ShownPixels reads below, so these
      // calls must stay ahead of it.
      gtk_widget_size_request(p->under, &u);
   }
   if (p->over != nullptr) {
      gtk_widget_size_request(p->over, &o);
   }
   if (p->over == nullptr || !GTK_WIDGET_VISIBLE(p->over)) {
      o.width = o.height = 0;
   }
   req->width = MAX(u.width, o.width);
   // With fill, an under part of 200 and 1 shown pixel request 201. Without fill the reserve is
   // measured against the full over height, so sliding does not change the request.
   int top = p->fill ? ShownPixels(box) : MIN((int)p->noOverlap, o.height);
   req->height = u.height + top;
}

void
OvBoxSizeAllocate(GtkWidget *widget, GtkAllocation *alloc)
{
   ViewOvBox *box = VIEW_OV_BOX(widget);
   ViewOvBoxPrivate *p = box->priv;
   widget->allocation = *alloc;
   if (GTK_WIDGET_REALIZED(widget)) {
      gdk_window_move_resize(widget->window, alloc->x, alloc->y, alloc->width, alloc->height);
   }
   int h = OverHeight(box);
   int shown = ShownPixels(box);
   // Where the under part starts. In a box 200 high with all 30 rows shown, fill gives it y = 30
   // and height 170; without fill and with noOverlap 0 it gets y = 0 and all 200, the first 30
   // being covered.
   int top = p->fill ? shown : MIN((int)p->noOverlap, shown);
   if (p->under != nullptr && GTK_WIDGET_VISIBLE(p->under)) {
      // Relative to the box's own window, hence x = 0. The height stays at least 1 even when the
      // box is lower than top.
      GtkAllocation u = {0, top, alloc->width, MAX(alloc->height - top, 1)};
      gtk_widget_size_allocate(p->under, &u);
   }
   if (p->over != nullptr && GTK_WIDGET_VISIBLE(p->over)) {
      // The over part gets its full height at the origin of its own window, however little of it
      // shows.
      GtkAllocation o = {0, 0, alloc->width, MAX(h, 1)};
      gtk_widget_size_allocate(p->over, &o);
   }
   // Comes last, as it takes the width from the allocation stored above.
   PlaceOverWindow(box);
}

gboolean
OvBoxExpose(GtkWidget *widget, GdkEventExpose *event)
{
   ViewOvBox *box = VIEW_OV_BOX(widget);
   if (GTK_WIDGET_DRAWABLE(widget)) {
      if (box->priv->under != nullptr) {
         // GTK forwards the event only to a windowless child drawn on the event's window. Offering
         // it to both parts therefore suits exposes of either window, and a part with its own
         // window gets its own events.
         gtk_container_propagate_expose(GTK_CONTAINER(widget), box->priv->under, event);
      }
      if (box->priv->over != nullptr) {
         gtk_container_propagate_expose(GTK_CONTAINER(widget), box->priv->over, event);
      }
   }
   return FALSE;
}

void
OvBoxAdd(GtkContainer *container, GtkWidget *widget)
{
   ViewOvBox *box = VIEW_OV_BOX(container);
   // A plain add fills the free part, the under part first.
   if (box->priv->under == nullptr) {
      ViewOvBox_SetUnder(box, widget);
   } else if (box->priv->over == nullptr) {
      ViewOvBox_SetOver(box, widget);
   } else {
      // The widget is not taken: it stays without a parent, and both parts are kept.
      g_warning("ViewOvBox holds two parts already");
   }
}

void
OvBoxRemove(GtkContainer *container, GtkWidget *widget)
{
   ViewOvBox *box = VIEW_OV_BOX(container);
   GtkWidget **slot = widget == box->priv->under  ? &box->priv->under
                      : widget == box->priv->over ? &box->priv->over
                                                  : nullptr;
   // A widget that is neither part is ignored.
   if (slot == nullptr) {
      return;
   }
   // Read before the unparent, which drops the box's reference and may free the widget. A hidden
   // part took no space, so its removal needs no new layout.
   bool wasVisible = GTK_WIDGET_VISIBLE(widget);
   gtk_widget_unparent(widget);
   *slot = nullptr;
   if (wasVisible) {
      gtk_widget_queue_resize(GTK_WIDGET(container));
   }
}

// The unnamed flag asks for internal children as well; the box has none, so both parts are
// reported either way.
void
OvBoxForall(GtkContainer *container, gboolean, GtkCallback callback, gpointer data)
{
   ViewOvBox *box = VIEW_OV_BOX(container);
   // The callback may remove the child it gets: read both first.
   GtkWidget *under = box->priv->under;
   GtkWidget *over = box->priv->over;
   if (under != nullptr) {
      callback(under, data);
   }
   if (over != nullptr) {
      callback(over, data);
   }
}

GType
OvBoxChildType(GtkContainer *)
{
   return GTK_TYPE_WIDGET;
}

} // namespace

// Replaces GtkBox's layout and child handling. A child packed with gtk_box_pack_start would go
// into GtkBox's own list, which none of these handlers read, so parts must come through the
// setters or gtk_container_add.
static void
view_ov_box_class_init(ViewOvBoxClass *klass)
{
   GtkWidgetClass *wc = GTK_WIDGET_CLASS(klass);
   wc->realize = OvBoxRealize;
   wc->unrealize = OvBoxUnrealize;
   wc->map = OvBoxMap;
   wc->unmap = OvBoxUnmap;
   wc->style_set = OvBoxStyleSet;
   wc->size_request = OvBoxSizeRequest;
   wc->size_allocate = OvBoxSizeAllocate;
   wc->expose_event = OvBoxExpose;
   GtkContainerClass *cc = GTK_CONTAINER_CLASS(klass);
   cc->add = OvBoxAdd;
   cc->remove = OvBoxRemove;
   cc->forall = OvBoxForall;
   cc->child_type = OvBoxChildType;
}

static void
view_ov_box_init(ViewOvBox *box)
{
   box->priv = static_cast<ViewOvBoxPrivate *>(view_ov_box_get_instance_private(box));
   box->priv->fill = TRUE;
   box->priv->shown = -1;
   // GtkBox marks itself as windowless; the flag has to go because OvBoxRealize creates a window,
   // and GTK would otherwise treat widget->window as the parent's.
   GTK_WIDGET_UNSET_FLAGS(GTK_WIDGET(box), GTK_NO_WINDOW);
}

extern "C" {

GType
ViewOvBox_GetType(void)
{
   return view_ov_box_get_type();
}

GtkWidget *
ViewOvBox_New(void)
{
   return GTK_WIDGET(g_object_new(VIEW_TYPE_OV_BOX, nullptr));
}

void
ViewOvBox_SetUnder(ViewOvBox *box, GtkWidget *widget)
{
   g_return_if_fail(VIEW_IS_OV_BOX(box));
   SetPart(box, &box->priv->under, widget, false);
}

void
ViewOvBox_SetOver(ViewOvBox *box, GtkWidget *widget)
{
   g_return_if_fail(VIEW_IS_OV_BOX(box));
   SetPart(box, &box->priv->over, widget, true);
}

// Returns the box's own pointer with no reference added, or null when the part is unset; the same
// holds for ViewOvBox_GetOver.
GtkWidget *
ViewOvBox_GetUnder(ViewOvBox *box)
{
   return box->priv->under;
}

GtkWidget *
ViewOvBox_GetOver(ViewOvBox *box)
{
   return box->priv->over;
}

void
ViewOvBox_SetFill(ViewOvBox *box, gboolean fill)
{
   g_return_if_fail(VIEW_IS_OV_BOX(box));
   // The !! turns any nonzero value into 1, so passing 2 when fill is already on is no change and
   // causes no resize.
   if (box->priv->fill != !!fill) {
      box->priv->fill = !!fill;
      gtk_widget_queue_resize(GTK_WIDGET(box));
   }
}

gboolean
ViewOvBox_GetFill(ViewOvBox *box)
{
   return box->priv->fill;
}

void
ViewOvBox_SetMin(ViewOvBox *box, unsigned int noOverlapPixels)
{
   g_return_if_fail(VIEW_IS_OV_BOX(box));
   box->priv->noOverlap = noOverlapPixels;
   gtk_widget_queue_resize(GTK_WIDGET(box));
}

void
ViewOvBox_SetShown(ViewOvBox *box, int pixels)
{
   g_return_if_fail(VIEW_IS_OV_BOX(box));
   // The drawer calls this after every state change, so an equal value must not cost a layout. The
   // window itself moves later, in the size allocation that the queued resize brings.
   if (box->priv->shown != pixels) {
      box->priv->shown = pixels;
      gtk_widget_queue_resize(GTK_WIDGET(box));
   }
}

// Worked out from the stored value and the last size request, so it changes as soon as
// ViewOvBox_SetShown returns, before the window has moved.
int
ViewOvBox_GetVisibleOverPixels(ViewOvBox *box)
{
   return ShownPixels(box);
}

} // extern "C"
