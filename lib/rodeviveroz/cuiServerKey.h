/*
 * cui::ServerKey: who logs in to which server. The host name and user name are plain;
 * the password is held only encrypted (under a random key of its own, lib/crypto) from
 * the moment it is stored until the key goes, so that a copy of the key in memory never
 * shows it. A stored password keeps its terminating NUL (an empty password is one byte).
 *
 * Copies are deep (a new record under the same plaintext); the destructor wipes the
 * record.
 */
#ifndef RODEVIVEROZ_CUI_SERVER_KEY_H
#define RODEVIVEROZ_CUI_SERVER_KEY_H

#include "cryptoSecret.h"
#include "utfString.h"

namespace cui {

class ServerKey {
public:
   ServerKey();
   ServerKey(const utf::string &host, const utf::string &user);
   ServerKey(const ServerKey &other);
   ServerKey &operator=(const ServerKey &other);
   ~ServerKey();

   utf::string host;
   utf::string user;

   // Encrypts text and its NUL; false when the crypto library refused (no record then).
   bool SetPassword(const char *text, size_t length);
   bool SetPassword(const utf::string &text) { return SetPassword(text.c_str(), text.size()); }
   // The stored password into *text (overwritten). False, with *text empty and a log
   // line, when nothing is stored or the record does not decrypt.
   bool GetPassword(utf::string *text) const;
   bool HasPassword() const { return record_.buffer != nullptr; }
   void ClearPassword();

   CryptoEncryptedPassword &Record() { return record_; }
   const CryptoEncryptedPassword &Record() const { return record_; }

private:
   CryptoEncryptedPassword record_;
};

// Overwrites the bytes of s with zeros and empties it.
void WipeString(std::string *s);

} // namespace cui

#endif
