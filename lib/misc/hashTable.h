/*
 * HashTable: the library's map from keys to opaque values. A fixed power-of-two number of
 * buckets (never resized) with singly linked chains. Keys are NUL-terminated strings
 * (case-sensitive or not) or plain pointers. Atomic tables allow concurrent inserts and
 * look-ups without locks; deleting, clearing and freeing need the table to themselves.
 *
 * The table keeps the caller's key pointers unless it copies keys (HASH_FLAG_COPYKEY);
 * values are the caller's, handed to the table's free function (if any) when dropped.
 * HashTable_ToArray returns a heap array the caller frees.
 */
#ifndef HASH_TABLE_H
#define HASH_TABLE_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct HashTable HashTable;
typedef void (*HashTableFreeEntryFn)(void *clientData);
typedef int (*HashTableForEachCallback)(const char *key, void *value, void *clientData);

#define HASH_STRING_KEY    0   /* strcmp */
#define HASH_ISTRING_KEY   1   /* strcasecmp */
#define HASH_INT_KEY       2   /* pointer identity */
#define HASH_TYPE_MASK     7
#define HASH_FLAG_ATOMIC   0x08
#define HASH_FLAG_COPYKEY  0x10

HashTable *HashTable_Alloc(uint32 numEntries, int keyType, HashTableFreeEntryFn fn);
HashTable *HashTable_AllocOnce(HashTable *volatile *var, uint32 numEntries, int keyType,
                               HashTableFreeEntryFn fn);
void HashTable_Free(HashTable *ht);
void HashTable_Clear(HashTable *ht);

Bool HashTable_Insert(HashTable *ht, const void *key, void *clientData);
void *HashTable_LookupOrInsert(HashTable *ht, const void *key, void *clientData);
Bool HashTable_ReplaceOrInsert(HashTable *ht, const void *key, void *clientData);
Bool HashTable_ReplaceIfEqual(HashTable *ht, const void *key, void *oldClientData,
                              void *newClientData);
Bool HashTable_Lookup(HashTable *ht, const void *key, void **clientData);
Bool HashTable_Delete(HashTable *ht, const void *key);

int HashTable_ForEach(HashTable *ht, HashTableForEachCallback cb, void *clientData);
void HashTable_ToArray(HashTable *ht, void ***clientDatas, size_t *size);
size_t HashTable_GetNumElements(const HashTable *ht);

/* The bucket a string key falls in (exposed so that callers can size their tables). */
uint32 HashTable_HashString(const char *s, int keyType, uint32 numBits);

#ifdef __cplusplus
}
#endif

#endif /* HASH_TABLE_H */
