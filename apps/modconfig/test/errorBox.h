// For the module tool's tests that end in an error box: an Xvfb of the test's own, GTK
// up on it, and a watcher on the main loop that reads the first box titled "Error" and
// answers it with OK, as the user would.
#ifndef MODCONFIG_TEST_ERRORBOX_H
#define MODCONFIG_TEST_ERRORBOX_H

#include <stdlib.h>

#include <string>

#include <glib-object.h>
#include <gtkmm/main.h>
#include <gtkmm/messagedialog.h>
#include <gtkmm/window.h>

#include "xvfb.h"

namespace modconfTest {

// Starts the server and GTK once per process; false (with the reason) when it cannot.
inline bool
StartGtk(std::string &why)
{
   static XvfbServer server;
   static Gtk::Main *kit = nullptr;
   if (kit != nullptr) {
      return true;
   }
   if (!server.Start("640x480x24", {"-noreset"})) {
      why = "Xvfb did not start";
      return false;
   }
   setenv("DISPLAY", server.Display().c_str(), 1);
   static int argc = 1;
   static char name[] = "modconfig-test";
   static char *args[] = {name, nullptr};
   static char **argv = args;
   kit = new Gtk::Main(argc, argv, true);
   return true;
}

class ErrorBoxWatch {
public:
   ErrorBoxWatch() { source_ = g_timeout_add(20, &ErrorBoxWatch::Tick, this); }
   ~ErrorBoxWatch() { g_source_remove(source_); }
   ErrorBoxWatch(const ErrorBoxWatch &) = delete;
   ErrorBoxWatch &operator=(const ErrorBoxWatch &) = delete;

   int Seen() const { return seen_; }
   const std::string &Text() const { return text_; }
   bool Modal() const { return modal_; }
   Gtk::Window *TransientFor() const { return transientFor_; }

private:
   static gboolean Tick(gpointer data)
   {
      auto *self = static_cast<ErrorBoxWatch *>(data);
      for (Gtk::Window *w : Gtk::Window::list_toplevels()) {
         auto *box = dynamic_cast<Gtk::MessageDialog *>(w);
         if (box == nullptr || !box->is_visible() || box->get_title() != "Error") {
            continue;
         }
         gchar *text = nullptr;
         GtkMessageType type;
         g_object_get(G_OBJECT(box->gobj()), "text", &text, "message-type", &type, nullptr);
         self->text_ = text != nullptr ? text : "";
         g_free(text);
         self->modal_ = box->get_modal() && type == GTK_MESSAGE_ERROR;
         self->transientFor_ = box->get_transient_for();
         self->seen_++;
         box->response(Gtk::RESPONSE_OK);
      }
      return TRUE;
   }

   guint source_ = 0;
   int seen_ = 0;
   std::string text_;
   bool modal_ = false;
   Gtk::Window *transientFor_ = nullptr;
};

} // namespace modconfTest

#endif // MODCONFIG_TEST_ERRORBOX_H
