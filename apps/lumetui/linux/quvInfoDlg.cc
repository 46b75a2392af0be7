/*
 * Builds a two-page notebook about a managed VM: NQ shows its adapters, network access state and
 * log, Misc its policy cache. The pages read the VM's policy state once, in their constructors,
 * and lay the values out as labels in tables, so later policy changes do not show. The one way
 * back is the log level combo, whose row number goes to the policy state as the level. Dlg owns
 * the notebook, maps its buttons to closing or help, and picks the help topic by page index, so
 * page order matters. The VM is held by plain pointer and must outlive any use of the combo.
 */
#include "quvInfoDlg.h"

#include <glibmm/markup.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/stock.h>

#include "cuiPolicyState.h"
#include "cuiText.h"
#include "cuiVM.h"
#include "cuiVMDevice.h"
#include "cuiVMEditable.h"
#include "log.h"
#include "luiUtils.h"
#include "msg.h"
#include "vm_assert.h"
#include "widgoPageParts.h"

namespace lumet {
namespace quvInfo {

namespace {

utf::string
L(const char *idAndText)
{
   return cui::GetLocalString(idAndText);
}

// Gtk widgets start hidden and nothing here calls show_all, so each widget is shown as it is made.
// Handing the same pointer back lets creation, managing and showing stand in one expression.
template <typename W>
W *
Shown(W *w)
{
   w->show();
   return w;
}

// The VM process's log beside the configuration.
utf::string
LogFileOf(const cui::VM *vm)
{
   const std::string cfg = vm->GetConfigPath();
   // Keeps everything up to and including the last slash: "/vms/a/a.cfg" gives
   // "/vms/a/zorvik.log". Without a slash, rfind returns npos, npos + 1 wraps to 0, and the bare
   // file name remains.
   return cfg.substr(0, cfg.rfind('/') + 1) + "zorvik.log";
}

} // namespace

void
NQ::AddHeader(const utf::string &text, Gtk::Table *table, int row)
{
   // The text is escaped as markup before it reaches the header, so an ampersand in a translation
   // arrives as an entity. The header spans both columns.
   auto *header = Shown(Gtk::manage(
      new view::Header(Glib::Markup::escape_text(Glib::ustring(text)), 0)));
   table->attach(*header, 0, 2, row, row + 1, Gtk::EXPAND | Gtk::FILL, Gtk::FILL);
}

void
NQ::AddLabel(const utf::string &text, Gtk::Table *table, int row, int column)
{
   auto *label = Shown(Gtk::manage(new Gtk::Label(Glib::ustring(text), false)));
   label->set_alignment(0, 0.5);
   // Column 1 takes the spare width, so the values stretch with the window while the captions in
   // column 0 keep their natural width.
   table->attach(*label, column, column + 1, row, row + 1,
                 column == 1 ? Gtk::EXPAND | Gtk::FILL : Gtk::FILL, Gtk::FILL);
}

NQ::NQ(cui::VM *vm) : Gtk::VBox(false, 10), vm_(vm)
{
   set_border_width(10);
   cui::policy::PolicyState *state = vm->GetPolicyState();
   cui::policy::GQInfo info = state->GetGQInfo();

   auto *frame = Shown(Gtk::manage(new Gtk::Frame()));
   pack_start(*frame, true, true, 0);
   auto *bg = Shown(Gtk::manage(new view::BaseBGBox(0)));
   bg->set_border_width(10);
   frame->add(*bg);

   cui::VMEditableVM editable(vm);
   editable.Load();
   auto nics = editable.GetNICList().GetDevices();
   const int n = static_cast<int>(nics.size());
   // Counts two headers, one row for each adapter and three access rows (n + 5, or 6 without
   // adapters), five more for the version section and two for the log. Two adapters with condition
   // 1 give 7 + 5 + 2 = 14, and the code below fills rows 0 to 13. A section that gains a row
   // needs its number raised here.
   const int rows = (n > 0 ? n + 5 : 6) + (info.condition == 1 ? 5 : 0) + 2;
   auto *table = Shown(Gtk::manage(new Gtk::Table(rows, 2, false)));
   table->set_col_spacings(10);
   table->set_row_spacings(10);
   bg->add(*table);

   // The next free row, shared by all sections. Where a row has two cells, the left one is
   // attached with row and the right one with row++, so the left must come first.
   int row = 0;
   AddHeader(L(MSGID(lumet.quvinfo.nq.adapters) "Network Adapters"), table, row++);
   for (const auto &nic : nics) {
      auto *box = Shown(Gtk::manage(new Gtk::HBox(false, 10)));
      box->pack_start(*Shown(Gtk::manage(new Gtk::Image(Gtk::StockID("network-wired"),
                                                        Gtk::ICON_SIZE_MENU))),
                      false, false, 0);
      auto *name = Shown(Gtk::manage(new Gtk::Label(Glib::ustring(nic->GetName()), false)));
      name->set_alignment(0, 0.5);
      box->pack_start(*name, true, true, 0);
      table->attach(*box, 0, 1, row, row + 1, Gtk::FILL, Gtk::FILL);
      // A connection type forced by the policy is shown in place of the adapter's own; an empty
      // string means none is forced.
      utf::string forced = state->GetForcedNICType(nic->GetKey());
      AddLabel(forced.empty() ? nic->GetConnectionText() : forced, table, row++, 1);
   }

   AddHeader(L(MSGID(lumet.quvinfo.nq.access) "Network Access"), table, row++);
   utf::string condition;
   switch (info.condition) {
   case 1:
      condition = L(MSGID(lumet.quvinfo.nq.access.option.version) "Version-based");
      break;
   case 2:
      condition = L(MSGID(lumet.quvinfo.nq.access.option.script) "Script-based");
      break;
   default:
      // Condition 0 is the ordinary "None" and stays out of the log. Any other unknown number,
      // such as 3, also shows "None" but is logged, so the two can be told apart.
      if (info.condition != 0) {
         Log("quvInfo: compliance condition %d is none this dialog knows\n", info.condition);
      }
      condition = L(MSGID(lumet.quvinfo.nq.access.option.none) "None");
      break;
   }
   AddLabel(L(MSGID(lumet.quvinfo.nq.access.option) "Compliance condition:"), table, row, 0);
   AddLabel(condition, table, row++, 1);
   AddLabel(L(MSGID(lumet.quvinfo.nq.access.zone) "Current zone:"), table, row, 0);
   AddLabel(info.zone, table, row++, 1);
   AddLabel(L(MSGID(lumet.quvinfo.nq.access.level) "Current access level:"), table, row, 0);
   AddLabel(info.outOfCompliance ? L(MSGID(lumet.quvinfo.nq.access.restricted) "Restricted")
                                 : L(MSGID(lumet.quvinfo.nq.access.normal) "Normal"),
            table, row++, 1);

   if (info.condition == 1) {
      AddHeader(L(MSGID(lumet.quvinfo.nq.version) "Network Access Version"), table, row++);
      for (const char *text :
           {MSGID(lumet.quvinfo.nq.version.current) "Current version:",
            MSGID(lumet.quvinfo.nq.version.minimum) "Minimum required version:",
            MSGID(lumet.quvinfo.nq.version.latest) "Latest update version:",
            MSGID(lumet.quvinfo.nq.version.latestdate) "Latest update version date:"}) {
         AddLabel(L(text), table, row++, 0);
      }
   }

   AddHeader(L(MSGID(lumet.quvinfo.nq.log) "Log"), table, row++);
   auto *logBox = Shown(Gtk::manage(new Gtk::HBox(false, 10)));
   auto *logLabel =
      Shown(Gtk::manage(new Gtk::Label(Glib::ustring(L(MSGID(lumet.quvinfo.nq.log.file)
                                                         "Log file:")),
                                       false)));
   logLabel->set_alignment(0, 0.5);
   logBox->pack_start(*logLabel, false, false, 0);
   auto *logName = Shown(Gtk::manage(new Gtk::Label(Glib::ustring(LogFileOf(vm)), false)));
   logName->set_alignment(0, 0.5);
   logBox->pack_start(*logName, true, true, 0);
   table->attach(*logBox, 0, 2, row, row + 1, Gtk::EXPAND | Gtk::FILL, Gtk::FILL);

   auto *levelBox = Shown(Gtk::manage(new Gtk::HBox(false, 10)));
   pack_start(*levelBox, false, false, 0);
   auto *levelLabel = Shown(Gtk::manage(new Gtk::Label(
      Glib::ustring(L(MSGID(lumet.quvinfo.nq.log.level) "Network access _log level:")), true)));
   levelLabel->set_alignment(0, 0.5);
   // The underscore in the label's text makes a shortcut key, and this line sends that key to the
   // combo; a label cannot take the focus itself.
   levelLabel->set_mnemonic_widget(combo_);
   levelBox->pack_start(*levelLabel, false, false, 0);
   // The order is part of the data: a row's position is the log level, both when the current level
   // is selected below and when OnLogLevelChanged stores a new one. A row inserted in the middle
   // would shift the levels after it.
   for (const char *text : {MSGID(lumet.linux.none) "None", MSGID(lumet.linux.terse) "Terse",
                            MSGID(lumet.linux.normal) "Normal",
                            MSGID(lumet.linux.verbose) "Verbose"}) {
      combo_.append_text(Glib::ustring(L(text)));
   }
   // Levels 0 to 3 select their own row. Anything else, such as -1 or 7, shows row 2, "Normal",
   // and the policy keeps its value until the user picks a row.
   combo_.set_active(info.logLevel >= 0 && info.logLevel <= 3 ? info.logLevel : 2);
   combo_.show();
   levelBox->pack_start(combo_, false, false, 0);
   // Connected only now: the row chosen above is not a change of the user's.
   combo_.signal_changed().connect(sigc::mem_fun(*this, &NQ::OnLogLevelChanged), true);
}

void
NQ::OnLogLevelChanged()
{
   // The row number is passed on unchanged as the level. The constructor always selects a row, so
   // the -1 that Gtk gives for no selection does not arise from it.
   vm_->GetPolicyState()->SetGQLogLevel(combo_.get_active_row_number());
}

Misc::Misc(cui::VM *vm) : vm_(vm)
{
   set_border_width(10);
   auto *bg = Shown(Gtk::manage(new view::BaseBGBox(0)));
   bg->set_border_width(10);
   add(*bg);
   auto *box = Shown(Gtk::manage(new Gtk::VBox(false, 10)));
   bg->add(*box);
   cui::policy::PolicyState *state = vm_->GetPolicyState();
   // Without an expiring cache there is nothing to list, and the page stays an empty panel. The
   // notebook still gets the page, so the page indexes do not depend on the policy.
   if (!state->IsCacheExpirationInEffect()) {
      return;
   }
   box->pack_start(*Shown(Gtk::manage(new view::Header(
                      Glib::Markup::escape_text(Glib::ustring(
                         L(MSGID(lumet.quvinfo.general.cache) "Policy Cache"))),
                      0))),
                   false, false, 0);
   auto *table = Shown(Gtk::manage(new Gtk::Table(2, 2, false)));
   table->set_col_spacings(10);
   table->set_row_spacings(10);
   box->pack_start(*table, false, false, 0);
   // Caption and value pairs, one pair to a table row. The values are copied here as text and are
   // not refreshed while the dialog is open.
   const utf::string rows[2][2] = {
      {L(MSGID(lumet.quvinfo.general.cache.update) "Last update:"), state->GetLastCacheUpdate()},
      {L(MSGID(lumet.quvinfo.general.cache.remaining) "Days left:"), state->GetCacheDaysLeft()},
   };
   for (int r = 0; r < 2; r++) {
      auto *name = Shown(Gtk::manage(new Gtk::Label(Glib::ustring(rows[r][0]), false)));
      name->set_alignment(0, 0.5);
      table->attach(*name, 0, 1, r, r + 1, Gtk::FILL, Gtk::FILL);
      auto *value = Shown(Gtk::manage(new Gtk::Label(Glib::ustring(rows[r][1]), false)));
      value->set_alignment(0, 0.5);
      table->attach(*value, 1, 2, r, r + 1, Gtk::EXPAND | Gtk::FILL, Gtk::FILL);
   }
}

Dlg::Dlg(cui::VM *vm)
   : lui::DlgChoice(L(MSGID(lumet.linux.quvInformation) "Quv Information")), vm_(vm)
{
   notebook_.show();
   SetContent(notebook_, 10);
   // A button's position is its choice number, which OnReplied switches on: Close is 0 and Help is
   // 1.
   SetButtons({"Close", "Help"}, 0, 0);
   replied.connect(sigc::mem_fun(*this, &Dlg::OnReplied));
   auto *nq = Shown(Gtk::manage(new NQ(vm)));
   notebook_.insert_page(*nq, L(MSGID(lumet.linux.networkAccess.accel) "_Network Access"), 0,
                         true);
   auto *misc = Shown(Gtk::manage(new Misc(vm)));
   notebook_.insert_page(*misc, L(MSGID(lumet.linux.miscellaneous.accel) "_Miscellaneous"), 1,
                         true);
   // Called from a constructor, this runs Dlg's own version even when a subclass overrides it.
   SetDefaultSize();
}

Dlg::~Dlg()
{
   // Done in the destructor's body, while the window that GetParent() hands to child dialogs still
   // exists; members and bases are destroyed only afterwards.
   DeleteAllDlgs();
}

void
Dlg::SetDefaultSize()
{
   GetDialog().set_default_size(350, 450);
}

cui::Dlg::RepliedAction
Dlg::OnReplied()
{
   switch (GetChoice()) {
   case 0:
      return REPLIED_END;
   case 1:
      // Page 0 is the network access page, by the index given to insert_page in the constructor.
      // Inserting a page before it would open the wrong topic.
      lui::Utils::OpenHelp(this, notebook_.get_current_page() == 0
                                    ? "IDH_LUMET_QUVINFO_NW_ACCESS"
                                    : "IDH_LUMET_QUVINFO_MISC");
      return REPLIED_KEEP;
   default:
      // SetButtons offers only choices 0 and 1, so another value means a button was added without
      // a case here.
      Panic("NOT_IMPLEMENTED %s:%d\n", __FILE__, __LINE__);
   }
}

} // namespace quvInfo
} // namespace lumet
