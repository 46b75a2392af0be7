/*
 * Sample processing for the sound track of movie recordings: 16-bit PCM conversions, a
 * dither, channel interleaving in 4-byte units, and an IMA ADPCM encoder.
 *
 * Samples are signed 16-bit values; stereo data holds left, right pairs. The routines
 * keep no state besides the caller's IMAADPCMState and the C library's rand().
 */
#ifndef AVI_AUDIO_H
#define AVI_AUDIO_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Samples per channel in one IMA ADPCM block of a recording, header sample included. */
#define IMAADPCM_SAMPLES_PER_BLOCK 2041

typedef struct IMAADPCMState {
   int16 predicted;  /* set to each block's first sample by the caller */
   uint8 index;      /* step index 0..88, carried from block to block */
} IMAADPCMState;

/* (in - 128) * 256 for each of count unsigned 8-bit samples. */
void Audio_Convert8To16(int16 *out, const uint8 *in, size_t count);
/* Each of the size / 2 mono samples becomes two equal samples. */
void Audio_MonoToStereo(int16 *out, const int16 *in, size_t inBytes);
/* Each of the size / 4 pairs becomes (left + right) / 2, rounded toward zero. */
void Audio_StereoToMono(int16 *out, const int16 *in, size_t inBytes);
/* Adds triangular noise of at most 14 to count samples taken every stride samples. */
void Audio_Dither(int16 *samples, size_t stride, size_t count);
/* out unit 2i = left unit i, out unit 2i + 1 = right unit i, in 4-byte units. */
void Audio_InterleaveChannels(void *out, const void *left, const void *right,
                              size_t bytesEach);
/* Encodes count samples taken every stride samples into (count + 1) / 2 bytes. */
void Audio_EncodeIMAADPCM(uint8 *out, const int16 *in, size_t stride, size_t count,
                          IMAADPCMState *state);

#ifdef __cplusplus
}
#endif

#endif /* AVI_AUDIO_H */
