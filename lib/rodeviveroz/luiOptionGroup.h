/*
 * lui::OptionGroup: a GLib option group whose entries write straight into the caller's
 * variables once parsing has succeeded. Flags are GLib's option flags plus DEVELOPER
 * (0x100000), which keeps an option out of the help output while it still parses; only
 * GLib's own bits reach GLib. Callback options call a C callback with the data given to
 * AddCallback. The variables and the callback data stay the caller's and must outlive
 * the parse.
 */
#ifndef RODEVIVEROZ_LUI_OPTION_GROUP_H
#define RODEVIVEROZ_LUI_OPTION_GROUP_H

#include <glib.h>
#include <glibmm/optiongroup.h>

#include <functional>
#include <list>
#include <vector>

#include "utfString.h"

namespace lui {

class OptionGroup : public Glib::OptionGroup {
public:
   static constexpr int DEVELOPER = 0x100000;

   OptionGroup(const utf::string &name, const utf::string &description,
               const utf::string &helpDescription = "");
   ~OptionGroup() override;

   void AddOption(const utf::string &longName, char shortName, const utf::string &help,
                  bool &target, int flags = 0);
   void AddOption(const utf::string &longName, char shortName, const utf::string &help,
                  int &target, const utf::string &argName, int flags = 0);
   void AddOption(const utf::string &longName, char shortName, const utf::string &help,
                  utf::string &target, const utf::string &argName, int flags = 0);
   // fn(option name, value or NULL, data, error) as GLib calls it; FALSE fails the parse.
   void AddCallback(const utf::string &longName, char shortName, const utf::string &help,
                    GOptionArgFunc fn, void *data, const utf::string &argName, int flags = 0);
   // Every argument that is not an option, in order.
   void AddFilenames(std::vector<utf::string> &target, const utf::string &help = "");

private:
   struct Entry;
   void Add(Entry *e, GOptionArg arg, const utf::string &longName, char shortName,
            const utf::string &help, const utf::string &argName, int flags);
   static gboolean OnPostParse(GOptionContext *, GOptionGroup *, gpointer self, GError **);
   static gboolean OnCallback(const gchar *name, const gchar *value, gpointer self,
                              GError **error);

   std::list<Entry> entries_;   // stable addresses: GLib writes into them
};

} // namespace lui

#endif
