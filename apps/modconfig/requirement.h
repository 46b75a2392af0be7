/*
 * The main window's requirement rows: one block per thing the module build needs from
 * the host (the C compiler, the running kernel's headers), with a bold title, the
 * window's explanation of what is missing, and a location entry with Browse and
 * Refresh. Requirement holds the row; GCC and Headers decide what a valid path is,
 * what the error text says and where to search.
 */
#ifndef MODCONFIG_REQUIREMENT_H
#define MODCONFIG_REQUIREMENT_H

#include <gtkmm/entry.h>
#include <gtkmm/filechooser.h>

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

/* The compiler row: a gcc whose major and minor versions are the kernel's compiler's. */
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
    * checks ask about a minor difference until the user says yes.
    */
   int Check(bool interactive);

private:
   bool mIgnoreMinor;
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
