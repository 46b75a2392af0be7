#include "requirement.h"

#include <stdlib.h>

#include <gtk/gtk.h>

#include <glibmm/convert.h>
#include <glibmm/fileutils.h>
#include <glibmm/miscutils.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/filechooserdialog.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/messagedialog.h>
#include <gtkmm/stock.h>

#include "modconf.h"
#include "util.h"
#include "widgoContentBox.h"

namespace modconfig {

// The library's strings are new: taken over here and freed at once.
static Glib::ustring
Take(char *text)
{
   Glib::ustring result = text != NULL ? text : "";
   free(text);
   return result;
}

static Gtk::Button *
StockButton(const Glib::ustring &mnemonic, const Gtk::StockID &stock)
{
   Gtk::Button *button = Gtk::manage(new Gtk::Button(mnemonic, true));
   Gtk::Image *image = Gtk::manage(new Gtk::Image(stock, Gtk::ICON_SIZE_BUTTON));
   button->set_image(*image);
   return button;
}

Requirement::Requirement(const Glib::ustring &title, Gtk::FileChooserAction action)
   : lui::Frame(title),
     mContentBox(false, 10),
     mMessage(""),
     mAction(action)
{
   mContentBox.show();
   SetContent(mContentBox);

   view::ContentBox *messageBox = Gtk::manage(new view::ContentBox());
   messageBox->show();
   mContentBox.pack_start(*messageBox, Gtk::PACK_EXPAND_WIDGET, 0);
   mMessage.show();
   messageBox->pack_start(mMessage, Gtk::PACK_EXPAND_WIDGET, 0);

   Gtk::HBox *line = Gtk::manage(new Gtk::HBox(false, 10));
   line->show();
   mContentBox.pack_start(*line, Gtk::PACK_EXPAND_WIDGET, 0);
   Gtk::Label *location = Gtk::manage(new Gtk::Label("Location:"));
   location->show();
   line->pack_start(*location, Gtk::PACK_SHRINK, 0);
   mEntry.show();
   line->pack_start(mEntry, Gtk::PACK_EXPAND_WIDGET, 0);
   Gtk::Button *browse = StockButton("_Browse...", Gtk::Stock::DIRECTORY);
   browse->show();
   line->pack_start(*browse, Gtk::PACK_SHRINK, 0);
   Gtk::Button *refresh = StockButton("_Refresh", Gtk::Stock::REFRESH);
   refresh->show();
   line->pack_start(*refresh, Gtk::PACK_SHRINK, 0);

   mEntry.signal_changed().connect(sigc::mem_fun(*this, &Requirement::UpdateError));
   browse->signal_clicked().connect(sigc::mem_fun(*this, &Requirement::OnBrowseClicked));
   refresh->signal_clicked().connect(sigc::mem_fun(*this, &Requirement::Refresh));
   SetMnemonicWidget(mEntry);
}

Requirement::~Requirement()
{
}

Glib::ustring
Requirement::GetError() const
{
   return mError;
}

Glib::ustring
Requirement::GetPath() const
{
   return mEntry.get_text();
}

void
Requirement::SetPath(const Glib::ustring &path)
{
   mEntry.set_text(path);
}

void
Requirement::SetMessage(const Glib::ustring &text)
{
   if (!text.empty()) {
      mMessage.set_text(text);
      mMessage.show();
   } else {
      mMessage.set_text("");
      mMessage.hide();
   }
}

void
Requirement::SetError(const Glib::ustring &text)
{
   mError = text;
}

std::string
Requirement::GetBrowseFolder() const
{
   if (!IsValid()) {
      return GetDefaultPath();
   }
   std::string path = GetPath();
   if (Glib::file_test(path, Glib::FILE_TEST_IS_DIR)) {
      return path;
   }
   return Glib::path_get_dirname(path);
}

void
Requirement::OnBrowseClicked()
{
   Gtk::FileChooserDialog dialog("Select Path", mAction);
   dialog.add_button(Gtk::Stock::CANCEL, Gtk::RESPONSE_CANCEL);
   dialog.add_button(Gtk::Stock::OK, Gtk::RESPONSE_OK);
   dialog.set_current_folder(GetBrowseFolder());
   if (dialog.run() == Gtk::RESPONSE_OK) {
      try {
         SetPath(Glib::filename_to_utf8(dialog.get_filename()));
      } catch (const Glib::ConvertError &) {
         // A name the file-system encoding cannot give as text leaves the entry alone.
      }
   }
}

GCC::GCC()
   : Requirement("", Gtk::FILE_CHOOSER_ACTION_OPEN),
     mIgnoreMinor(false)
{
   SetTitle("_GCC " + Take(ModConf_GetKernelGccVersion()));
   Refresh();
}

GCC::~GCC()
{
}

bool
GCC::IsValid() const
{
   return ModConf_CompareGccVersion(GetPath().c_str()) == 2;
}

void
GCC::Refresh()
{
   char *found = ModConf_FindGcc();
   if (found != NULL) {
      SetPath(Take(found));
   } else {
      UpdateError();
   }
}

void
GCC::UpdateError()
{
   switch (ModConf_CompareGccVersion(GetPath().c_str())) {
   case 0:
      SetError("GCC was not found.  Refer to your distribution's documentation for "
               "installation instructions.");
      break;
   case 1:
      SetError("This major version of GCC is not compatible.");
      break;
   case 2:
   case 3:
      SetError("");
      break;
   default:
      SetError("Unable to determine GCC version.");
      break;
   }
}

Glib::ustring
GCC::GetDefaultPath() const
{
   return "/usr/bin";
}

int
GCC::Check(bool interactive)
{
   int r = ModConf_CompareGccVersion(GetPath().c_str());
   if (r != 3) {
      return r;
   }
   if (mIgnoreMinor) {
      return 2;
   }
   if (!interactive) {
      return 3;
   }
   Glib::ustring kernel = Take(ModConf_GetKernelGccVersion());
   Glib::ustring located = Take(ModConf_GetGccVersion(GetPath().c_str()));
   std::string text = Format("Your kernel was compiled with gcc version %s while the "
                             "version located is %s.  Compiling kernel modules with this "
                             "version is not recommended.\n\nWould you like to install "
                             "anyway?", kernel.c_str(), located.c_str());
   Gtk::MessageDialog question(text, false, Gtk::MESSAGE_QUESTION, Gtk::BUTTONS_NONE, false);
   question.set_title("Question");
   // The buttons stay the dialog's own: no C++ wrapper outlives them half-torn-down.
   GtkDialog *dialog = GTK_DIALOG(question.gobj());
   gtk_dialog_add_button(dialog, GTK_STOCK_CANCEL, GTK_RESPONSE_NO);
   GtkWidget *install = gtk_dialog_add_button(dialog, "_Install", GTK_RESPONSE_YES);
   gtk_button_set_use_underline(GTK_BUTTON(install), TRUE);
   gtk_button_set_image(GTK_BUTTON(install),
                        gtk_image_new_from_stock(GTK_STOCK_OK, GTK_ICON_SIZE_BUTTON));
   question.set_default_response(Gtk::RESPONSE_YES);
   mIgnoreMinor = question.run() == Gtk::RESPONSE_YES;
   return mIgnoreMinor ? 3 : 1;
}

Headers::Headers()
   : Requirement("", Gtk::FILE_CHOOSER_ACTION_SELECT_FOLDER),
     mValid(false)
{
   SetTitle("_Kernel Headers " + Take(ModConf_GetKernelRelease()));
   Refresh();
}

Headers::~Headers()
{
}

bool
Headers::IsValid() const
{
   return mValid;
}

void
Headers::Refresh()
{
   char *found = ModConf_GetHeaderDir();
   if (found != NULL) {
      SetPath(Take(found));
   } else {
      UpdateError();
   }
}

void
Headers::UpdateError()
{
   mValid = ModConf_ValidateHeaderDir(GetPath().c_str()) != FALSE;
   SetError(mValid ? "" : "C header files matching your running kernel were not found.  "
                          "Refer to your distribution's documentation for installation "
                          "instructions.");
}

Glib::ustring
Headers::GetDefaultPath() const
{
   return "/usr/src";
}

} // namespace modconfig
