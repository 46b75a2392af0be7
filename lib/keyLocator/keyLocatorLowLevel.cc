/*
 * Key locator records: creating, inspecting, list editing, copying and destroying.
 * Phrase parameters and other secrets are wiped before their memory is released.
 */
#define ZV_SOURCE_FILE "lib/keyLocator/keyLocatorLowLevel"

#include <stdlib.h>
#include <string.h>

#include "base64.h"
#include "cryptoDict.h"
#include "cryptoPass2Key.h"
#include "cryptoRandom.h"
#include "cryptoSecret.h"
#include "keyLocatorInt.h"
#include "safeAlloc.h"
#include "vm_assert.h"

namespace {

const char *const typeWords[] = {
   NULL, "null", "rawkey", "phrase", "ldap", "script", "role", "list", "pair",
};

const char *const roleWords[] = { "obfuscation", "adminIdent", "adminRecovery", "server" };

} // namespace

extern "C" {

char *
KeyLocatorStrdup(const char *s)
{
   return s == NULL ? NULL : strdup(s);
}

uint8 *
KeyLocatorMemdup(const void *data, size_t length)
{
   uint8 *p = static_cast<uint8 *>(malloc(length + 1));
   if (p != NULL) {
      if (length > 0) {
         memcpy(p, data, length);
      }
      p[length] = 0;
   }
   return p;
}

const char *
KeyLocatorTypeWord(KeyLocatorType type)
{
   return KeyLocator_IsValidType(type) ? typeWords[type] : NULL;
}

const char *
KeyLocatorRoleWord(int32 role)
{
   return role >= 0 && role < (int32)ARRAYSIZE(roleWords) ? roleWords[role] : NULL;
}

KeyLocator *
KeyLocatorAlloc(KeyLocatorType type)
{
   KeyLocator *l = static_cast<KeyLocator *>(calloc(1, sizeof *l));
   if (l != NULL) {
      LinkList_Init(&l->links);
      l->type = type;
      if (type == KEYLOCATOR_TYPE_LIST) {
         LinkList_Init(&l->u.list);
      }
   }
   return l;
}

void
KeyLocatorFreeIndirect(KeyLocatorIndirect *ind)
{
   if (ind == NULL) {
      return;
   }
   switch (ind->type) {
   case KEYLOCATOR_TYPE_PHRASE:
   case KEYLOCATOR_TYPE_LDAP:
   case KEYLOCATOR_TYPE_SCRIPT:
   case KEYLOCATOR_TYPE_ROLE:
      break;
   default:
      NOT_REACHED();
   }
   free(ind->uniqueId);
   Crypto_Free(ind->phraseData, ind->phraseDataLength);
   free(ind->ldapFirst);
   free(ind->ldapServer);
   free(ind->ldapLast);
   free(ind->scriptCommand);
   Crypto_Free(ind->scriptData, ind->scriptDataSize);
   free(ind);
}

KeyLocatorError
KeyLocatorAllocIndirect(KeyLocatorType type, KeyLocatorIndirect **out)
{
   uint8 id[8];
   KeyLocatorIndirect *ind = static_cast<KeyLocatorIndirect *>(calloc(1, sizeof *ind));

   *out = NULL;
   if (ind == NULL) {
      return KEYLOCATOR_ERROR_NOMEM;
   }
   ind->type = type;
   if (Crypto_RandomBytes(id, sizeof id) != CRYPTO_ERROR_SUCCESS) {
      free(ind);
      return KEYLOCATOR_ERROR_CRYPTO;
   }
   if (!Base64_EasyEncode(id, sizeof id, &ind->uniqueId)) {
      free(ind);
      return KEYLOCATOR_ERROR_CRYPTO;
   }
   *out = ind;
   return KEYLOCATOR_SUCCESS;
}

KeyLocatorPair *
KeyLocatorAllocPair(void)
{
   return static_cast<KeyLocatorPair *>(calloc(1, sizeof(KeyLocatorPair)));
}

void
KeyLocatorFreePair(KeyLocatorPair *pair)
{
   if (pair != NULL) {
      KeyLocator_Destroy(pair->locator);
      Crypto_Free(pair->data, pair->dataLength);
      free(pair);
   }
}

KeyLocatorError
KeyLocator_AllocNull(KeyLocator **out)
{
   *out = KeyLocatorAlloc(KEYLOCATOR_TYPE_NULL);
   return *out == NULL ? KEYLOCATOR_ERROR_NOMEM : KEYLOCATOR_SUCCESS;
}

KeyLocatorError
KeyLocator_CreateRawKey(CryptoKey *key, KeyLocator **out)
{
   *out = NULL;
   KeyLocator *l = KeyLocatorAlloc(KEYLOCATOR_TYPE_RAWKEY);
   if (l == NULL) {
      return KEYLOCATOR_ERROR_NOMEM;
   }
   l->u.key = CryptoKey_Clone(key);
   if (l->u.key == NULL) {
      free(l);
      return KEYLOCATOR_ERROR_NOMEM;
   }
   *out = l;
   return KEYLOCATOR_SUCCESS;
}

/* A new indirect locator; the caller fills in the type's fields. */
static KeyLocatorError
NewIndirect(KeyLocatorType type, KeyLocator **out)
{
   *out = KeyLocatorAlloc(type);
   if (*out == NULL) {
      return KEYLOCATOR_ERROR_NOMEM;
   }
   KeyLocatorError err = KeyLocatorAllocIndirect(type, &(*out)->u.indirect);
   if (err != KEYLOCATOR_SUCCESS) {
      free(*out);
      *out = NULL;
   }
   return err;
}

KeyLocatorError
KeyLocator_CreatePhrase(KeyLocator **out)
{
   const CryptoCipher *cipher;
   const CryptoPass2Key *pass2key;
   uint8 salt[16];
   CryptoDict *dict = NULL;
   char *text = NULL;
   size_t textLength = 0;

   *out = NULL;
   if (CryptoCipher_FromString("AES-128", &cipher) != CRYPTO_ERROR_SUCCESS ||
       CryptoPass2Key_FromString("PBKDF2-HMAC-SHA-1", &pass2key) != CRYPTO_ERROR_SUCCESS ||
       Crypto_RandomBytes(salt, sizeof salt) != CRYPTO_ERROR_SUCCESS ||
       CryptoDict_Create(&dict) != CRYPTO_ERROR_SUCCESS) {
      Util_Zero(salt, sizeof salt);
      return KEYLOCATOR_ERROR_CRYPTO;
   }
   CryptoDict_Set(dict, "pass2key", CryptoPass2Key_ToString(pass2key));
   CryptoDict_Set(dict, "cipher", CryptoCipher_ToString(cipher));
   CryptoDict_SetUint(dict, "rounds", 1000);
   CryptoDict_SetBase64(dict, "salt", salt, sizeof salt);
   Util_Zero(salt, sizeof salt);
   CryptoError cerr = CryptoDict_HadFailure(dict)
                         ? CRYPTO_ERROR_NOMEM
                         : CryptoDict_Export(dict, FALSE, &text, &textLength);
   CryptoDict_Free(dict);
   if (cerr != CRYPTO_ERROR_SUCCESS) {
      return KEYLOCATOR_ERROR_CRYPTO;
   }
   KeyLocator *l;
   KeyLocatorError err = NewIndirect(KEYLOCATOR_TYPE_PHRASE, &l);
   if (err != KEYLOCATOR_SUCCESS) {
      Crypto_Free(text, textLength);
      return err;
   }
   l->u.indirect->phraseData = reinterpret_cast<uint8 *>(text);
   l->u.indirect->phraseDataLength = textLength;
   *out = l;
   return KEYLOCATOR_SUCCESS;
}

KeyLocatorError
KeyLocator_CreateLdap(const char *first, const char *server, int32 port, Bool secure,
                      const char *last, KeyLocator **out)
{
   *out = NULL;
   if (last == NULL) {
      return KEYLOCATOR_ERROR_BAD_FORMAT;
   }
   KeyLocator *l;
   KeyLocatorError err = NewIndirect(KEYLOCATOR_TYPE_LDAP, &l);
   if (err != KEYLOCATOR_SUCCESS) {
      return err;
   }
   KeyLocatorIndirect *ind = l->u.indirect;
   ind->ldapFirst = KeyLocatorStrdup(first);
   ind->ldapServer = KeyLocatorStrdup(server);
   ind->ldapPort = port;
   ind->ldapSecure = secure ? TRUE : FALSE;
   ind->ldapLast = KeyLocatorStrdup(last);
   if ((first != NULL && ind->ldapFirst == NULL) || (server != NULL && ind->ldapServer == NULL) ||
       ind->ldapLast == NULL) {
      KeyLocator_Destroy(l);
      return KEYLOCATOR_ERROR_NOMEM;
   }
   *out = l;
   return KEYLOCATOR_SUCCESS;
}

KeyLocatorError
KeyLocator_CreateScript(const char *command, const uint8 *data, size_t size, KeyLocator **out)
{
   *out = NULL;
   if (command == NULL) {
      return KEYLOCATOR_ERROR_BAD_FORMAT;
   }
   KeyLocator *l;
   KeyLocatorError err = NewIndirect(KEYLOCATOR_TYPE_SCRIPT, &l);
   if (err != KEYLOCATOR_SUCCESS) {
      return err;
   }
   KeyLocatorIndirect *ind = l->u.indirect;
   ind->scriptCommand = KeyLocatorStrdup(command);
   if (data != NULL) {
      ind->scriptData = KeyLocatorMemdup(data, size);
      ind->scriptDataSize = size;
   }
   if (ind->scriptCommand == NULL || (data != NULL && ind->scriptData == NULL)) {
      KeyLocator_Destroy(l);
      return KEYLOCATOR_ERROR_NOMEM;
   }
   *out = l;
   return KEYLOCATOR_SUCCESS;
}

KeyLocatorError
KeyLocator_CreateRole(int32 role, KeyLocator **out)
{
   KeyLocatorError err = NewIndirect(KEYLOCATOR_TYPE_ROLE, out);
   if (err == KEYLOCATOR_SUCCESS) {
      (*out)->u.indirect->role = role;
   }
   return err;
}

KeyLocatorError
KeyLocator_AllocList(KeyLocator **out)
{
   *out = KeyLocatorAlloc(KEYLOCATOR_TYPE_LIST);
   return *out == NULL ? KEYLOCATOR_ERROR_NOMEM : KEYLOCATOR_SUCCESS;
}

KeyLocatorError
KeyLocator_CreatePair(const KeyLocator *inner, const CryptoKey *key, const uint8 *data,
                      size_t length, KeyLocator **out)
{
   *out = NULL;
   KeyLocator *l = KeyLocatorAlloc(KEYLOCATOR_TYPE_PAIR);
   KeyLocatorPair *pair = KeyLocatorAllocPair();
   if (l == NULL || pair == NULL) {
      free(l);
      free(pair);
      return KEYLOCATOR_ERROR_NOMEM;
   }
   l->u.pair = pair;
   KeyLocatorError err = KeyLocator_Clone(inner, &pair->locator);
   if (err != KEYLOCATOR_SUCCESS) {
      KeyLocator_Destroy(l);
      return err;
   }
   if (CryptoKeyedHash_FromString("HMAC-SHA-1", &pair->keyedHash) != CRYPTO_ERROR_SUCCESS ||
       CryptoKey_EncryptWithMAC(key, pair->keyedHash, data, length, &pair->data,
                                &pair->dataLength) != CRYPTO_ERROR_SUCCESS) {
      pair->data = NULL;
      pair->dataLength = 0;
      KeyLocator_Destroy(l);
      return KEYLOCATOR_ERROR_CRYPTO;
   }
   *out = l;
   return KEYLOCATOR_SUCCESS;
}

KeyLocatorType
KeyLocator_GetType(const KeyLocator *locator)
{
   return locator->type;
}

KeyLocatorClass
KeyLocator_GetClass(const KeyLocator *locator)
{
   switch (locator->type) {
   case KEYLOCATOR_TYPE_NULL:
   case KEYLOCATOR_TYPE_RAWKEY:
      return KEYLOCATOR_CLASS_BASIC;
   case KEYLOCATOR_TYPE_PHRASE:
   case KEYLOCATOR_TYPE_LDAP:
   case KEYLOCATOR_TYPE_SCRIPT:
   case KEYLOCATOR_TYPE_ROLE:
      return KEYLOCATOR_CLASS_INDIRECT;
   case KEYLOCATOR_TYPE_LIST:
   case KEYLOCATOR_TYPE_PAIR:
      return KEYLOCATOR_CLASS_COMPOUND;
   default:
      NOT_REACHED();
   }
}

Bool
KeyLocator_IsValidType(int type)
{
   return type >= KEYLOCATOR_TYPE_NULL && type <= KEYLOCATOR_TYPE_PAIR;
}

Bool
KeyLocator_HasUniqueId(const KeyLocator *locator)
{
   return KeyLocator_GetClass(locator) == KEYLOCATOR_CLASS_INDIRECT;
}

KeyLocatorIndirect *
KeyLocator_GetIndirect(const KeyLocator *locator)
{
   return KeyLocator_HasUniqueId(locator) ? locator->u.indirect : NULL;
}

KeyLocatorPair *
KeyLocator_GetPair(const KeyLocator *locator)
{
   return locator->type == KEYLOCATOR_TYPE_PAIR ? locator->u.pair : NULL;
}

KeyLocatorError
KeyLocator_GetRawKey(const KeyLocator *locator, CryptoKey **key)
{
   *key = NULL;
   if (locator->type != KEYLOCATOR_TYPE_RAWKEY) {
      return KEYLOCATOR_ERROR_WRONG_TYPE;
   }
   *key = CryptoKey_Clone(locator->u.key);
   return *key == NULL ? KEYLOCATOR_ERROR_NOMEM : KEYLOCATOR_SUCCESS;
}

static KeyLocator *
ItemOf(const KeyLocator *list, const LinkListLink *link)
{
   return link == &list->u.list ? NULL : LINKLIST_CONTAINER(link, KeyLocator, links);
}

Bool
KeyLocator_IsEmptyList(const KeyLocator *list)
{
   return list->type == KEYLOCATOR_TYPE_LIST && list->u.list.next == &list->u.list;
}

KeyLocator *
KeyLocator_GetFirstListItem(const KeyLocator *list)
{
   return list->type == KEYLOCATOR_TYPE_LIST ? ItemOf(list, list->u.list.next) : NULL;
}

KeyLocator *
KeyLocator_GetNextListItem(const KeyLocator *list, const KeyLocator *item)
{
   return list->type == KEYLOCATOR_TYPE_LIST && item != NULL ? ItemOf(list, item->links.next)
                                                             : NULL;
}

KeyLocator *
KeyLocator_GetLastListItem(const KeyLocator *list)
{
   return list->type == KEYLOCATOR_TYPE_LIST ? ItemOf(list, list->u.list.prev) : NULL;
}

KeyLocator *
KeyLocator_GetPrevListItem(const KeyLocator *list, const KeyLocator *item)
{
   return list->type == KEYLOCATOR_TYPE_LIST && item != NULL ? ItemOf(list, item->links.prev)
                                                             : NULL;
}

Bool
KeyLocator_AppendToList(KeyLocator *list, KeyLocator *item)
{
   if (list->type != KEYLOCATOR_TYPE_LIST) {
      return FALSE;
   }
   LinkList_LinkLast(&list->u.list, &item->links);
   return TRUE;
}

Bool
KeyLocator_PrependToList(KeyLocator *list, KeyLocator *item)
{
   if (list->type != KEYLOCATOR_TYPE_LIST) {
      return FALSE;
   }
   LinkList_LinkFirst(&list->u.list, &item->links);
   return TRUE;
}

Bool
KeyLocator_InsertBeforeInList(KeyLocator *list, KeyLocator *item, KeyLocator *newItem)
{
   if (list->type != KEYLOCATOR_TYPE_LIST) {
      return FALSE;
   }
   /* Linking as the last of the ring headed by item puts it just before item. */
   LinkList_LinkLast(&item->links, &newItem->links);
   return TRUE;
}

Bool
KeyLocator_InsertAfterInList(KeyLocator *list, KeyLocator *item, KeyLocator *newItem)
{
   if (list->type != KEYLOCATOR_TYPE_LIST) {
      return FALSE;
   }
   LinkList_LinkFirst(&item->links, &newItem->links);
   return TRUE;
}

Bool
KeyLocator_RemoveFromList(KeyLocator *list, KeyLocator *item)
{
   if (list->type != KEYLOCATOR_TYPE_LIST) {
      return FALSE;
   }
   LinkList_Unlink(&item->links);
   LinkList_Init(&item->links);
   return TRUE;
}

static KeyLocatorError
CloneIndirect(const KeyLocatorIndirect *src, KeyLocatorIndirect **out)
{
   KeyLocatorIndirect *d = static_cast<KeyLocatorIndirect *>(calloc(1, sizeof *d));
   *out = NULL;
   if (d == NULL) {
      return KEYLOCATOR_ERROR_NOMEM;
   }
   d->type = src->type;
   d->uniqueId = KeyLocatorStrdup(src->uniqueId);
   bool ok = src->uniqueId == NULL || d->uniqueId != NULL;
   if (src->phraseData != NULL) {
      d->phraseData = KeyLocatorMemdup(src->phraseData, src->phraseDataLength);
      d->phraseDataLength = src->phraseDataLength;
      ok = ok && d->phraseData != NULL;
   }
   d->ldapFirst = KeyLocatorStrdup(src->ldapFirst);
   d->ldapServer = KeyLocatorStrdup(src->ldapServer);
   d->ldapLast = KeyLocatorStrdup(src->ldapLast);
   d->ldapPort = src->ldapPort;
   d->ldapSecure = src->ldapSecure;
   d->scriptCommand = KeyLocatorStrdup(src->scriptCommand);
   if (src->scriptData != NULL) {
      d->scriptData = KeyLocatorMemdup(src->scriptData, src->scriptDataSize);
      d->scriptDataSize = src->scriptDataSize;
      ok = ok && d->scriptData != NULL;
   }
   d->role = src->role;
   ok = ok && (src->ldapFirst == NULL || d->ldapFirst != NULL) &&
        (src->ldapServer == NULL || d->ldapServer != NULL) &&
        (src->ldapLast == NULL || d->ldapLast != NULL) &&
        (src->scriptCommand == NULL || d->scriptCommand != NULL);
   if (!ok) {
      KeyLocatorFreeIndirect(d);
      return KEYLOCATOR_ERROR_NOMEM;
   }
   *out = d;
   return KEYLOCATOR_SUCCESS;
}

KeyLocatorError
KeyLocator_Clone(const KeyLocator *src, KeyLocator **out)
{
   KeyLocatorError err = KEYLOCATOR_SUCCESS;

   *out = NULL;
   if (!KeyLocator_IsValidType(src->type)) {
      NOT_REACHED();
   }
   KeyLocator *l = KeyLocatorAlloc(src->type);
   if (l == NULL) {
      return KEYLOCATOR_ERROR_NOMEM;
   }
   switch (src->type) {
   case KEYLOCATOR_TYPE_NULL:
      break;
   case KEYLOCATOR_TYPE_RAWKEY:
      l->u.key = CryptoKey_Clone(src->u.key);
      if (l->u.key == NULL) {
         free(l);
         return KEYLOCATOR_ERROR_NOMEM;
      }
      break;
   case KEYLOCATOR_TYPE_PHRASE:
   case KEYLOCATOR_TYPE_LDAP:
   case KEYLOCATOR_TYPE_SCRIPT:
   case KEYLOCATOR_TYPE_ROLE:
      err = CloneIndirect(src->u.indirect, &l->u.indirect);
      if (err != KEYLOCATOR_SUCCESS) {
         free(l);
         return err;
      }
      break;
   case KEYLOCATOR_TYPE_LIST:
      for (KeyLocator *i = KeyLocator_GetFirstListItem(src); i != NULL;
           i = KeyLocator_GetNextListItem(src, i)) {
         KeyLocator *c;
         err = KeyLocator_Clone(i, &c);
         if (err != KEYLOCATOR_SUCCESS) {
            KeyLocator_Destroy(l);
            return err;
         }
         KeyLocator_AppendToList(l, c);
      }
      break;
   case KEYLOCATOR_TYPE_PAIR: {
      const KeyLocatorPair *sp = src->u.pair;
      KeyLocatorPair *dp = KeyLocatorAllocPair();
      if (dp == NULL) {
         free(l);
         return KEYLOCATOR_ERROR_NOMEM;
      }
      l->u.pair = dp;
      dp->keyedHash = sp->keyedHash;
      if (sp->data != NULL) {
         dp->data = KeyLocatorMemdup(sp->data, sp->dataLength);
         dp->dataLength = sp->dataLength;
      }
      err = sp->data != NULL && dp->data == NULL ? KEYLOCATOR_ERROR_NOMEM
            : sp->locator != NULL ? KeyLocator_Clone(sp->locator, &dp->locator)
                                  : KEYLOCATOR_SUCCESS;
      if (err != KEYLOCATOR_SUCCESS) {
         KeyLocator_Destroy(l);
         return err;
      }
      break;
   }
   default:
      NOT_REACHED();
   }
   *out = l;
   return KEYLOCATOR_SUCCESS;
}

void
KeyLocator_Destroy(KeyLocator *locator)
{
   if (locator == NULL) {
      return;
   }
   switch (locator->type) {
   case KEYLOCATOR_TYPE_NULL:
      break;
   case KEYLOCATOR_TYPE_RAWKEY:
      CryptoKey_Free(locator->u.key);
      break;
   case KEYLOCATOR_TYPE_PHRASE:
   case KEYLOCATOR_TYPE_LDAP:
   case KEYLOCATOR_TYPE_SCRIPT:
   case KEYLOCATOR_TYPE_ROLE:
      KeyLocatorFreeIndirect(locator->u.indirect);
      break;
   case KEYLOCATOR_TYPE_LIST: {
      KeyLocator *i;
      while ((i = KeyLocator_GetFirstListItem(locator)) != NULL) {
         KeyLocator_RemoveFromList(locator, i);
         KeyLocator_Destroy(i);
      }
      break;
   }
   case KEYLOCATOR_TYPE_PAIR:
      KeyLocatorFreePair(locator->u.pair);
      break;
   default:
      NOT_IMPLEMENTED();
   }
   LinkList_Unlink(&locator->links);
   free(locator);
}

} // extern "C"
