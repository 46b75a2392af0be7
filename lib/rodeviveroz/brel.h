/*
 * The automation API's host connection as the GUI's start-up makes it: a connect job
 * whose result property (3010) is the host handle, registered with the automation back
 * end (carvo::SetCarvoSDK). Handles are small positive integers; 0 is none. The caller
 * releases the job handle and disconnects the host handle.
 */
#ifndef RODEVIVEROZ_BREL_H
#define RODEVIVEROZ_BREL_H

#include "vmClient.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int BrelHandle;
typedef void (*BrelEventProc)(BrelHandle handle, int eventType, BrelHandle moreInfo,
                              void *clientData);

enum {
   BREL_PROPERTY_JOB_RESULT_HANDLE = 3010,
   BREL_PROPERTY_NONE = 0,
};

/* A job handle (never 0 on success); 0 when the arguments cannot make a host. */
BrelHandle BrelHost_ConnectEx(int apiVersion, int serviceProvider, const char *hostName,
                              int hostPort, const char *userName, const char *password,
                              int options, BrelHandle propertyList, IVmdbPoll *poll,
                              VmdbDb *db, int reserved, VMClientHS *hs,
                              BrelEventProc callbackProc, void *clientData);
/* Pairs of (property id, int *out) ended by BREL_PROPERTY_NONE; 0 or an error code. */
int Brel_GetProperties(BrelHandle handle, int firstProperty, ...);
void Brel_ReleaseHandleImpl(BrelHandle handle, const char *file, int line);
void BrelHost_Disconnect(BrelHandle host);

#ifdef __cplusplus
}

namespace carvo {
// The host handle the automation back end works against (0 clears it).
void SetCarvoSDK(BrelHandle host);
BrelHandle GetCarvoSDK();
} // namespace carvo
#endif

#endif
