/*
 * The movie backend: a leaf of the display chain that records the guest screen into an
 * AVI file. Each video frame is one RFB FramebufferUpdate as the backend's own VNC
 * encoder builds it (codec "ZRnc", or "ZRC2" with the ZRLE encodings, whose key frames
 * carry a leading 0x00020000 word); optional guest sound goes beside it as PCM or IMA
 * ADPCM. Frames come from a fixed timer; changes are incremental, with key frames at
 * mode changes, full-screen changes and past a weighted threshold.
 *
 * The file is created (mode 0600) when the backend is built, so a path that cannot be
 * written fails the start. A failure later ends the recording: the writer closes what
 * was written, the movie manager drops its entry, and the chain removes the backend.
 *
 * Sound comes from a capture source: a seam through which the VM's sound reaches the
 * recorder. The remote role has none, so its recordings carry no sound; a source
 * installed with MovieBackend_SetSoundSource fills the handle's buffer under its lock.
 * Everything here runs on the main thread.
 */
#ifndef MKS_MOVIE_HOSTOPS_H
#define MKS_MOVIE_HOSTOPS_H

#include "growBuf.h"
#include "mksHostOpsBackend.h"
#include "mutexUL.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A capture handle: 16-bit samples (left, right pairs in stereo) the source appends. */
typedef struct MKSMovieSound {
   MXUserLock lock;
   GrowBuf samples;
} MKSMovieSound;

typedef struct MKSMovieSoundSource {
   /* Starts capturing; NULL when it cannot (the movie then records no sound). */
   MKSMovieSound *(*start)(int32 sampleRate, Bool stereo, int32 msPerFrame);
   /* Stops capturing and frees the handle. */
   void (*stop)(MKSMovieSound *sound);
} MKSMovieSoundSource;

/* NULL: no capture (the remote role's case). Not owned. */
void MovieBackend_SetSoundSource(const MKSMovieSoundSource *source);

/* The backend's clock in microseconds; NULL restores the system timer. */
typedef uint64 (*MovieBackendClock)(void);
void MovieBackend_SetClock(MovieBackendClock clock);
/* One run of the frame timer, as the poll loop gives it every period. */
void MovieBackend_Tick(MKSHostOpsBackend *backend);
/* Frames written so far (for logs and tests). */
int32 MovieBackend_FramesWritten(const MKSHostOpsBackend *backend);

#ifdef __cplusplus
}
#endif

#endif /* MKS_MOVIE_HOSTOPS_H */
