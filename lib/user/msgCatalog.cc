/*
 * Message catalogs: dictionary files whose entry names are message ids and whose values
 * are the translated formats (UTF-8 unless the file says otherwise).
 */
#include "dictionary.h"
#include "msgInt.h"
#include "unicodeTypes.h"

struct MsgCatalog {
   Dictionary *dict;
};

extern "C" {

MsgCatalog *
MsgCatalogLoad(const char *path, MsgCatalog *into)
{
   if (path == nullptr) {
      return nullptr;
   }
   /* A file that fails half-way must not leave half of itself in the catalog. */
   Dictionary *dict = Dictionary_Create();
   if (!Dictionary_LoadWithEncoding(dict, path, DICT_LEVEL_FILE, STRING_ENCODING_UTF8)) {
      Dictionary_Free(dict);
      return nullptr;
   }
   if (into == nullptr) {
      MsgCatalog *cat = new MsgCatalog;
      cat->dict = dict;
      return cat;
   }
   Dictionary_Merge(into->dict, dict);
   Dictionary_Free(dict);
   return into;
}

const char *
MsgCatalogLookup(const MsgCatalog *cat, const char *id)
{
   if (cat == nullptr || id == nullptr) {
      return nullptr;
   }
   return Dictionary_GetAsString(cat->dict, id);
}

void
MsgCatalogFree(MsgCatalog *cat)
{
   if (cat != nullptr) {
      Dictionary_Free(cat->dict);
      delete cat;
   }
}

} // extern "C"
