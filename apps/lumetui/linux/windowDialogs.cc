// The main window as the GUI's dialog manager: progress inside the view, hints and
// suppressible questions that answer themselves, and the window brought forward for
// every dialog.
#include "dialog.h"
#include "window.h"

namespace lumet {

cui::DlgProgress *
Window::NewProgress(const utf::string &text)
{
   auto *dlg = new DlgProgress(Glib::ustring(text));
   WindowVM *current = view->GetVM();
   if (current != nullptr && current->IsTuvexOn()) {
      return dlg;   // nobody would see it
   }
   dlg->show();
   view->GetContentBox().pack_start(*dlg, false, true, 0);
   dlg->set_border_width(10);
   dlg->progressChanged.connect(sigc::mem_fun(*this, &Window::OnProgressChanged));
   // Once the last progress goes, the window is what it was before (a failed step
   // otherwise leaves "0%" over a blank view).
   dlg->destroyed.connect(sigc::bind(sigc::mem_fun(*this, &Window::OnProgressGone), dlg,
                                     view->GetViewMode(), view->HasMKS()));
   PresentIfNotIconified();
   view->SetViewMode(WindowView::VIEW_CONTENT);
   return dlg;
}

void
Window::OnProgressGone(DlgProgress *gone, int before, bool hadMKS)
{
   for (Gtk::Widget *w : view->GetContentBox().get_children()) {
      if (w != static_cast<Gtk::Widget *>(gone) && dynamic_cast<DlgProgress *>(w) != nullptr) {
         return;   // another progress still shows
      }
   }
   // The title without a percentage, and the console or the page shown before.
   SetTitle();
   if (hadMKS) {
      view->ShowVM();
   } else if (view->GetViewMode() == WindowView::VIEW_CONTENT &&
              before != WindowView::VIEW_CONTENT) {
      view->SetViewMode(before);
   }
}

cui::DlgHint *
Window::NewHint(const utf::string &, const utf::string &)
{
   auto *dlg = new DlgHint();
   Glib::signal_timeout().connect_once(sigc::mem_fun(*dlg, &DlgHint::Dismiss), 0);
   return dlg;
}

cui::DlgSQuestion *
Window::NewSQuestion(const utf::string &, const std::vector<utf::string> &, int, int answer,
                     const utf::string &)
{
   auto *dlg = new DlgSQuestion(answer);
   Glib::signal_timeout().connect_once(sigc::mem_fun(*dlg, &DlgSQuestion::Dismiss), 0);
   return dlg;
}

void
Window::OnDlgsChanged(int count)
{
   lui::Window::OnDlgsChanged(count);
   if (count > 0) {
      if (deiconifyOnNextChild) {
         deiconify();
         deiconifyOnNextChild = false;
      } else {
         PresentIfNotIconified();
      }
      // The window came forward over its dialogs and took the keyboard: they go above
      // it again, the newest with the keyboard.
      RaiseDlgs();
   }
}

} // namespace lumet
