/*
 * Internal helpers of the MKS interface that its tests reach.
 */
#ifndef MKS_INTERFACE_INT_H
#define MKS_INTERFACE_INT_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The hexadecimal index after the path's last '#'; -1 without '#' or digits after it. */
int32 MKSIFGetJobIndex(const char *path);

#ifdef __cplusplus
}
#endif

#endif /* MKS_INTERFACE_INT_H */
