/*
 * The screenshot manager: screenshots are asked for asynchronously and served from the
 * next frame that becomes available (a frame handed over with TakeScreenShot, or one the
 * manager fetches from the host-operations front end itself when a request has waited
 * through a full poll). PNG encoding and file writing run on one worker thread, so the
 * MKS thread only copies pixels; one encoding serves every request of a frame.
 *
 * A request is copied on queueing (its file path too). Each request's image callback runs
 * on the worker thread once the image is ready and any file written; its release callback
 * runs later on the poll-loop thread, after which the result's buffers are gone. Power-off
 * (Exit) answers every request still waiting with status 1 through both callbacks.
 */
#ifndef MKS_SCREENSHOT_MGR_H
#define MKS_SCREENSHOT_MGR_H

#include "growBuf.h"
#include "imageUtil.h"
#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
   MKS_SCREENSHOT_DONE = 0,
   MKS_SCREENSHOT_CANCELLED = 1,
   MKS_SCREENSHOT_NO_FRAME = 2,
   MKS_SCREENSHOT_ENCODE_FAILED = 3,
   MKS_SCREENSHOT_FILE_FAILED = 4,
};

/* What every callback receives; valid only during the call. */
typedef struct MKSScreenShotResult {
   int status;          /* MKS_SCREENSHOT_* */
   ImageInfo frame;     /* the frame, with its palette */
   GrowBuf image;       /* the PNG, when one was asked for and made */
} MKSScreenShotResult;

typedef void (*MKSScreenShotCB)(const MKSScreenShotResult *result, void *data);

/* A request: native, it holds pointers and never leaves the process. */
typedef struct MKSScreenShotRequest {
   MKSScreenShotCB imageCB;     /* on the worker, once the image is ready */
   void *imageData;
   MKSScreenShotCB releaseCB;   /* when the job is released */
   void *releaseData;
   Bool encodeImage;            /* a PNG is wanted */
   int pngLevel;                /* 0..9 set the encoder's level; others keep its default */
   const char *filePath;        /* write the PNG there, or NULL */
} MKSScreenShotRequest;

void MKSScreenShotMgr_Init(void);
void MKSScreenShotMgr_Exit(void);
void MKSScreenShotMgr_RequestScreenShot(const MKSScreenShotRequest *request);
Bool MKSScreenShotMgr_HasPendingRequests(void);
/* Serves every waiting request from this frame; its pixel data (malloc'd) is taken over. */
void MKSScreenShotMgr_TakeScreenShot(const ImageInfo *frame);
void MKSScreenShotMgr_PollOverdueScreenShots(void);

#ifdef __cplusplus
}
#endif

#endif /* MKS_SCREENSHOT_MGR_H */
