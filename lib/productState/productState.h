/*
 * Product state: the identity of the product that the running program belongs to (a
 * product bit, name, version, build number and capability mask), with the compiled
 * values as defaults, derived display strings and a compact serialised form for passing
 * the identity between processes.
 *
 * Getters return strings owned by this module (valid until the next ProductState_Set or
 * ProductState_Reset); ProductState_Serialize and ProductState_GetRegistryPathForProduct
 * return new strings that the caller frees. Set the state at start, before other threads
 * exist.
 */
#ifndef PRODUCT_STATE_H
#define PRODUCT_STATE_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32 Product;
typedef uint64 ProductCaps;

#define PRODUCT_GENERIC 0x1
#define PRODUCT_LUMET   0x8

/* Serialisation mask bits. */
#define PRODUCTSTATE_FLAG_PRODUCT      0x1
#define PRODUCTSTATE_FLAG_NAME         0x2
#define PRODUCTSTATE_FLAG_VERSION      0x4
#define PRODUCTSTATE_FLAG_BUILDNUMBER  0x8
#define PRODUCTSTATE_FLAG_CAPABILITIES 0x10

#define PRODUCT_NAME_DEFAULT "Zorvik Dovrane"

void ProductState_Set(Product product, const char *name, const char *version,
                      unsigned int buildNumber, ProductCaps capabilities);
void ProductState_Reset(void);
Product ProductState_GetProduct(void);
Bool ProductState_IsProduct(Product mask);
const char *ProductState_GetName(void);
const char *ProductState_GetVersion(void);
unsigned int ProductState_GetBuildNumber(void);
ProductCaps ProductState_GetCapabilities(void);
const char *ProductState_GetBuildNumberString(void);
const char *ProductState_GetFullVersion(void);
char *ProductState_GetRegistryPathForProduct(const char *productName);
const char *ProductState_GetRegistryPath(void);
void ProductState_GetVersionNumber(unsigned int *major, unsigned int *minor,
                                   unsigned int *patch);
char *ProductState_Serialize(uint32 mask);
uint32 ProductState_Deserialize(const char *state);

#ifdef __cplusplus
}
#endif

#endif /* PRODUCT_STATE_H */
