#include "requirement.h"

#include <stdlib.h>

#include <gtk/gtk.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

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

/*
 * The compiler row's worker: jobs in order on one thread, answers in order back to the
 * row. A test of a path that a later test supersedes before it starts is skipped.
 */
class CompilerProbe {
public:
   enum Kind { FIND, COMPARE };
   struct Job {
      Kind kind;
      std::string path;
      unsigned serial;
   };
   struct Answer {
      Kind kind;
      std::string path;
      unsigned serial;
      int compare;      // COMPARE
      bool found;       // FIND
      std::string foundPath;
      std::string version;   // COMPARE of a compiler that differs in the minor version only
   };

   explicit CompilerProbe(Glib::Dispatcher &done)
      : mDone(done),
        mThread([this] { Loop(); })
   {
   }

   // The running probe ends within the library's bound; what is queued is dropped.
   ~CompilerProbe()
   {
      {
         std::lock_guard<std::mutex> lock(mMutex);
         mStop = true;
         mJobs.clear();
      }
      mWake.notify_one();
      mThread.join();
   }

   void Post(Kind kind, const std::string &path, unsigned serial)
   {
      {
         std::lock_guard<std::mutex> lock(mMutex);
         if (kind == COMPARE) {
            for (auto it = mJobs.begin(); it != mJobs.end();) {
               if (it->kind == COMPARE) {
                  it = mJobs.erase(it);
                  mOutstanding--;   // it will give no answer
               } else {
                  ++it;
               }
            }
         }
         mJobs.push_back({kind, path, serial});
         mOutstanding++;
      }
      mWake.notify_one();
   }

   // Answers ready for the main loop; each taken one ends one outstanding job.
   std::deque<Answer> Take()
   {
      std::lock_guard<std::mutex> lock(mMutex);
      std::deque<Answer> out;
      out.swap(mAnswers);
      return out;
   }

   void Taken(size_t n)
   {
      std::lock_guard<std::mutex> lock(mMutex);
      mOutstanding -= n;
   }

   bool Busy() const
   {
      std::lock_guard<std::mutex> lock(mMutex);
      return mOutstanding > 0;
   }

private:
   void Loop()
   {
      for (;;) {
         Job job;
         {
            std::unique_lock<std::mutex> lock(mMutex);
            mWake.wait(lock, [this] { return mStop || !mJobs.empty(); });
            if (mStop) {
               return;
            }
            job = mJobs.front();
            mJobs.pop_front();
         }
         Answer answer = {job.kind, job.path, job.serial, 0, false, "", ""};
         if (job.kind == FIND) {
            char *found = ModConf_FindGcc();
            answer.found = found != NULL;
            answer.foundPath = found != NULL ? found : "";
            free(found);
         } else {
            answer.compare = ModConf_CompareGccVersion(job.path.c_str());
            if (answer.compare == 3) {
               // For the question, which must not start the compiler on the main loop.
               char *v = ModConf_GetGccVersion(job.path.c_str());
               answer.version = v != NULL ? v : "";
               free(v);
            }
         }
         {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mStop) {
               return;
            }
            mAnswers.push_back(answer);
         }
         mDone.emit();
      }
   }

   Glib::Dispatcher &mDone;
   mutable std::mutex mMutex;
   std::condition_variable mWake;
   std::deque<Job> mJobs;
   std::deque<Answer> mAnswers;
   size_t mOutstanding = 0;
   bool mStop = false;
   std::thread mThread;   // last: it starts once the rest is there
};

GCC::GCC()
   : Requirement("", Gtk::FILE_CHOOSER_ACTION_OPEN),
     mIgnoreMinor(false),
     mKernelKind(MODCONF_COMPILER_UNKNOWN),
     mResult(0),
     mLatestCompare(0)
{
   mDone.connect(sigc::mem_fun(*this, &GCC::OnProbeDone));
   mProbe = std::make_unique<CompilerProbe>(mDone);
   char *version = NULL;
   mKernelKind = ModConf_GetKernelCompiler(&version);
   // A clang kernel's row says clang; its mnemonic is not Cancel's C.
   SetTitle((mKernelKind == MODCONF_COMPILER_CLANG ? "C_lang " : "_GCC ") + Take(version));
   Refresh();
}

GCC::~GCC()
{
   // The worker goes before the dispatcher it signals.
   mProbe.reset();
}

bool
GCC::Probing() const
{
   return mProbe->Busy();
}

void
GCC::WaitProbed()
{
   while (Probing()) {
      gtk_main_iteration();
   }
}

void
GCC::OnProbeDone()
{
   std::deque<CompilerProbe::Answer> answers = mProbe->Take();
   for (const CompilerProbe::Answer &a : answers) {
      if (a.kind == CompilerProbe::FIND) {
         if (a.path != GetPath()) {
            // A path given after the search started wins over its find; its change
            // has asked for its own test.
            continue;
         }
         if (a.found && GetPath() != a.foundPath) {
            SetPath(a.foundPath);   // the entry's change tests it
         } else {
            UpdateError();
         }
      } else if (a.serial == mLatestCompare) {
         mResult = a.compare;
         mResultPath = a.path;
         mResultVersion = a.version;
         SetErrorFor(a.compare);
      }
   }
   mProbe->Taken(answers.size());
   if (!answers.empty() && !Probing()) {
      mProbed.emit();
   }
}

bool
GCC::IsValid() const
{
   return !Probing() && mResultPath == GetPath() && mResult == 2;
}

void
GCC::Refresh()
{
   mProbe->Post(CompilerProbe::FIND, GetPath(), 0);
}

void
GCC::UpdateError()
{
   mPostedPath = GetPath();
   mProbe->Post(CompilerProbe::COMPARE, GetPath(), ++mLatestCompare);
}

void
GCC::SetErrorFor(int compare)
{
   bool clang = mKernelKind == MODCONF_COMPILER_CLANG;
   switch (compare) {
   case 0:
      SetError(clang ? "Clang was not found.  Refer to your distribution's documentation "
                       "for installation instructions."
                     : "GCC was not found.  Refer to your distribution's documentation for "
                       "installation instructions.");
      break;
   case 1:
      SetError(clang ? "This compiler is not a clang of the major version the running "
                       "kernel was built with."
                     : "This major version of GCC is not compatible.");
      break;
   case 2:
   case 3:
      SetError("");
      break;
   default:
      SetError(clang ? "Unable to determine the version of clang."
                     : "Unable to determine GCC version.");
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
   if (!interactive) {
      if (Probing()) {
         return -1;
      }
      if (mResultPath != GetPath()) {
         UpdateError();
         return -1;
      }
   } else {
      // A test of this very path already under way answers for this check too: a
      // compiler that hangs is not asked twice in a row.
      if (!Probing() || mPostedPath != GetPath()) {
         UpdateError();
      }
      WaitProbed();
   }
   int r = mResult;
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
   Glib::ustring located = mResultVersion;
   std::string text = Format("Your kernel was compiled with %s version %s while the "
                             "version located is %s.  Compiling kernel modules with this "
                             "version is not recommended.\n\nWould you like to install "
                             "anyway?", mKernelKind == MODCONF_COMPILER_CLANG ? "clang" : "gcc",
                             kernel.c_str(), located.c_str());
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
