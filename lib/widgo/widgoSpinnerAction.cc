// The spinner's tool items show one icon each; the action keeps them in step by walking
// its proxies, so that every place the UI manager puts it spins together.
#include "widgoSpinnerAction.h"

#include <gtkmm/image.h>
#include <gtkmm/toolitem.h>

namespace view {

SpinnerAction::SpinnerAction(const Glib::ustring &name, Gtk::IconSize size,
                             const std::vector<Glib::ustring> &frames,
                             const Glib::ustring &restIcon,
                             const Glib::RefPtr<Gtk::IconTheme> &theme)
   : Glib::ObjectBase("ViewSpinnerAction"),
     Gtk::Action(name, Gtk::StockID(), Glib::ustring(), Glib::ustring()),
     size_(size),
     frames_(frames),
     rest_(restIcon),
     theme_(theme)
{
}

SpinnerAction::~SpinnerAction() = default;

Glib::RefPtr<SpinnerAction>
SpinnerAction::create(const Glib::ustring &name, Gtk::IconSize size,
                      const std::vector<Glib::ustring> &frames, const Glib::ustring &restIcon,
                      const Glib::RefPtr<Gtk::IconTheme> &theme)
{
   return Glib::RefPtr<SpinnerAction>(new SpinnerAction(name, size, frames, restIcon, theme));
}

Gtk::Widget *
SpinnerAction::create_tool_item_vfunc()
{
   Gtk::ToolItem *item = new Gtk::ToolItem();
   Gtk::Image *image = Gtk::manage(new Gtk::Image());
   image->show();
   item->add(*image);
   // The icon follows the theme by name; a missing icon leaves the item empty.
   const Glib::ustring &name = spinning_ && !frames_.empty() ? frames_[frame_] : rest_;
   if (theme_ && theme_->has_icon(name)) {
      image->set_from_icon_name(name, size_);
   }
   return item;
}

void
SpinnerAction::ShowIcon(const Glib::ustring &name)
{
   bool known = theme_ && theme_->has_icon(name);
   for (Gtk::Widget *proxy : get_proxies()) {
      auto *item = dynamic_cast<Gtk::ToolItem *>(proxy);
      auto *image = item != nullptr ? dynamic_cast<Gtk::Image *>(item->get_child()) : nullptr;
      if (image == nullptr) {
         continue;
      }
      if (known) {
         image->set_from_icon_name(name, size_);
      } else {
         image->clear();
      }
   }
}

void
SpinnerAction::Advance()
{
   if (frames_.empty()) {
      Rest();
      return;
   }
   frame_ = spinning_ ? (frame_ + 1) % frames_.size() : 0;
   spinning_ = true;
   framesShown_++;
   ShowIcon(frames_[frame_]);
}

void
SpinnerAction::Rest()
{
   spinning_ = false;
   frame_ = 0;
   framesShown_ = 0;
   ShowIcon(rest_);
}

} // namespace view
