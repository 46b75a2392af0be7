// The sanitizers' defaults for a check program that makes GTK 2 widgets; it defines the
// hooks, so one file of a program names the macro.
#ifndef LUMET_GTK_SANITIZER_DEFAULTS_H
#define LUMET_GTK_SANITIZER_DEFAULTS_H

// The font library keeps its caches for the process's life, and gtkmm 2.4 loses a list
// node of its own each time a wrapped widget is destroyed; extraLeaks: more suppression
// lines of the check's own. Full unwinding gives the leak reports their GTK frames.
#define LUMET_GTK_SANITIZER_DEFAULTS(extraLeaks)                                          \
   extern "C" const char *__lsan_default_suppressions()                                 \
   {                                                                                     \
      return "leak:libfontconfig.so\nleak:Gtk::Object::disconnect_cpp_wrapper\n" extraLeaks; \
   }                                                                                     \
   extern "C" const char *__asan_default_options() { return "fast_unwind_on_malloc=0"; }

#endif
