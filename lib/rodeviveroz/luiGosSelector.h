/*
 * lui::GosSelector: the guest-OS choice of a new VM, a titled list of the guests the
 * configuration version knows (cui::GetGuestOSList); the first guest is chosen at first.
 */
#ifndef RODEVIVEROZ_LUI_GOS_SELECTOR_H
#define RODEVIVEROZ_LUI_GOS_SELECTOR_H

#include <gtkmm/box.h>
#include <gtkmm/comboboxtext.h>

#include <memory>
#include <vector>

#include "cuiGuestOS.h"
#include "luiFrame.h"

namespace cui {
class Host;
}

namespace lui {

class GosSelector : public Gtk::VBox {
public:
   GosSelector(cui::Host *host, int cfgVersion);
   cui::GuestOSInfo GetGuestOSInfo() const;
   // Chooses the guest of the identifier; false when the list has none.
   bool SetGuestOS(const utf::string &id);

private:
   std::vector<cui::GuestOSInfo> list_;
   Frame frame_;
   Gtk::ComboBoxText combo_;
};

} // namespace lui

#endif
