/*
 * The credential dialogs of the managed-VM steps, platform-neutral: cui::DlgAuthenticate
 * asks for a password (TYPE_PASSWORD) or a directory account (TYPE_AD: user name,
 * password, domain), cui::DlgActivate for a new password and its confirmation, and
 * cui::DlgChangePassword for the old password, a new one and its confirmation. A dialog
 * manager makes them (cui::DlgMgr::NewAuthenticate, NewActivate, NewChangePassword),
 * owns them and shows them; the owner connects the replied signal and reads the answer
 * there.
 *
 * Passwords live in the dialog's entries only: the getters hand out a copy that the
 * caller wipes (cui::WipeString) once it has used it.
 */
#ifndef RODEVIVEROZ_CUI_DLG_AUTH_H
#define RODEVIVEROZ_CUI_DLG_AUTH_H

#include "cuiDlg.h"
#include "utfString.h"

namespace cui {

// Overwrites the text's bytes, then empties it.
void WipeString(std::string &text);

class DlgAuthenticate : public virtual Dlg {
public:
   enum Type { TYPE_PASSWORD = 0, TYPE_AD = 1 };

   virtual Type GetType() const = 0;
   // The user closed or cancelled the dialog (read in the replied handler).
   virtual bool IsCancelled() const = 0;
   virtual utf::string GetPassword() const = 0;
   virtual void GetADCredentials(utf::string &user, utf::string &password,
                                 utf::string &domain) const = 0;
   virtual void SetUsername(const utf::string &user) = 0;
   virtual void SetDomain(const utf::string &domain) = 0;
   // Puts a password into the entry (the new one after a password change).
   virtual void SetPassword(const utf::string &password) = 0;
   virtual void ClearPassword() = 0;
};

class DlgActivate : public virtual Dlg {
public:
   // TYPE_NEW_PASSWORD: a password and its confirmation.
   enum Type { TYPE_PASSWORD = 0, TYPE_NEW_PASSWORD = 1 };

   virtual Type GetType() const = 0;
   virtual bool IsCancelled() const = 0;
   virtual void GetPasswords(utf::string &password, utf::string &confirmation) const = 0;
   virtual void SetPassword(const utf::string &password) = 0;
   virtual void ClearPassword() = 0;
   // The entries did not match: both are emptied for a new try.
   virtual void OnMismatch() = 0;
};

class DlgChangePassword : public virtual Dlg {
public:
   virtual bool IsCancelled() const = 0;
   virtual utf::string GetOldPassword() const = 0;
   virtual utf::string GetNewPassword() const = 0;
   virtual utf::string GetConfirmation() const = 0;
   // The new password and its confirmation did not match: both are emptied.
   virtual void OnMismatch() = 0;
};

} // namespace cui

#endif
