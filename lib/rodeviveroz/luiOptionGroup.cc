// The option group: GLib parses into storage of ours; the caller's variables are filled
// only after a successful parse.
#include "luiOptionGroup.h"

#include <string.h>

namespace lui {

struct OptionGroup::Entry {
   utf::string longName, help, argName;
   GOptionEntry glib = {};
   // GLib's storage.
   gboolean flag = FALSE;
   gint number = 0;
   gchar *text = nullptr;
   gchar **files = nullptr;
   bool seen = false;   // the callback's own arguments
   GOptionArgFunc fn = nullptr;
   void *fnData = nullptr;
   std::function<void()> store;
};

OptionGroup::OptionGroup(const utf::string &name, const utf::string &description,
                         const utf::string &helpDescription)
   : Glib::OptionGroup(g_option_group_new(name.c_str(), description.c_str(),
                                          helpDescription.c_str(), this, nullptr))
{
   g_option_group_set_parse_hooks(gobj(), nullptr, OnPostParse);
}

OptionGroup::~OptionGroup()
{
   for (Entry &e : entries_) {
      // A value may be a password: it leaves the heap as zero bytes.
      if (e.text != nullptr) {
         memset(e.text, 0, strlen(e.text));
      }
      g_free(e.text);
      g_strfreev(e.files);
   }
}

void
OptionGroup::Add(Entry *e, GOptionArg arg, const utf::string &longName, char shortName,
                 const utf::string &help, const utf::string &argName, int flags)
{
   e->longName = longName;
   e->help = help;
   e->argName = argName;
   e->glib.long_name = e->longName.c_str();
   e->glib.short_name = shortName;
   // GLib's flags are its low byte; developer options are hidden from the help.
   e->glib.flags = (flags & 0xff) | ((flags & DEVELOPER) ? G_OPTION_FLAG_HIDDEN : 0);
   e->glib.arg = arg;
   e->glib.description = e->help.c_str();
   e->glib.arg_description = e->argName.empty() ? nullptr : e->argName.c_str();
   switch (arg) {
   case G_OPTION_ARG_NONE:
      e->glib.arg_data = &e->flag;
      break;
   case G_OPTION_ARG_INT:
      e->glib.arg_data = &e->number;
      break;
   case G_OPTION_ARG_STRING:
      e->glib.arg_data = &e->text;
      break;
   case G_OPTION_ARG_FILENAME_ARRAY:
      e->glib.arg_data = &e->files;
      break;
   case G_OPTION_ARG_CALLBACK:
      e->glib.arg_data = (gpointer)OnCallback;
      break;
   default:
      break;
   }
   GOptionEntry entries[2] = { e->glib, {} };
   g_option_group_add_entries(gobj(), entries);
}

void
OptionGroup::AddOption(const utf::string &longName, char shortName, const utf::string &help,
                       bool &target, int flags)
{
   Entry *e = &entries_.emplace_back();
   e->store = [e, &target] {
      if (e->flag) {
         target = true;
      }
   };
   Add(e, G_OPTION_ARG_NONE, longName, shortName, help, "", flags);
}

void
OptionGroup::AddOption(const utf::string &longName, char shortName, const utf::string &help,
                       int &target, const utf::string &argName, int flags)
{
   Entry *e = &entries_.emplace_back();
   e->number = target;
   e->store = [e, &target] { target = e->number; };
   Add(e, G_OPTION_ARG_INT, longName, shortName, help, argName, flags);
}

void
OptionGroup::AddOption(const utf::string &longName, char shortName, const utf::string &help,
                       utf::string &target, const utf::string &argName, int flags)
{
   Entry *e = &entries_.emplace_back();
   e->store = [e, &target] {
      if (e->text != nullptr) {
         target = e->text;
      }
   };
   Add(e, G_OPTION_ARG_STRING, longName, shortName, help, argName, flags);
}

void
OptionGroup::AddCallback(const utf::string &longName, char shortName, const utf::string &help,
                         GOptionArgFunc fn, void *data, const utf::string &argName, int flags)
{
   Entry *e = &entries_.emplace_back();
   e->fn = fn;
   e->fnData = data;
   Add(e, G_OPTION_ARG_CALLBACK, longName, shortName, help, argName, flags);
}

void
OptionGroup::AddFilenames(std::vector<utf::string> &target, const utf::string &help)
{
   Entry *e = &entries_.emplace_back();
   e->store = [e, &target] {
      for (gchar **f = e->files; f != nullptr && *f != nullptr; f++) {
         target.emplace_back(*f);
      }
   };
   Add(e, G_OPTION_ARG_FILENAME_ARRAY, G_OPTION_REMAINING, 0, help, "", 0);
}

gboolean
OptionGroup::OnPostParse(GOptionContext *, GOptionGroup *, gpointer self, GError **)
{
   for (Entry &e : static_cast<OptionGroup *>(self)->entries_) {
      if (e.store) {
         e.store();
      }
   }
   return TRUE;
}

gboolean
OptionGroup::OnCallback(const gchar *name, const gchar *value, gpointer self, GError **error)
{
   // GLib names the option as typed: "--long" or "-s".
   for (Entry &e : static_cast<OptionGroup *>(self)->entries_) {
      if (e.fn == nullptr) {
         continue;
      }
      bool isLong = strncmp(name, "--", 2) == 0 && e.longName == name + 2;
      bool isShort = name[0] == '-' && name[1] == e.glib.short_name && name[2] == '\0' &&
                     e.glib.short_name != 0;
      if (isLong || isShort) {
         return e.fn(name, value, e.fnData, error);
      }
   }
   return FALSE;
}

} // namespace lui
