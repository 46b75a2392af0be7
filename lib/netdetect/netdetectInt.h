/* Shared internals of the netdetect module. */
#ifndef NETDETECT_INT_H
#define NETDETECT_INT_H

#include "netdetect.h"

#ifdef __cplusplus
extern "C" {
#endif

void NetDetectOutOfMemory(const char *file, int line) __attribute__((noreturn));
#define ND_CHECK_ALLOC(p) do { if ((p) == NULL) NetDetectOutOfMemory(__FILE__, __LINE__); } while (0)
char *NetDetectStrdup(const char *s);
/* The private root's copy of a fixed path (caller frees). */
char *NetDetectRootPath(const char *fixedPath);
Bool NetDetectResolveName(const char *name, uint32 mask, NetDetectAddrVec *addrs,
                          NetDetectSubnetVec *subnets);

#ifdef __cplusplus
}
#endif

#endif
