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
 * Loads a catalog file (dictionary-file lines, UTF-8 unless a ".encoding" line names
 * another encoding). A line that is neither a pair, a comment nor blank, a duplicate
 * id, or text that cannot be decoded fails the load (the reason is appended as a
 * message); NULL then. into: merge into that catalog instead (entries there are kept
 * unless the file redefines them); the answer is then into itself, or NULL on failure.
 */
MsgCatalog *MsgCatalogLoad(const char *path, MsgCatalog *into);
/* The translation of id (names compare without case), or NULL. Owned by the catalog. */
const char *MsgCatalogLookup(const MsgCatalog *cat, const char *id);
void MsgCatalogFree(MsgCatalog *cat);

#ifdef __cplusplus
}
#endif

#endif /* MSG_INT_H */
