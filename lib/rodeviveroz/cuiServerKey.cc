// Server keys: the password lives encrypted; every plaintext copy made here is wiped.
#include "cuiServerKey.h"

#include <string.h>

#include "log.h"

namespace cui {

void
WipeString(std::string *s)
{
   if (!s->empty()) {
      // volatile: the zeros must reach memory although the string is cleared next.
      volatile char *p = s->data();
      for (size_t i = 0; i < s->size(); i++) {
         p[i] = 0;
      }
   }
   s->clear();
}

ServerKey::ServerKey()
{
   Crypto_InitializeEncryptedPassword(&record_);
}

ServerKey::ServerKey(const utf::string &h, const utf::string &u) : host(h), user(u)
{
   Crypto_InitializeEncryptedPassword(&record_);
}

ServerKey::ServerKey(const ServerKey &other) : host(other.host), user(other.user)
{
   Crypto_InitializeEncryptedPassword(&record_);
   *this = other;
}

ServerKey &
ServerKey::operator=(const ServerKey &other)
{
   if (this == &other) {
      return *this;
   }
   host = other.host;
   user = other.user;
   ClearPassword();
   if (other.HasPassword()) {
      size_t n = 0;
      void *plain = Crypto_DecryptPassword(&other.record_, &n);
      if (plain != nullptr) {
         Crypto_EncryptPassword(plain, n, &record_);
         Crypto_Free(plain, n);
      }
   }
   return *this;
}

ServerKey::~ServerKey()
{
   ClearPassword();
}

bool
ServerKey::SetPassword(const char *text, size_t length)
{
   ClearPassword();
   Crypto_InitializeEncryptedPassword(&record_);
   // The NUL goes with it, so that an empty password is still a stored one.
   if (!Crypto_EncryptPassword(text, length + 1, &record_)) {
      ClearPassword();
      return false;
   }
   return true;
}

bool
ServerKey::GetPassword(utf::string *text) const
{
   WipeString(text);
   size_t n = 0;
   void *plain = record_.buffer != nullptr ? Crypto_DecryptPassword(&record_, &n) : nullptr;
   if (plain == nullptr) {
      Log("ServerKey: no password could be read for %s@%s\n", user.c_str(), host.c_str());
      return false;
   }
   const char *p = static_cast<const char *>(plain);
   // Up to the first NUL: the stored form ends with one.
   text->assign(p, strnlen(p, n));
   Crypto_Free(plain, n);
   return true;
}

void
ServerKey::ClearPassword()
{
   Crypto_ClearEncryptedPassword(&record_);
   Crypto_InitializeEncryptedPassword(&record_);
}

} // namespace cui
