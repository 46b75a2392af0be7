/*
 * The disk database: the name/value strings a link carries with its descriptor (adapter
 * type, versions, geometry, encoding and whatever callers store). Names are compared
 * byte for byte; the newest name comes first in every listing. Returned strings and
 * arrays are heap copies the caller frees; a DDB belongs to its descriptor.
 */
#ifndef DISKLIB_DDB_H
#define DISKLIB_DDB_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DDBEntry {
   char *name;
   char *value;
   struct DDBEntry *next;
} DDBEntry;

typedef struct DDB {
   DDBEntry *head;
} DDB;

DDB *DDB_Alloc(void);
void DDB_Free(DDB *ddb);
/*
 * Sets or adds an entry. A value holding CR, LF or a double quote is refused (FALSE,
 * nothing changed): the descriptor writes values unescaped, one per line, in quotes.
 */
Bool DDB_Set(DDB *ddb, const char *name, const char *fmt, ...) PRINTF_DECL(3, 4);
Bool DDB_ValueIsStorable(const char *value);
char *DDB_Get(const DDB *ddb, const char *name);
Bool DDB_GetInt(const DDB *ddb, const char *name, int32 *out);
char **DDB_GetAllKeys(const DDB *ddb);
void DDB_FreeKeys(char **keys);
void DDB_Dump(const DDB *ddb);

#ifdef __cplusplus
}
#endif

#endif /* DISKLIB_DDB_H */
