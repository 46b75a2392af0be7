// gui-dialog-standin TITLE TEXT: a GTK dialog for the GUI harness's own checks. It shows
// a message dialog titled TITLE with TEXT and the buttons Cancel (0) and OK (1), prints
// "shown" once it is mapped and "reply N" for the button pressed (or "reply -1" when the
// window was closed), then exits 0. The dialog is reached through AT-SPI by its role and
// title, as every dialog of the GUI is.
#include <gtkmm.h>
#include <stdio.h>

int main(int argc, char **argv)
{
   Gtk::Main kit(argc, argv);
   if (argc != 3) {
      fprintf(stderr, "usage: gui-dialog-standin TITLE TEXT\n");
      return 2;
   }
   Gtk::MessageDialog dlg(argv[2], false, Gtk::MESSAGE_QUESTION, Gtk::BUTTONS_NONE, true);
   dlg.set_title(argv[1]);
   // The accessible carries the title (the toolkit would name it after the message type).
   dlg.get_accessible()->set_name(argv[1]);
   dlg.add_button(Gtk::Stock::CANCEL, 0);
   dlg.add_button(Gtk::Stock::OK, 1);
   dlg.set_default_response(1);
   dlg.signal_map_event().connect([](GdkEventAny *) {
      printf("shown\n");
      fflush(stdout);
      return false;
   });
   int reply = dlg.run();
   printf("reply %d\n", reply < 0 ? -1 : reply);
   fflush(stdout);
   return 0;
}
