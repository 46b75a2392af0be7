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

   // The icon as a cairo surface, converted once rather than at every paint.
   static Cairo::RefPtr<Cairo::ImageSurface> IconSurface(const Glib::RefPtr<Gdk::Pixbuf> &icon);
   // The whole look on any cairo context whose origin is the button's corner.
   static void Paint(const Cairo::RefPtr<Cairo::Context> &cr, int width, int height,
                     const cui::Color &color, const std::string &name,
                     const Cairo::RefPtr<Cairo::ImageSurface> &icon, bool pressed,
                     bool focused);
   // The size the name and icon need.
   static void Measure(const std::string &name, const Glib::RefPtr<Gdk::Pixbuf> &icon,
                       int *width, int *height);

protected:
   void on_size_request(Gtk::Requisition *req) override;
   bool on_expose_event(GdkEventExpose *event) override;
   bool on_key_press_event(GdkEventKey *event) override;

private:
   void OnNameChanged();

   common::VMHandle &handle_;
   Glib::RefPtr<Gdk::Pixbuf> icon_;
   Cairo::RefPtr<Cairo::ImageSurface> iconSurface_;
};

} // namespace tuvexHelper

#endif
