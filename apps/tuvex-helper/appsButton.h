/*
 * One VM's button in the launcher: drawn with cairo in the VM's colour (icon, name,
 * arrow; pressed and focused looks), following its handle's name and colour. The handle
 * outlives the button (the launcher deletes the button on VM-removed).
 */
#ifndef TUVEX_HELPER_APPS_BUTTON_H
#define TUVEX_HELPER_APPS_BUTTON_H

#include <cairomm/context.h>
#include <cairomm/surface.h>
#include <gdkmm/pixbuf.h>
#include <gtkmm/button.h>

#include "common/ipcTuvexDaemon.h"

namespace tuvexHelper {

class AppsButton : public Gtk::Button {
public:
   explicit AppsButton(common::VMHandle &handle);
   ~AppsButton() override;

   /*
    * The layers of the look that only the size, the colour and the pressed state change
    * (the fill, the highlight, the two bands and, where nothing is drawn over it, the
    * arrow), kept between paints as a surface like the target's: gradients cost far more
    * to draw than a copy. Paint makes it again whenever what it shows changes.
    */
   class Backdrop {
   public:
      void Reset() { surface_.clear(); }

   private:
      friend class AppsButton;
      Cairo::RefPtr<Cairo::Surface> surface_;
      cairo_surface_type_t type_ = CAIRO_SURFACE_TYPE_IMAGE;
      cairo_device_t *device_ = nullptr;   // identity only: never dereferenced
      int width_ = 0, height_ = 0;
      cui::Color color_;
      bool pressed_ = false, arrow_ = false;
   };

   // The icon as a cairo surface, converted once rather than at every paint.
   static Cairo::RefPtr<Cairo::ImageSurface> IconSurface(const Glib::RefPtr<Gdk::Pixbuf> &icon);
   // The whole look on any cairo context whose origin is the button's corner; with a
   // backdrop, its unchanged layers are copied rather than drawn again (the pixels are
   // the same either way).
   static void Paint(const Cairo::RefPtr<Cairo::Context> &cr, int width, int height,
                     const cui::Color &color, const std::string &name,
                     const Cairo::RefPtr<Cairo::ImageSurface> &icon, bool pressed,
                     bool focused, Backdrop *backdrop = nullptr);
   // The text cut to the width with an ellipsis, when it is wider; valid UTF-8 either way.
   static std::string Ellipsize(const std::string &text, double maxWidth);
   // The widest a button may be on that monitor: half its width.
   static int MaxWidth(const Glib::RefPtr<Gdk::Screen> &screen, int monitor);
   // The size the name and icon need.
   static void Measure(const std::string &name, const Glib::RefPtr<Gdk::Pixbuf> &icon,
                       int *width, int *height);

protected:
   void on_size_request(Gtk::Requisition *req) override;
   bool on_expose_event(GdkEventExpose *event) override;
   bool on_key_press_event(GdkEventKey *event) override;
   void on_screen_changed(const Glib::RefPtr<Gdk::Screen> &previous) override;
   void on_unrealize() override;

private:
   void OnNameChanged();

   common::VMHandle &handle_;
   Glib::RefPtr<Gdk::Pixbuf> icon_;
   Cairo::RefPtr<Cairo::ImageSurface> iconSurface_;
   Backdrop backdrops_[2];   // up and pressed
   std::string shownName_;   // the name as drawn: cut to the button's bound
};

} // namespace tuvexHelper

#endif
