/*
 * OpenDML AVI writer for screen recordings: RIFF "AVI " followed by RIFF "AVIX" extension
 * segments with super indexes and standard index chunks (no legacy idx1 index), one video
 * stream of codec frames and optionally one 16-bit PCM or IMA ADPCM audio stream.
 *
 * The writer never opens files: the caller's write function stores bytes at 64-bit
 * offsets, increasing for new data and earlier ones for header and index rewrites. Header
 * areas have fixed sizes, so rewrites never move data. A writer is made by AVIWriter_Open,
 * used from one thread at a time, and freed by AVIWriter_Close.
 */
#ifndef AVI_WRITER_H
#define AVI_WRITER_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Stores length bytes at offset; TRUE on success. */
typedef Bool (*AVIWriterWriteFunc)(void *clientData, uint64 offset, const void *data,
                                   size_t length);

typedef struct AVIWriter AVIWriter;

/* A sample rate of 0 or less records no audio stream (stereo and adpcm then do not matter). */
AVIWriter *AVIWriter_Open(AVIWriterWriteFunc write, void *clientData, uint32 bitsPerPixel,
                          uint32 codecFourCC, uint32 usPerFrame, int32 audioSampleRate,
                          Bool stereo, Bool adpcm);
AVIWriter *AVIWriter_OpenVideoOnly(AVIWriterWriteFunc write, void *clientData,
                                   uint32 bitsPerPixel, uint32 codecFourCC, uint32 usPerFrame);

/* One frame period: the video chunk (empty when videoSize is 0) and, when given, an audio
 * chunk whose duration is in the audio stream's blocks. TRUE when every chunk was written. */
Bool AVIWriter_WriteFrame(AVIWriter *w, const void *video, uint32 videoSize, Bool videoKey,
                          const void *audio, uint32 audioSize, uint32 audioDuration,
                          Bool audioKey);
Bool AVIWriter_WriteVideo(AVIWriter *w, const void *data, uint32 size, Bool key);
Bool AVIWriter_WriteAudio(AVIWriter *w, const void *data, uint32 size, uint32 duration,
                          Bool key);
/* A frame with an empty video chunk: the previous picture repeats. */
Bool AVIWriter_WriteEmptyFrame(AVIWriter *w);
/* Raises the recorded width and height to at least the given ones; always TRUE. */
Bool AVIWriter_UpdateFrameSize(AVIWriter *w, uint32 width, uint32 height);
/* Rewrites headers and indexes and frees the writer. FALSE when a rewrite failed, or when
 * the last write had failed (nothing is written then). */
Bool AVIWriter_Close(AVIWriter *w);

#ifdef __cplusplus
}
#endif

#endif /* AVI_WRITER_H */
