/*
 * Internals of the message module: the catalog that maps message ids to translations.
 */
#ifndef MSG_INT_H
#define MSG_INT_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MsgCatalog MsgCatalog;

/*
 * Loads a catalog file (a dictionary file, UTF-8 unless it names another encoding). A
 * file that a dictionary load refuses (syntax error, duplicate id, undecodable text)
 * gives NULL with the reasons appended as messages. into: merge into that catalog
 * (the file's entries win) and answer it, or NULL with the catalog unchanged.
 */
MsgCatalog *MsgCatalogLoad(const char *path, MsgCatalog *into);
/* The translation of id (names compare without case), or NULL. Owned by the catalog. */
const char *MsgCatalogLookup(const MsgCatalog *cat, const char *id);
void MsgCatalogFree(MsgCatalog *cat);

#ifdef __cplusplus
}
#endif

#endif /* MSG_INT_H */
