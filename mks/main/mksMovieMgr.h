/*
 * The movie recording manager: turns a quality name into recording parameters, asks the
 * host-operations front end for a movie backend, and keeps the running recordings by
 * their index text ("#1", "#2" ...; compared without regard to case) so that they can
 * be stopped. The movie backend (mks/hostops) does the encoding and file writing.
 *
 * MKS thread only. The table lives from MKS power-on to power-off; the backends belong
 * to the display chain. A backend that ends by itself (a write failure) reports it
 * through MKSMovieMgr_BackendEnded, which drops its entry at once and tells the
 * VM-database side through the ended hook, so that no entry outlives its backend.
 */
#ifndef MKS_MOVIE_MGR_H
#define MKS_MOVIE_MGR_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MKSHostOpsBackend MKSHostOpsBackend;

/* The recording parameters, in this order. */
typedef struct MKSMovieParams {
   char fileName[4096];
   int32 usecPerFrame;
   int32 byteBudgetPerFrame;
   int32 pixelThresholdWeight;
   int32 byteThresholdWeight;
   int32 keyFrameThreshold;
   Bool encodeEmptyFrames;
   Bool useZRC2;
   int32 bppDepth;
   Bool recordSound;
   int32 sampleRate;
   Bool stereo;
   Bool useADPCM;
} MKSMovieParams;

/* The preset of the quality name (exactly "low", "medium", else the third), then the
 * "mks.movie.config.<quality>.*" settings; file name empty, encodeEmptyFrames TRUE. */
void MKSMovieMgr_GetParams(MKSMovieParams *params, const char *quality);
/* FALSE when no backend could be made or the index is already recording. */
Bool MKSMovieMgr_Start(const char *index, const MKSMovieParams *params);
/* FALSE when the index is unknown. */
Bool MKSMovieMgr_Stop(const char *index);
Bool MKSMovieMgr_Init(void);
void MKSMovieMgr_Exit(void);
/* Whether a recording runs under this index. */
Bool MKSMovieMgr_IsRecording(const char *index);
/* The backend recording under this index, or NULL. */
MKSHostOpsBackend *MKSMovieMgr_GetBackend(const char *index);

/* The backend's report that it ended by itself; it is being removed from the chain. */
void MKSMovieMgr_BackendEnded(MKSHostOpsBackend *backend);
/* Called with the index of a recording that ended by itself (NULL: none). */
typedef void (*MKSMovieMgrEndedFn)(const char *index);
void MKSMovieMgr_SetEndedHook(MKSMovieMgrEndedFn fn);

#ifdef __cplusplus
}
#endif

#endif /* MKS_MOVIE_MGR_H */
