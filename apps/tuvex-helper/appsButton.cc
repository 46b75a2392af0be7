/*
 * Sizes and paints a button from a VM handle's name and colour. Sizing comes first:
 * on_size_request cuts the name to the room that half a monitor leaves, stores it in shownName_
 * and reports the size it needs. on_expose_event paints that stored text, so a new name shows only
 * after another size request. Measuring and painting both take their font from SelectTextStyle,
 * which keeps the reported size and the drawn glyphs in step. Paint keeps its costly layers in one
 * of two backdrops, which are dropped when the screen changes or the widget is unrealized.
 */
#include "appsButton.h"

#include <cairomm/surface.h>
#include <gdk/gdk.h>
#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "log.h"
#include "luiTuvexSupport.h"

namespace tuvexHelper {

namespace {

void
SelectTextStyle(const Cairo::RefPtr<Cairo::Context> &cr)
{
   cr->select_font_face("Sans", Cairo::FONT_SLANT_ITALIC, Cairo::FONT_WEIGHT_BOLD);
   cr->set_font_size(12.0);
}

} // namespace

// iconSurface_ is made from icon_, so icon_ must stay declared before it in the class: members are
// initialized in declaration order.
AppsButton::AppsButton(common::VMHandle &handle)
   : handle_(handle), icon_(lui::pixbuf::Get(lui::pixbuf::sVm, Gtk::ICON_SIZE_BUTTON)),
     iconSurface_(IconSurface(icon_))
{
   handle_.nameChanged.connect(sigc::mem_fun(*this, &AppsButton::OnNameChanged));
   // A colour changes no measurement, so a redraw is enough here, while a new name also needs a
   // resize.
   handle_.colorChanged.connect(sigc::mem_fun(*this, &AppsButton::queue_draw));
   // The signal reports later changes only, so the name the handle already has is picked up by a
   // direct call.
   OnNameChanged();
}

AppsButton::~AppsButton() = default;

void
AppsButton::OnNameChanged()
{
   // The label gets the whole name, but the drawing uses shownName_; the resize makes
   // on_size_request work that out again.
   set_label(handle_.GetName());
   queue_resize();
}

std::string
AppsButton::Ellipsize(const std::string &text, double maxWidth)
{
   // The name comes from a VM's configuration: only valid UTF-8 is measured and cut.
   gchar *valid = g_utf8_make_valid(text.data(), text.size());
   // g_utf8_make_valid returns a new string that must be released with g_free, so it is copied and
   // freed at once.
   std::string name = valid;
   g_free(valid);
   auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, 1, 1);
   auto cr = Cairo::Context::create(surface);
   SelectTextStyle(cr);
   auto width = [&](const std::string &t) {
      Cairo::TextExtents ext;
      cr->get_text_extents(t, ext);
      return ext.width;
   };
   if (width(name) <= maxWidth) {
      return name;
   }
   // The longest start of the name that fits with the ellipsis after it.
   static const std::string kEllipsis = "\u2026";
   glong chars = g_utf8_strlen(name.c_str(), -1);
   glong lo = 0, hi = chars;
   // Turns a count of characters into a byte position, so a cut never splits a multibyte
   // character.
   auto prefix = [&](glong n) {
      const char *end = g_utf8_offset_to_pointer(name.c_str(), n);
      return name.substr(0, end - name.c_str()) + kEllipsis;
   };
   // Binary search: more than hi characters never fit, and lo is 0 or a count that fits. If 3 of 5
   // characters fit, mid is 3 (lo becomes 3), then 4 (hi becomes 3), and the loop ends. Rounding
   // mid up matters: with lo 3 and hi 4, rounding down would try 3 for ever.
   while (lo < hi) {
      glong mid = (lo + hi + 1) / 2;
      if (width(prefix(mid)) <= maxWidth) {
         lo = mid;
      } else {
         hi = mid - 1;
      }
   }
   // With no room at all lo stays 0 and the ellipsis is returned alone, even if it is wider than
   // maxWidth.
   return prefix(lo);
}

int
AppsButton::MaxWidth(const Glib::RefPtr<Gdk::Screen> &screen, int monitor)
{
   Gdk::Rectangle g;
   screen->get_monitor_geometry(monitor, g);
   // A monitor 1920 wide gives 960; the floor of 1 keeps the bound positive.
   return std::max(g.get_width() / 2, 1);
}

// Text 80.6 wide and 9.2 high with a 16 by 16 icon gives 80 + 26 + 16 = 122 by max(9 + 21, 16) =
// 30. on_size_request subtracts the same 26 to find the room for the name, so the two must change
// together.
void
AppsButton::Measure(const std::string &name, const Glib::RefPtr<Gdk::Pixbuf> &icon,
                    int *width, int *height)
{
   // The toy text API measures alike on every surface: a scratch one will do before
   // the widget has a window.
   auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, 1, 1);
   auto cr = Cairo::Context::create(surface);
   SelectTextStyle(cr);
   Cairo::TextExtents ext;
   cr->get_text_extents(name, ext);
   *width = static_cast<int>(ext.width) + 26 + icon->get_width();
   *height = std::max(static_cast<int>(ext.height) + 21, icon->get_height());
}

void
AppsButton::on_size_request(Gtk::Requisition *req)
{
   /*
    * A name of thousands of characters would make the launcher wider than a screen, and
    * a surface wider than cairo can make: the name is cut to half the monitor's width.
    */
   try {
      Glib::RefPtr<Gdk::Screen> screen = get_screen();
      Gtk::Widget *top = get_toplevel();
      // Until the top-level has a window its monitor is unknown, and monitor 0 sets the bound.
      int monitor = top != nullptr && top->get_window()
                       ? screen->get_monitor_at_window(top->get_window())
                       : 0;
      // On a monitor 1920 wide with a 16 pixel icon this leaves 960 - 26 - 16 = 918 for the text.
      // On a very narrow one it goes negative, hence the clamp to 0 below.
      double room = MaxWidth(screen, monitor) - 26 - icon_->get_width();
      shownName_ = Ellipsize(handle_.GetName(), std::max(room, 0.0));
      Measure(shownName_, icon_, &req->width, &req->height);
   } catch (const std::exception &e) {
      Log("AppsButton: cannot measure the VM's name: %s\n", e.what());
      req->width = req->height = 1;
   }
}

Cairo::RefPtr<Cairo::ImageSurface>
AppsButton::IconSurface(const Glib::RefPtr<Gdk::Pixbuf> &icon)
{
   auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, icon->get_width(),
                                              icon->get_height());
   auto cr = Cairo::Context::create(surface);
   gdk_cairo_set_source_pixbuf(cr->cobj(), icon->gobj(), 0, 0);
   cr->paint();
   surface->flush();
   return surface;
}

namespace {

// The fill, the highlight of the upper half and the two bands.
void
PaintBands(const Cairo::RefPtr<Cairo::Context> &cr, int W, int H, const cui::Color &color,
           bool pressed)
{
   cr->rectangle(0, 0, W, H);
   // cairo takes channels from 0 to 1, so a red of 51 becomes 0.2. The fill is opaque and covers
   // the whole area, which lets the backdrop do without an alpha channel.
   cr->set_source_rgba(color.red / 255.0, color.green / 255.0, color.blue / 255.0, 1);
   cr->fill();

   cr->rectangle(0, 0, W, H / 2);
   cr->set_source_rgba(1, 1, 1, 0.15);
   cr->fill();

   double light = pressed ? 0 : 1;   // the top band: light when up, shadow when pressed
   auto top = Cairo::LinearGradient::create(0, 0, 0, 8);
   top->add_color_stop_rgba(0, light, light, light, 0.3);
   top->add_color_stop_rgba(1, light, light, light, 0);
   cr->rectangle(0, 0, W, 8);
   cr->set_source(top);
   cr->fill();

   // The reverse of the top band: black when up and white when pressed, growing stronger towards
   // the lower edge.
   double dark = pressed ? 1 : 0;
   auto bottom = Cairo::LinearGradient::create(0, H - 8, 0, H);
   bottom->add_color_stop_rgba(0, dark, dark, dark, 0);
   bottom->add_color_stop_rgba(1, dark, dark, dark, 0.3);
   cr->rectangle(0, H - 8, W, 8);
   cr->set_source(bottom);
   cr->fill();
}

// A triangle pointing right: for W = 100 and arrowY = 11 its corners are (90, 11), (95, 15) and
// (90, 19). Paint's overlap test relies on its left edge being at W - 10.
void
PaintArrow(const Cairo::RefPtr<Cairo::Context> &cr, int W, int arrowY)
{
   auto arrow = Cairo::LinearGradient::create(0, arrowY, 0, arrowY + 8);
   arrow->add_color_stop_rgba(0, 0, 0, 0, 1);
   arrow->add_color_stop_rgba(1, 0, 0, 0, 0.3);
   cr->move_to(W - 10, arrowY);
   cr->line_to(W - 5, arrowY + 4);
   cr->line_to(W - 10, arrowY + 8);
   cr->close_path();
   cr->set_source(arrow);
   cr->fill();
}

} // namespace

void
AppsButton::Paint(const Cairo::RefPtr<Cairo::Context> &cr, int W, int H,
                  const cui::Color &color, const std::string &name,
                  const Cairo::RefPtr<Cairo::ImageSurface> &icon, bool pressed, bool focused,
                  Backdrop *backdrop)
{
   SelectTextStyle(cr);
   // The name's glyphs are looked up once for its extents, its shadow and itself.
   cairo_glyph_t *glyphs = nullptr;
   int count = 0;
   if (cairo_scaled_font_text_to_glyphs(cairo_get_scaled_font(cr->cobj()), 0, 0,
                                        name.data(), int(name.size()), &glyphs, &count,
                                        nullptr, nullptr, nullptr) != CAIRO_STATUS_SUCCESS) {
      // With no glyphs the extents are zero and showAt has nothing to place.
      count = 0;
   }
   std::unique_ptr<cairo_glyph_t, void (*)(cairo_glyph_t *)> glyphsOwner(glyphs,
                                                                         cairo_glyph_free);
   Cairo::TextExtents ext;
   cairo_glyph_extents(cr->cobj(), glyphs, count, &ext);
   // glyphs keeps the positions relative to the origin and placed is rewritten at each call, so
   // the shadow's offset does not carry over to the name.
   std::vector<cairo_glyph_t> placed(glyphs, glyphs + count);
   auto showAt = [&](double x, double y) {
      for (int i = 0; i < count; i++) {
         placed[i].x = glyphs[i].x + x;
         placed[i].y = glyphs[i].y + y;
      }
      cairo_show_glyphs(cr->cobj(), placed.data(), count);
   };
   double textX = icon->get_width() + 10;
   // This is the baseline that centres the ink: with H = 30, a height of 9 and a y_bearing of -9
   // it is 10.5 + 9 = 19.5.
   double textY = (H - ext.height) * 0.5 - ext.y_bearing;
   int iconY = (H - icon->get_height()) / 2;
   int arrowY = (H - 8) / 2;
   // Pressing moves the icon, text and arrow down by one pixel each: the last two are raised when
   // up, the icon is lowered when pressed.
   if (!pressed) {
      textY -= 1;
      arrowY -= 1;
   } else {
      iconY += 1;
   }
   // The arrow goes below the icon and the text only where neither reaches it (the
   // shadow, and a pixel of antialiasing, included): there the order makes no difference.
   bool arrowBelow = 5 + icon->get_width() <= W - 10 &&
                     textX + ext.x_bearing + ext.width + 3 <= W - 10;

   if (backdrop == nullptr) {
      PaintBands(cr, W, H, color, pressed);
   } else {
      Cairo::RefPtr<Cairo::Surface> target = cr->get_target();
      cairo_surface_type_t type = cairo_surface_get_type(target->cobj());
      cairo_device_t *device = cairo_surface_get_device(target->cobj());
      Backdrop &b = *backdrop;
      // The test covers what the backdrop's pixels depend on; arrowY follows from H and pressed. A
      // new input to PaintBands or PaintArrow must join both this test and the assignments below,
      // or an old picture stays on screen.
      if (!b.surface_ || b.type_ != type || b.device_ != device || b.width_ != W ||
          b.height_ != H || b.color_ != color || b.pressed_ != pressed ||
          b.arrow_ != arrowBelow) {
         b.surface_ = Cairo::Surface::create(target, Cairo::CONTENT_COLOR, W, H);
         auto bc = Cairo::Context::create(b.surface_);
         PaintBands(bc, W, H, color, pressed);
         // With W = 122, a 16 pixel icon, no x_bearing and 80 pixels of ink, the text ends at 26 +
         // 80 + 3 = 109, within 112, so the arrow can be kept here.
         if (arrowBelow) {
            PaintArrow(bc, W, arrowY);
         }
         b.surface_->flush();
         b.type_ = type;
         b.device_ = device;
         b.width_ = W;
         b.height_ = H;
         b.color_ = color;
         b.pressed_ = pressed;
         b.arrow_ = arrowBelow;
      }
      cr->set_source(b.surface_, 0, 0);
      cr->paint();
   }

   cr->set_source(icon, 5, iconY);
   cr->paint();

   cr->set_source_rgba(0, 0, 0, 0.5);
   showAt(textX + 1, textY + 1);
   cr->set_source_rgba(1, 1, 1, 1);
   showAt(textX, textY);

   // An arrow that the icon or text might touch is drawn after them, so it ends up on top with or
   // without a backdrop.
   if (backdrop == nullptr || !arrowBelow) {
      PaintArrow(cr, W, arrowY);
   }

   if (focused) {
      // The line is centred on the edge, so half of its 2 pixels falls outside and is lost to
      // on_expose_event's clip.
      cr->rectangle(0, 0, W, H);
      cr->set_source_rgba(0, 0, 0, 0.8);
      cr->set_line_width(2.0);
      cr->stroke();
   }
}

bool
AppsButton::on_expose_event(GdkEventExpose *event)
{
   Glib::RefPtr<Gdk::Window> win = get_window();
   if (!win) {
      return false;
   }
   Gtk::Allocation a = get_allocation();
   Cairo::RefPtr<Cairo::Context> cr;
   try {
      cr = win->create_cairo_context();
   } catch (const std::exception &e) {
      Log("AppsButton: cannot draw the button: %s\n", e.what());
      return false;
   }
   // The event's area is in window coordinates, so it is clipped before the origin moves to the
   // button's corner; the second clip is in the button's own coordinates and keeps the drawing off
   // its neighbours.
   cr->rectangle(event->area.x, event->area.y, event->area.width, event->area.height);
   cr->clip();
   cr->translate(a.get_x(), a.get_y());
   cr->rectangle(0, 0, a.get_width(), a.get_height());
   cr->clip();
   bool pressed = GTK_BUTTON(gobj())->depressed;
   // No drawing error leaves the handler: GTK's C caller cannot take an exception, and
   // one button's failure must not end every VM's launcher.
   try {
      // Each pressed state has its own backdrop, so a click does not force the gradients to be
      // drawn again.
      Paint(cr, a.get_width(), a.get_height(), handle_.GetColor(), shownName_, iconSurface_,
            pressed, has_focus(), &backdrops_[pressed ? 1 : 0]);
   } catch (const std::exception &e) {
      Log("AppsButton: cannot draw the button: %s\n", e.what());
   }
   return false;
}

// The backdrops are surfaces of the display and screen the button was on.
void
AppsButton::on_screen_changed(const Glib::RefPtr<Gdk::Screen> &previous)
{
   for (Backdrop &b : backdrops_) {
      // Reset clears only the surface, which is enough: Paint rebuilds a backdrop without one,
      // whatever its other fields hold.
      b.Reset();
   }
   Gtk::Button::on_screen_changed(previous);
}

void
AppsButton::on_unrealize()
{
   for (Backdrop &b : backdrops_) {
      b.Reset();
   }
   Gtk::Button::on_unrealize();
}

bool
AppsButton::on_key_press_event(GdkEventKey *event)
{
   // Returning true stops the event here, so these arrows open the button instead of moving the
   // focus.
   if (event->keyval == GDK_Left || event->keyval == GDK_Right) {
      activate();
      return true;
   }
   return Gtk::Button::on_key_press_event(event);
}

} // namespace tuvexHelper
