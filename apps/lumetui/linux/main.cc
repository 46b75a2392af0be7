// lumetui (and zorvik-dalcon, the same program under the remote-console plug-in's
// name): the GUI's entry point. Everything after construction happens in the main loop.
#include <stdlib.h>

#include <vector>

#include "lumet.h"
#include "unicodeTypes.h"

int
main(int argc, char **argv)
{
   // The process's own argument strings, which /proc/<pid>/cmdline shows to everyone.
   std::vector<char *> saved(argv, argv + argc);
   saved.push_back(nullptr);

   Unicode_Init(argc, &argv, nullptr);
   // Before GTK starts (and before it can take long): the converted copies are made.
   lumet::ScrubPasswords(saved.data());
   // GTK and GLib take options out of the converted vector; these are all its strings.
   char **converted = argv;
   std::vector<char *> strings(argv, argv + argc);

   auto *app = new lumet::Lumet(argc, argv, saved.data());
   Gtk::Main::run();
   delete app;
   for (char *s : strings) {
      free(s);
   }
   free(converted);
   return 0;
}
