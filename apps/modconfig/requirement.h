/*
 * The main window's requirement rows: one block per thing the module build needs from
 * the host (the C compiler, the running kernel's headers), with a bold title, the
 * window's explanation of what is missing, and a location entry with Browse and
 * Refresh. Requirement holds the row; GCC and Headers decide what a valid path is,
 * what the error text says and where to search.
 */
#ifndef MODCONFIG_REQUIREMENT_H
#define MODCONFIG_REQUIREMENT_H

#include <glibmm/dispatcher.h>
#include <gtkmm/entry.h>
#include <gtkmm/filechooser.h>

#include <memory>

#include "modconf.h"

#include "luiFrame.h"
#include "widgoWrapLabel.h"

namespace modconfig {

class Requirement : public lui::Frame {
public:
   Requirement(const Glib::ustring &title, Gtk::FileChooserAction action);
   virtual ~Requirement();

   virtual bool IsValid() const = 0;
   virtual Glib::ustring GetError() const;
   virtual void Refresh() = 0;
   virtual void UpdateError() = 0;
   virtual Glib::ustring GetDefaultPath() const = 0;

   Glib::ustring GetPath() const;
   void SetPath(const Glib::ustring &path);
   void SetMessage(const Glib::ustring &text);
   void SetError(const Glib::ustring &text);
   void OnBrowseClicked();
   /* The folder Browse starts in, as the dialog is given it. */
   std::string GetBrowseFolder() const;

protected:
   Gtk::Entry mEntry;

private:
   Gtk::VBox mContentBox;
   Glib::ustring mError;
   view::WrapLabel mMessage;
   Gtk::FileChooserAction mAction;
};

/*
 * The compiler row: a compiler of the kernel's kind (gcc, or clang for a clang-built
 * kernel) whose major and minor versions are the kernel compiler's.
 *
 * Finding and testing a compiler starts it, and a compiler can hang for up to the
 * library's bound: that runs on a worker thread of the row, one probe after the other,
 * and the row takes each result on the main loop. IsValid and the error text are those of
 * the last finished probe of the entry's text; Check asks anew and keeps the main loop
 * running until the answer is there.
 */
class CompilerProbe;

class GCC : public Requirement {
public:
   GCC();
   virtual ~GCC();

   bool IsValid() const override;
   void Refresh() override;
   void UpdateError() override;
   Glib::ustring GetDefaultPath() const override;

   void SetIgnoreMinor(bool ignore) { mIgnoreMinor = ignore; }
   bool GetIgnoreMinor() const { return mIgnoreMinor; }
   /*
    * 0 unknown or not found, 1 another major version or a refused minor difference,
    * 2 acceptable, 3 only the minor version differs and that is accepted. Interactive
    * checks ask about a minor difference until the user says yes. A check that is not
    * interactive does not wait: -1 while a probe is still running.
    */
   int Check(bool interactive);

   // Whether a probe is queued or running, or its answer not yet taken.
   bool Probing() const;
   // Runs the main loop until no probe is outstanding.
   void WaitProbed();
   // After every probe's answer is taken.
   sigc::signal<void> &signal_probed() { return mProbed; }

   ModConfCompilerKind GetKernelKind() const { return mKernelKind; }

private:
   void OnProbeDone();
   void SetErrorFor(int compare);

   bool mIgnoreMinor;
   ModConfCompilerKind mKernelKind;
   int mResult;
   Glib::ustring mResultPath;
   Glib::ustring mResultVersion;
   Glib::ustring mPostedPath;
   unsigned mLatestCompare;
   Glib::Dispatcher mDone;
   std::unique_ptr<CompilerProbe> mProbe;
   sigc::signal<void> mProbed;
};

/* The header row: a directory of C headers that match the running kernel. */
class Headers : public Requirement {
public:
   Headers();
   virtual ~Headers();

   bool IsValid() const override;
   void Refresh() override;
   void UpdateError() override;
   Glib::ustring GetDefaultPath() const override;

private:
   bool mValid;
};

} // namespace modconfig

#endif /* MODCONFIG_REQUIREMENT_H */
