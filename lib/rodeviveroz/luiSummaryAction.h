/*
 * lui::SummaryAction: an action whose proxies show its summary text (translated, with a
 * mnemonic) beside its stock icon; the plain label is the action's own name for it and
 * is not shown. Reference counted like every Gtk::Action.
 */
#ifndef RODEVIVEROZ_LUI_SUMMARY_ACTION_H
#define RODEVIVEROZ_LUI_SUMMARY_ACTION_H

#include <gtkmm/action.h>
#include <gtkmm/stockid.h>

namespace lui {

class SummaryAction : public Gtk::Action {
public:
   static Glib::RefPtr<SummaryAction> create(const Glib::ustring &name,
                                             const Gtk::StockID &stockId,
                                             const Glib::ustring &label,
                                             const Glib::ustring &summary, bool bigIcon);

   const Glib::ustring &GetPlainLabel() const { return plainLabel_; }
   const Glib::ustring &GetSummary() const { return summary_; }

protected:
   SummaryAction(const Glib::ustring &name, const Gtk::StockID &stockId,
                 const Glib::ustring &label, const Glib::ustring &summary, bool bigIcon);
   void connect_proxy_vfunc(Gtk::Widget *proxy) override;

private:
   Glib::ustring plainLabel_;
   Glib::ustring summary_;
   bool bigIcon_;
};

} // namespace lui

#endif
