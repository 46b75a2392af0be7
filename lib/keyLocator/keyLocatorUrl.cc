/*
 * The string form of key locators: "zorvik:key/" then the locator, one line of
 * printable ASCII. Fields are escaped (letters and digits stand, every other byte is '%'
 * and two lower-case hexadecimal digits); an absent value is "<ZORVIK-NULL>" and an
 * empty one "<ZORVIK-EMPTYSTRING>"; lists and pairs are bracketed and comma-separated.
 * Decoded fields and copied contents, which may hold exported keys, are wiped after use.
 */
#define ZV_SOURCE_FILE "lib/keyLocator/keyLocatorUrl"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <string_view>

#include "base64.h"
#include "escape.h"
#include "cryptoSecret.h"
#include "growBuf.h"
#include "keyLocatorInt.h"
#include "safeAlloc.h"
#include "vm_assert.h"

namespace {

const char kScheme[] = "zorvik:key";
const char kAbsent[] = "<ZORVIK-NULL>";
const char kEmpty[] = "<ZORVIK-EMPTYSTRING>";

/* Lists and pairs nest no deeper than this in a string read from outside. */
const int kMaxDepth = 32;

/* A std::string that is wiped when it goes. */
struct Secret {
   std::string s;
   Secret() = default;
   Secret(const Secret &) = delete;
   Secret &operator=(const Secret &) = delete;
   ~Secret() { Wipe(); }
   void Wipe()
   {
      if (!s.empty()) {
         Util_Zero(&s[0], s.size());
      }
      s.clear();
   }
};


/*
 * Writing.
 */

class Writer {
public:
   Writer() { GrowBuf_Init(&buf); }
   ~Writer()
   {
      Util_Zero(GrowBuf_Get(&buf), GrowBuf_GetSize(&buf));
      GrowBuf_Destroy(&buf);
   }
   Writer(const Writer &) = delete;
   Writer &operator=(const Writer &) = delete;

   bool Raw(const char *s) { return ok = ok && GrowBuf_Append(&buf, s, strlen(s)); }

   bool Field(const void *data, size_t length, bool absent = false)
   {
      static const char hex[] = "0123456789abcdef";
      if (absent) {
         return Raw(kAbsent);
      }
      if (length == 0) {
         return Raw(kEmpty);
      }
      const uint8 *p = static_cast<const uint8 *>(data);
      for (size_t i = 0; i < length && ok; i++) {
         uint8 c = p[i];
         if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            ok = GrowBuf_Append(&buf, &c, 1);
         } else {
            char e[3] = { '%', hex[c >> 4], hex[c & 15] };
            ok = GrowBuf_Append(&buf, e, 3);
         }
      }
      return ok;
   }

   bool Text(const char *s) { return s == NULL ? Field(NULL, 0, true) : Field(s, strlen(s)); }

   /* A new NUL-terminated copy; NULL when memory ran out. */
   char *Take()
   {
      if (!ok || !GrowBuf_Append(&buf, "", 1)) {
         return NULL;
      }
      size_t n = GrowBuf_GetSize(&buf);
      char *out = static_cast<char *>(malloc(n));
      if (out != NULL) {
         memcpy(out, GrowBuf_Get(&buf), n);
      }
      return out;
   }

   bool ok = true;

private:
   GrowBuf buf;
};

KeyLocatorError
WriteLocator(Writer &w, const KeyLocator *l)
{
   const char *word = KeyLocatorTypeWord(l->type);
   if (word == NULL) {
      NOT_REACHED();
   }
   w.Raw(word);
   w.Raw("/");
   switch (l->type) {
   case KEYLOCATOR_TYPE_NULL:
      w.Text(kEmpty);
      break;
   case KEYLOCATOR_TYPE_RAWKEY: {
      char *password = KeyLocatorExportPassword();
      char *exported;
      size_t exportedLength;
      CryptoError cerr = CryptoKey_Export(l->u.key, password, &exported, &exportedLength);
      Crypto_FreeString(password);
      if (cerr != CRYPTO_ERROR_SUCCESS) {
         return KEYLOCATOR_ERROR_CRYPTO;
      }
      w.Field(exported, exportedLength);
      Crypto_Free(exported, exportedLength);
      break;
   }
   case KEYLOCATOR_TYPE_PHRASE:
   case KEYLOCATOR_TYPE_LDAP:
   case KEYLOCATOR_TYPE_SCRIPT:
   case KEYLOCATOR_TYPE_ROLE: {
      const KeyLocatorIndirect *ind = l->u.indirect;
      w.Text(ind->uniqueId);
      w.Raw("/");
      if (l->type == KEYLOCATOR_TYPE_PHRASE) {
         w.Field(ind->phraseData, ind->phraseDataLength, ind->phraseData == NULL);
      } else if (l->type == KEYLOCATOR_TYPE_LDAP) {
         char port[16];
         snprintf(port, sizeof port, "%d", ind->ldapPort);
         w.Text(ind->ldapFirst);
         w.Raw("/");
         w.Text(ind->ldapServer);
         w.Raw("/");
         w.Text(port);
         w.Raw("/");
         w.Text(ind->ldapSecure ? "TRUE" : "FALSE");
         w.Raw("/");
         w.Text(ind->ldapLast);
      } else if (l->type == KEYLOCATOR_TYPE_SCRIPT) {
         w.Text(ind->scriptCommand);
         w.Raw("/");
         w.Field(ind->scriptData, ind->scriptDataSize, ind->scriptData == NULL);
      } else {
         w.Text(KeyLocatorRoleWord(ind->role));
      }
      break;
   }
   case KEYLOCATOR_TYPE_LIST:
      w.Raw("(");
      for (KeyLocator *i = KeyLocator_GetFirstListItem(l); i != NULL;
           i = KeyLocator_GetNextListItem(l, i)) {
         if (i != KeyLocator_GetFirstListItem(l)) {
            w.Raw(",");
         }
         KeyLocatorError err = WriteLocator(w, i);
         if (err != KEYLOCATOR_SUCCESS) {
            return err;
         }
      }
      w.Raw(")");
      break;
   case KEYLOCATOR_TYPE_PAIR: {
      const KeyLocatorPair *pair = l->u.pair;
      const char *hashName = pair->keyedHash != NULL ? CryptoKeyedHash_ToString(pair->keyedHash)
                                                     : NULL;
      if (hashName == NULL || pair->locator == NULL) {
         return KEYLOCATOR_ERROR_CRYPTO;
      }
      w.Raw("(");
      KeyLocatorError err = WriteLocator(w, pair->locator);
      if (err != KEYLOCATOR_SUCCESS) {
         return err;
      }
      w.Raw(",");
      w.Text(hashName);
      w.Raw(",");
      char *b64;
      if (!Base64_EasyEncode(pair->data, pair->dataLength, &b64)) {
         return KEYLOCATOR_ERROR_NOMEM;
      }
      w.Text(b64);
      free(b64);
      w.Raw(")");
      break;
   }
   default:
      NOT_REACHED();
   }
   return w.ok ? KEYLOCATOR_SUCCESS : KEYLOCATOR_ERROR_NOMEM;
}


/*
 * Reading.
 */

bool
EqualNoCase(std::string_view a, const char *b)
{
   size_t n = strlen(b);
   return a.size() == n && strncasecmp(a.data(), b, n) == 0;
}

struct Reader {
   std::string_view text;
   size_t pos = 0;

   bool AtEnd() const { return pos >= text.size(); }
   char Peek() const { return AtEnd() ? '\0' : text[pos]; }
};

/*
 * One field up to sep (or the end; sep '\0' takes the rest). *absent tells the absent
 * marker; anything else decodes into out (the empty marker to the empty text).
 */
KeyLocatorError
ReadField(Reader &r, char sep, bool absentAllowed, Secret &out, bool *absent = NULL)
{
   size_t end = sep == '\0' ? std::string_view::npos : r.text.find(sep, r.pos);
   if (end == std::string_view::npos) {
      end = r.text.size();
   }
   if (r.AtEnd() || end == r.pos) {
      return KEYLOCATOR_ERROR_BAD_FORMAT;
   }
   std::string_view raw = r.text.substr(r.pos, end - r.pos);
   out.Wipe();
   out.s.reserve(raw.size());
   for (size_t i = 0; i < raw.size(); i++) {
      if (raw[i] == '%') {
         int hi = i + 1 < raw.size() ? Escape_HexDigitValue((unsigned char)raw[i + 1]) : -1;
         int lo = i + 2 < raw.size() ? Escape_HexDigitValue((unsigned char)raw[i + 2]) : -1;
         if (hi < 0 || lo < 0) {
            return KEYLOCATOR_ERROR_BAD_FORMAT;
         }
         out.s += (char)(hi << 4 | lo);
         i += 2;
      } else {
         out.s += raw[i];
      }
   }
   bool isAbsent = EqualNoCase(out.s, kAbsent);
   if (isAbsent) {
      if (!absentAllowed) {
         return KEYLOCATOR_ERROR_BAD_FORMAT;
      }
      out.Wipe();
   } else if (EqualNoCase(out.s, kEmpty)) {
      out.Wipe();
   }
   if (absent != NULL) {
      *absent = isAbsent;
   }
   r.pos = end;
   if (sep != '\0' && r.Peek() == sep) {
      r.pos++;
   }
   return KEYLOCATOR_SUCCESS;
}

/* A malloc copy of the field; absent stays NULL. */
KeyLocatorError
CopyText(const Secret &f, bool absent, char **out)
{
   *out = NULL;
   if (absent) {
      return KEYLOCATOR_SUCCESS;
   }
   if (memchr(f.s.data(), '\0', f.s.size()) != NULL) {
      return KEYLOCATOR_ERROR_BAD_FORMAT;   /* texts are C strings */
   }
   *out = KeyLocatorStrdup(f.s.c_str());
   return *out == NULL ? KEYLOCATOR_ERROR_NOMEM : KEYLOCATOR_SUCCESS;
}

KeyLocatorError ReadLocator(Reader &r, bool nested, int depth, KeyLocator **out);

KeyLocatorError
ReadIndirect(Reader &r, KeyLocatorType type, char lastSep, KeyLocator **out)
{
   Secret f;
   bool absent;
   KeyLocatorError err = ReadField(r, '/', false, f);
   if (err != KEYLOCATOR_SUCCESS) {
      return err;
   }
   KeyLocatorIndirect *ind = static_cast<KeyLocatorIndirect *>(calloc(1, sizeof *ind));
   KeyLocator *l = KeyLocatorAlloc(type);
   if (ind == NULL || l == NULL) {
      free(ind);
      free(l);
      return KEYLOCATOR_ERROR_NOMEM;
   }
   ind->type = type;
   l->u.indirect = ind;
   err = CopyText(f, false, &ind->uniqueId);
   if (err == KEYLOCATOR_SUCCESS) {
      switch (type) {
      case KEYLOCATOR_TYPE_PHRASE:
         err = ReadField(r, lastSep, false, f);
         if (err == KEYLOCATOR_SUCCESS) {
            ind->phraseData = KeyLocatorMemdup(f.s.data(), f.s.size());
            ind->phraseDataLength = f.s.size();
            err = ind->phraseData == NULL ? KEYLOCATOR_ERROR_NOMEM : KEYLOCATOR_SUCCESS;
         }
         break;
      case KEYLOCATOR_TYPE_LDAP: {
         if ((err = ReadField(r, '/', true, f, &absent)) != 0 ||
             (err = CopyText(f, absent, &ind->ldapFirst)) != 0 ||
             (err = ReadField(r, '/', true, f, &absent)) != 0 ||
             (err = CopyText(f, absent, &ind->ldapServer)) != 0 ||
             (err = ReadField(r, '/', false, f)) != 0) {
            break;
         }
         char *end;
         errno = 0;
         long port = strtol(f.s.c_str(), &end, 10);
         if (f.s.empty() || *end != '\0' || errno != 0 || port < INT32_MIN ||
             port > INT32_MAX) {
            err = KEYLOCATOR_ERROR_BAD_FORMAT;
            break;
         }
         ind->ldapPort = (int32)port;
         if ((err = ReadField(r, '/', false, f)) != 0) {
            break;
         }
         if (EqualNoCase(f.s, "TRUE")) {
            ind->ldapSecure = TRUE;
         } else if (EqualNoCase(f.s, "FALSE")) {
            ind->ldapSecure = FALSE;
         } else {
            err = KEYLOCATOR_ERROR_BAD_FORMAT;
            break;
         }
         if ((err = ReadField(r, lastSep, false, f)) == 0) {
            err = CopyText(f, false, &ind->ldapLast);
         }
         break;
      }
      case KEYLOCATOR_TYPE_SCRIPT:
         if ((err = ReadField(r, '/', false, f)) != 0 ||
             (err = CopyText(f, false, &ind->scriptCommand)) != 0) {
            break;
         }
         /* A script without a data block writes it as absent, so that reads back too. */
         err = ReadField(r, lastSep, true, f, &absent);
         if (err == KEYLOCATOR_SUCCESS && !absent) {
            /* The block as written; one that did not end in its NUL gets one. */
            bool hasNul = !f.s.empty() && f.s.back() == '\0';
            if (!hasNul) {
               f.s.push_back('\0');
            }
            ind->scriptData = KeyLocatorMemdup(f.s.data(), f.s.size());
            ind->scriptDataSize = f.s.size();
            err = ind->scriptData == NULL ? KEYLOCATOR_ERROR_NOMEM : KEYLOCATOR_SUCCESS;
         }
         break;
      case KEYLOCATOR_TYPE_ROLE:
         err = ReadField(r, lastSep, false, f);
         if (err == KEYLOCATOR_SUCCESS) {
            err = KEYLOCATOR_ERROR_BAD_FORMAT;
            for (int32 role = 0; KeyLocatorRoleWord(role) != NULL; role++) {
               if (EqualNoCase(f.s, KeyLocatorRoleWord(role))) {
                  ind->role = role;
                  err = KEYLOCATOR_SUCCESS;
                  break;
               }
            }
         }
         break;
      default:
         NOT_REACHED();
      }
   }
   if (err != KEYLOCATOR_SUCCESS) {
      KeyLocator_Destroy(l);
      return err;
   }
   *out = l;
   return KEYLOCATOR_SUCCESS;
}

/* The bracketed content of a list or pair, and the reader moved past it. */
KeyLocatorError
ReadContent(Reader &r, char lastSep, Secret &content)
{
   if (r.Peek() != '(') {
      return KEYLOCATOR_ERROR_BAD_FORMAT;
   }
   size_t depth = 0, i = r.pos;
   for (; i < r.text.size(); i++) {
      if (r.text[i] == '(') {
         depth++;
      } else if (r.text[i] == ')' && --depth == 0) {
         break;
      }
   }
   if (i >= r.text.size()) {
      return KEYLOCATOR_ERROR_BAD_FORMAT;
   }
   if (i + 1 < r.text.size() && r.text[i + 1] != lastSep) {
      return KEYLOCATOR_ERROR_BAD_FORMAT;
   }
   content.Wipe();
   content.s.assign(r.text.substr(r.pos + 1, i - r.pos - 1));
   if (EqualNoCase(content.s, kAbsent)) {
      return KEYLOCATOR_ERROR_BAD_FORMAT;
   }
   if (EqualNoCase(content.s, kEmpty)) {
      content.Wipe();
   }
   r.pos = i + 1;
   if (r.Peek() == lastSep) {
      r.pos++;
   }
   return KEYLOCATOR_SUCCESS;
}

KeyLocatorError
ReadCompound(Reader &r, KeyLocatorType type, char lastSep, int depth, KeyLocator **out)
{
   Secret content;
   KeyLocatorError err = ReadContent(r, lastSep, content);
   if (err != KEYLOCATOR_SUCCESS) {
      return err;
   }
   if (depth >= kMaxDepth) {
      return KEYLOCATOR_ERROR_BAD_FORMAT;
   }
   Reader sub{ content.s, 0 };
   KeyLocator *l = KeyLocatorAlloc(type);
   if (l == NULL) {
      return KEYLOCATOR_ERROR_NOMEM;
   }
   if (type == KEYLOCATOR_TYPE_LIST) {
      while (err == KEYLOCATOR_SUCCESS && !sub.AtEnd()) {
         KeyLocator *item;
         err = ReadLocator(sub, true, depth + 1, &item);
         if (err == KEYLOCATOR_SUCCESS) {
            KeyLocator_AppendToList(l, item);
         }
      }
   } else {
      KeyLocatorPair *pair = KeyLocatorAllocPair();
      l->u.pair = pair;
      Secret f;
      if (pair == NULL) {
         err = KEYLOCATOR_ERROR_NOMEM;
      } else if ((err = ReadLocator(sub, true, depth + 1, &pair->locator)) == 0 &&
                 (err = ReadField(sub, ',', false, f)) == 0) {
         if (CryptoKeyedHash_FromString(f.s.c_str(), &pair->keyedHash) != 0 ||
             memchr(f.s.data(), '\0', f.s.size()) != NULL) {
            pair->keyedHash = NULL;
            err = KEYLOCATOR_ERROR_CRYPTO;
         } else if ((err = ReadField(sub, '\0', false, f)) == 0) {
            uint8 *data;
            size_t dataLength;
            if (!Base64_EasyDecode(f.s.c_str(), &data, &dataLength)) {
               err = KEYLOCATOR_ERROR_NOMEM;
            } else {
               pair->data = data;
               pair->dataLength = dataLength;
            }
         }
      }
   }
   if (err != KEYLOCATOR_SUCCESS) {
      KeyLocator_Destroy(l);
      return err;
   }
   *out = l;
   return KEYLOCATOR_SUCCESS;
}

KeyLocatorError
ReadLocator(Reader &r, bool nested, int depth, KeyLocator **out)
{
   char lastSep = nested ? ',' : '/';
   Secret f;

   *out = NULL;
   KeyLocatorError err = ReadField(r, '/', false, f);
   if (err != KEYLOCATOR_SUCCESS) {
      return err;
   }
   KeyLocatorType type = KEYLOCATOR_TYPE_INVALID;
   for (int t = KEYLOCATOR_TYPE_NULL; t <= KEYLOCATOR_TYPE_PAIR; t++) {
      if (EqualNoCase(f.s, KeyLocatorTypeWord((KeyLocatorType)t))) {
         type = (KeyLocatorType)t;
      }
   }
   switch (type) {
   case KEYLOCATOR_TYPE_INVALID:
      return KEYLOCATOR_ERROR_BAD_FORMAT;
   case KEYLOCATOR_TYPE_NULL:
      err = ReadField(r, lastSep, false, f);
      if (err == KEYLOCATOR_SUCCESS && !f.s.empty()) {
         err = KEYLOCATOR_ERROR_BAD_FORMAT;
      }
      return err == KEYLOCATOR_SUCCESS ? KeyLocator_AllocNull(out) : err;
   case KEYLOCATOR_TYPE_RAWKEY: {
      err = ReadField(r, lastSep, false, f);
      if (err != KEYLOCATOR_SUCCESS) {
         return err;
      }
      char *password = KeyLocatorExportPassword();
      CryptoKey *key;
      CryptoError cerr = CryptoKey_Import(f.s.data(), f.s.size(), password, &key);
      Crypto_FreeString(password);
      if (cerr != CRYPTO_ERROR_SUCCESS) {
         return KEYLOCATOR_ERROR_CRYPTO;
      }
      err = KeyLocator_CreateRawKey(key, out);
      CryptoKey_Free(key);
      return err;
   }
   case KEYLOCATOR_TYPE_PHRASE:
   case KEYLOCATOR_TYPE_LDAP:
   case KEYLOCATOR_TYPE_SCRIPT:
   case KEYLOCATOR_TYPE_ROLE:
      return ReadIndirect(r, type, lastSep, out);
   case KEYLOCATOR_TYPE_LIST:
   case KEYLOCATOR_TYPE_PAIR:
      return ReadCompound(r, type, lastSep, depth, out);
   default:
      NOT_REACHED();
   }
}

} // namespace

extern "C" {

KeyLocatorError
KeyLocator_Export(const KeyLocator *locator, char **text)
{
   Writer w;

   *text = NULL;
   w.Raw(kScheme);
   w.Raw("/");
   KeyLocatorError err = WriteLocator(w, locator);
   if (err != KEYLOCATOR_SUCCESS) {
      return err;
   }
   *text = w.Take();
   return *text == NULL ? KEYLOCATOR_ERROR_NOMEM : KEYLOCATOR_SUCCESS;
}

KeyLocatorError
KeyLocator_Import(const char *text, KeyLocator **out)
{
   Reader r{ text, 0 };
   Secret f;

   *out = NULL;
   KeyLocatorError err = ReadField(r, '/', false, f);
   if (err != KEYLOCATOR_SUCCESS) {
      return err;
   }
   if (!EqualNoCase(f.s, kScheme)) {
      return KEYLOCATOR_ERROR_BAD_FORMAT;
   }
   return ReadLocator(r, false, 0, out);
}

} // extern "C"
