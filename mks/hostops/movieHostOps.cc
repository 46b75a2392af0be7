/*
 * The movie backend: its own VNC encoder, an AVI writer over one file descriptor, a
 * frame timer and the sound track.
 */
#include "movieHostOps.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "audio.h"
#include "aviWriter.h"
#include "fileIO.h"
#include "hostinfo.h"
#include "log.h"
#include "mksHostOpsInt.h"
#include "mksMovieMgr.h"
#include "mksRole.h"
#include "vm_assert.h"
#include "vncEncode.h"

namespace {

// Looked up again at each use, not copied into a recording: the source that started a capture has
// to stay installed until CloseOutputs calls its stop.
const MKSMovieSoundSource *gSoundSource;
MovieBackendClock gClock;

/* Past this many missing sample frames the capture counts as stalled. */
const int64 kSoundLag = 6144;
const uint32 kZRC2KeyWord = 0x00020000;

/*
 * Small chunks (the frames of a mostly still screen) are gathered and written together:
 * a write call per frame cost about as much as a small frame's encoding. They reach the
 * file once this much is gathered, a second after the first of them, before any other
 * write, and when the file closes; a failed write is seen then and ends the recording.
 */
const uint32 kTailSize = 65536;
const uint32 kTailPiece = 4096;
const uint64 kTailAgeUS = 1000000;

// The record comes from calloc, so zero must be a valid start for what the constructor leaves
// alone: no byte debt, no carried sound, ADPCM step indexes at 0, no tail buffer.
struct Movie {
   MKSHostOpsBackend base;   /* first: the chain frees the record by this address */
   MKSMovieParams p;
   FileIODescriptor fd;
   AVIWriter *avi;
   VNCEncoder *enc;
   Bool frameReady, keyFrame, modeChanged, firstFrame;
   // ended means the outputs are closed and the slots must leave the encoder alone. writeFailed is
   // weaker: a write failed inside the encoder's callback and TickOnce still has to call End.
   Bool ended, timerOn, writeFailed, haveMode;
   // Both counters feed the key-frame decision in TickOnce and restart at a key frame, the pixels
   // from that frame's pending area and the bytes from 0.
   uint32 pixelsSinceKey, bytesSinceKey;
   // Bytes written beyond the per-frame budget and not yet worked off. It never goes below 0, and
   // while it is above 0 TickOnce encodes no new picture.
   int32 byteDebt;
   uint64 start;
   int32 framesWritten;
   MKSModeInfo mode;
   MKSHostOpsBackingStore store;
   MKSMovieSound *sound;
   // Sample frames that were due in earlier periods but not taken, either because the capture had
   // not delivered them or because they did not fill an ADPCM block. TakeSound adds them to the
   // next period's share.
   int64 carried;
   IMAADPCMState adpcm[2];
   GrowBuf audio;   /* one frame's sound chunk */
   GrowBuf video;   /* one frame with the key-frame word in front */
   uint8 *tail;      /* gathered small writes: kTailSize bytes, NULL until needed */
   uint32 tailUsed;
   uint64 tailOffset; /* file offset of tail[0] */
   uint64 tailSince;  /* when its first byte came */
};

Movie *
Of(MKSHostOpsBackend *b)
{
   return reinterpret_cast<Movie *>(b);
}

uint64
Now()
{
   return gClock != nullptr ? gClock() : (uint64)Hostinfo_SystemTimerUS();
}

// Packs the first character into the lowest byte, so that the code reads in order in a
// little-endian file: "ZRC2" gives 0x3243525A. The string needs at least four characters.
uint32
FourCC(const char *s)
{
   return (uint32)(uint8)s[0] | (uint32)(uint8)s[1] << 8 | (uint32)(uint8)s[2] << 16 |
          (uint32)(uint8)s[3] << 24;
}

void Tick(void *data);

// Writes the gathered bytes at their own offset. The tail counts as empty even when the write
// fails, so the same bytes are not tried again and the caller must act on FALSE.
Bool
FlushTail(Movie *m)
{
   if (m->tailUsed == 0) {
      return TRUE;
   }
   uint32 n = m->tailUsed;
   m->tailUsed = 0;
   return FILEIO_IsSuccess(FileIO_Pwrite(&m->fd, m->tail, n, m->tailOffset));
}

void
CloseOutputs(Movie *m)
{
   // The AVI writer goes first because whatever it writes on closing passes through FileWrite,
   // which needs the descriptor and may put the bytes in the tail. Only after that can the tail be
   // flushed and the file closed.
   if (m->avi != nullptr) {
      AVIWriter_Close(m->avi);
      m->avi = nullptr;
   }
   if (FileIO_IsValid(&m->fd)) {
      if (!FlushTail(m)) {
         Log("MOVIE: the last frames could not be written to '%s'\n", m->p.fileName);
      }
      FileIO_Close(&m->fd);
   }
   free(m->tail);
   m->tail = nullptr;
   m->tailUsed = 0;
   if (m->sound != nullptr && gSoundSource != nullptr) {
      gSoundSource->stop(m->sound);
   }
   m->sound = nullptr;
}

/* Any failure: keep what was written, tell the manager, leave the chain. */
void
End(Movie *m)
{
   if (m->ended) {
      return;
   }
   m->ended = TRUE;
   CloseOutputs(m);
   MKSMovieMgr_BackendEnded(&m->base);
   MKSHostOps_RemoveBackend(&m->base);
}

Bool
FileWrite(void *data, uint64 offset, const void *bytes, size_t length)
{
   Movie *m = static_cast<Movie *>(data);
   // A small write joins the tail only if it continues it. With tailOffset 1000 and 500 bytes
   // gathered, offset 1500 is appended, while any other offset, or a piece that would pass
   // kTailSize, flushes first and starts a new run. This keeps the writes in the order they were
   // made, so a later patch of earlier bytes is not overwritten by old data.
   if (length <= kTailPiece) {
      if (m->tail == nullptr) {
         m->tail = static_cast<uint8 *>(malloc(kTailSize));
      }
      if (m->tail != nullptr && m->tailUsed > 0 &&
          (offset != m->tailOffset + m->tailUsed || m->tailUsed + length > kTailSize) &&
          !FlushTail(m)) {
         return FALSE;
      }
      // Without memory for the tail this falls through to the direct write below, where FlushTail
      // has nothing to do, so the recording goes on unbuffered.
      if (m->tail != nullptr) {
         if (m->tailUsed == 0) {
            m->tailOffset = offset;
            m->tailSince = Now();
         }
         memcpy(m->tail + m->tailUsed, bytes, length);
         m->tailUsed += (uint32)length;
         return TRUE;
      }
   }
   // The tail goes out before a large write, again to keep the order. If it fails, the large write
   // is not attempted.
   return FlushTail(m) && FILEIO_IsSuccess(FileIO_Pwrite(&m->fd, bytes, length, offset));
}

// Creates the AVI writer on first need and does nothing once it exists. On FALSE it has already
// called End, so the caller may not use m any more.
Bool
OpenWriter(Movie *m)
{
   if (m->avi != nullptr) {
      return TRUE;
   }
   // An 8-bit leaf is declared to the AVI writer as 16 bits per pixel; 16 and 32 pass unchanged.
   uint32 bpp = std::max<uint32>(m->base.u.leaf.bpp, 16);
   uint32 codec = FourCC(m->p.useZRC2 ? "ZRC2" : "ZRnc");
   m->avi = m->p.recordSound
               ? AVIWriter_Open(FileWrite, m, bpp, codec, (uint32)m->p.usecPerFrame,
                                m->p.sampleRate, m->p.stereo, m->p.useADPCM)
               : AVIWriter_OpenVideoOnly(FileWrite, m, bpp, codec, (uint32)m->p.usecPerFrame);
   if (m->avi == nullptr) {
      End(m);
      return FALSE;
   }
   // The mode may have been set before the writer existed, so its size is handed over here.
   if (m->haveMode) {
      AVIWriter_UpdateFrameSize(m->avi, m->mode.width, m->mode.height);
   }
   return TRUE;
}

/*
 * Takes this frame's share of the captured sound into m->audio; answers the chunk's
 * duration in the audio stream's blocks (sample frames for PCM, blocks for ADPCM).
 */
uint32
TakeSound(Movie *m)
{
   GrowBuf_SetSize(&m->audio, 0);
   if (!m->p.recordSound || m->sound == nullptr) {
      return 0;
   }
   MKSMovieSound *s = m->sound;
   int channels = m->p.stereo ? 2 : 1;
   size_t frameBytes = 2 * (size_t)channels;
   // The source appends to the same buffer, so the lock is held from measuring it until the used
   // samples are cut off. Growing the buffer may also move it, which is why its address is fetched
   // only after the padding.
   MXUser_Acquire(&s->lock);
   int64 due = (int64)m->p.usecPerFrame * m->p.sampleRate / 1000000 + m->carried;
   int64 available = (int64)(GrowBuf_GetSize(&s->samples) / frameBytes);
   int64 take = std::min(available, due);
   // With 200000 us per frame at 44100 Hz, 8820 sample frames are due. If 6000 have arrived, those
   // are taken and 2820 are carried. If only 2000 have arrived, 6820 are missing, more than
   // kSoundLag, so PCM is padded with silence to 8820 and nothing is carried.
   if (due - take > kSoundLag) {
      /* The capture fell behind: the missing part becomes silence. */
      take = m->p.useADPCM ? due / IMAADPCM_SAMPLES_PER_BLOCK * IMAADPCM_SAMPLES_PER_BLOCK
                           : due;
      size_t need = (size_t)take * frameBytes;
      size_t have = GrowBuf_GetSize(&s->samples);
      if (need > have) {
         if (!GrowBuf_Enlarge(&s->samples, need)) {
            Panic("Memory allocation failure allocating %d bytes at %s:%d.\n", (int)need,
                  ZV_SOURCE_FILE, __LINE__);
         }
         memset(static_cast<uint8 *>(GrowBuf_Get(&s->samples)) + have, 0, need - have);
         GrowBuf_SetSize(&s->samples, need);
      }
   }
   uint32 duration = 0;
   int16 *in = static_cast<int16 *>(GrowBuf_Get(&s->samples));
   if (m->p.useADPCM) {
      // Only whole blocks are encoded. The samples left over stay in the capture buffer and are
      // counted in carried, so they begin a block in a later frame.
      int64 blocks = take / IMAADPCM_SAMPLES_PER_BLOCK;
      take = blocks * IMAADPCM_SAMPLES_PER_BLOCK;
      size_t blockBytes = 1024 * (size_t)channels;
      if (blocks > 0 && !GrowBuf_Enlarge(&m->audio, (size_t)blocks * blockBytes)) {
         Panic("Memory allocation failure allocating %d bytes at %s:%d.\n",
               (int)(blocks * blockBytes), ZV_SOURCE_FILE, __LINE__);
      }
      uint8 *out = static_cast<uint8 *>(GrowBuf_Get(&m->audio));
      for (int64 b = 0; b < blocks; b++) {
         int16 *blk = in + b * IMAADPCM_SAMPLES_PER_BLOCK * channels;
         uint8 *o = out + b * blockBytes;
         if (channels == 1) {
            Audio_Dither(blk, 1, IMAADPCM_SAMPLES_PER_BLOCK);
         }
         /* Per channel: first sample, step index, a zero byte. */
         uint8 codes[2][1020];
         for (int c = 0; c < channels; c++) {
            // The first sample is stored raw and becomes the predictor, so a block can be decoded
            // without the one before it. The step index is saved before encoding changes it,
            // because the decoder must start from the same value; it carries on from block to
            // block. At 4 bits a sample, the 1020 code bytes hold the 2040 samples after the
            // first.
            int16 first = blk[c];
            o[4 * c] = (uint8)(first & 0xFF);
            o[4 * c + 1] = (uint8)((uint16)first >> 8);
            o[4 * c + 2] = m->adpcm[c].index;
            o[4 * c + 3] = 0;
            m->adpcm[c].predicted = first;
            Audio_EncodeIMAADPCM(codes[c], blk + channels + c, (size_t)channels,
                                 IMAADPCM_SAMPLES_PER_BLOCK - 1, &m->adpcm[c]);
         }
         uint8 *data = o + 4 * channels;
         if (channels == 1) {
            memcpy(data, codes[0], 1020);
         } else {
            Audio_InterleaveChannels(data, codes[0], codes[1], 1020);
         }
      }
      GrowBuf_SetSize(&m->audio, (size_t)blocks * blockBytes);
      duration = (uint32)blocks;
   } else if (take > 0) {
      GrowBuf_Append(&m->audio, in, (size_t)take * frameBytes);
      duration = (uint32)take;
   }
   // Moves the unused samples to the front. For ADPCM take has been rounded down to whole blocks
   // by now, so both the cut and the new carried value count only what was really encoded.
   size_t used = (size_t)take * frameBytes;
   size_t left = GrowBuf_GetSize(&s->samples) - used;
   memmove(in, reinterpret_cast<uint8 *>(in) + used, left);
   GrowBuf_SetSize(&s->samples, left);
   m->carried = due - take;
   MXUser_Release(&s->lock);
   return duration;
}

/* One frame period of the file: data NULL is an empty frame. */
Bool
WriteFrame(Movie *m, const void *data, size_t length)
{
   if (m->avi == nullptr && !OpenWriter(m)) {
      return FALSE;
   }
   Bool sound = m->p.recordSound && m->sound != nullptr;
   uint32 duration = TakeSound(m);
   const void *audio = GrowBuf_Get(&m->audio);
   uint32 audioSize = (uint32)GrowBuf_GetSize(&m->audio);
   Bool ok = TRUE;
   uint32 written = 0;
   if (data != nullptr) {
      Bool key = m->keyFrame;
      const void *video = data;
      size_t size = length;
      if (m->p.useZRC2 && key) {
         GrowBuf_SetSize(&m->video, 0);
         // The word goes in little-endian, as bytes 00 00 02 00. It must be in one chunk with the
         // picture, so both are first joined in m->video.
         uint8 word[4] = {(uint8)kZRC2KeyWord, (uint8)(kZRC2KeyWord >> 8),
                          (uint8)(kZRC2KeyWord >> 16), (uint8)(kZRC2KeyWord >> 24)};
         if (!GrowBuf_Append(&m->video, word, 4) || !GrowBuf_Append(&m->video, data, length)) {
            return FALSE;
         }
         video = GrowBuf_Get(&m->video);
         size = GrowBuf_GetSize(&m->video);
      }
      ok = sound ? AVIWriter_WriteFrame(m->avi, video, (uint32)size, key,
                                        audioSize > 0 ? audio : nullptr, audioSize,
                                        duration, TRUE)
                 : AVIWriter_WriteVideo(m->avi, video, (uint32)size, key);
      // A key frame counts as 0 bytes, so its size neither brings the next key frame closer nor
      // uses up the budget. Other frames count their data plus 16.
      written = key ? 0 : (uint32)length + 16;
   } else if (sound) {
      /*
       * An empty video entry keeps the picture's timing beside the sound; without
       * empty frames only the sound goes in.
       */
      if (m->p.encodeEmptyFrames) {
         ok = AVIWriter_WriteFrame(m->avi, nullptr, 0, FALSE,
                                   audioSize > 0 ? audio : nullptr, audioSize, duration,
                                   TRUE);
         written = 16;
      } else if (audioSize > 0) {
         ok = AVIWriter_WriteAudio(m->avi, audio, audioSize, duration, TRUE);
         written = 16;
      }
   } else if (m->p.encodeEmptyFrames) {
      ok = AVIWriter_WriteEmptyFrame(m->avi);
      written = 16;
   }
   m->bytesSinceKey += written;
   m->framesWritten++;
   m->firstFrame = FALSE;
   // With a budget of 10000, a frame counted as 25000 bytes leaves a debt of 15000. Empty frames
   // at 16 bytes each bring it to 5016 and then to 0, after which a picture may be encoded again.
   m->byteDebt = std::max<int32>(0, m->byteDebt + (int32)written - m->p.byteBudgetPerFrame);
   return ok;
}

/* The encoder's output: one finished update, a heap block we free. */
void
EncoderWrite(void *data, void *buffer, size_t length)
{
   Movie *m = static_cast<Movie *>(data);
   if (!m->ended && !m->writeFailed && !WriteFrame(m, buffer, length)) {
      m->writeFailed = TRUE;
   }
   free(buffer);
}

void
Tick(void *data)
{
   MovieBackend_Tick(static_cast<MKSHostOpsBackend *>(data));
}

/* ---- slots ---- */

void
Destroy(MKSHostOpsBackend *b)
{
   Movie *m = Of(b);
   // Also reached after End, when CloseOutputs has already run; the pointers it cleared make it
   // skip those parts. The timer must be removed before the record goes, or Tick would run on
   // freed memory.
   CloseOutputs(m);
   if (m->timerOn) {
      MKSRole_PollCallbackRemove(POLL_FLAG_PERIODIC, Tick, m, POLL_REALTIME);
   }
   if (m->enc != nullptr) {
      VNCEncode_Destroy(m->enc);
   }
   GrowBuf_Destroy(&m->audio);
   GrowBuf_Destroy(&m->video);
   // Clears only what lies behind the base, because the chain still needs the base.
   memset(reinterpret_cast<uint8 *>(m) + sizeof m->base, 0, sizeof *m - sizeof m->base);
}

void
Attach(MKSHostOpsBackend *, MKSHostOpsChain *, MKSHostOpsChainNode *)
{
}

// The visible screen starts fbOffset bytes into the backing store, so both the store and the mode
// must be known. They can arrive in either order: SetMode and BackingStore each call this, and
// BackingStore waits for a mode.
void
SharedFB(Movie *m)
{
   VNCSharedFBInfo info;
   memset(&info, 0, sizeof info);
   info.address = m->store.base != nullptr ? m->store.base + m->mode.fbOffset : nullptr;
   info.size = m->store.size;
   info.shmId = m->store.shmId;
   VNCEncode_SetSharedFBInfo(m->enc, &info);
}

void
SetMode(MKSHostOpsBackend *b, const MKSModeInfo *mode)
{
   Movie *m = Of(b);
   if (m->ended) {
      return;
   }
   VNCError err = VNCEncode_SetMode(m->enc, mode, TRUE);
   if (err != VNC_SUCCESS) {
      Log("SetMode failed, error %d: %s!\n", (int)err, VNC_ErrorString(err));
      End(m);
      return;
   }
   m->mode = *mode;
   m->haveMode = TRUE;
   if (!OpenWriter(m)) {
      return;
   }
   AVIWriter_UpdateFrameSize(m->avi, mode->width, mode->height);
   SharedFB(m);
   // Makes the next encoded picture a key frame, since an incremental update against the old mode
   // would not describe the new one.
   m->modeChanged = TRUE;
}

void
SetColormap(MKSHostOpsBackend *b, const MKSHostOpsColor *entries, uint32 count,
            uint32 *flags)
{
   Movie *m = Of(b);
   if (m->ended || !(*flags & MKSHOSTOPS_CMAP_STORE)) {
      return;
   }
   static_assert(sizeof(MKSHostOpsColor) == 6, "three 16-bit components");
   if (VNCEncode_SetColormap(m->enc, reinterpret_cast<const uint16 *>(entries), count) !=
       VNC_SUCCESS) {
      End(m);
   }
}

void
UpdateRect(MKSHostOpsBackend *b, int32 x1, int32 y1, int32 x2, int32 y2)
{
   Movie *m = Of(b);
   if (m->ended) {
      return;
   }
   if (VNCEncode_UpdateRect(m->enc, VNC_XY(x1, y1), VNC_XY(x2 - x1, y2 - y1)) !=
       VNC_SUCCESS) {
      Log("VNC backend add update (%d, %d) %d x %d failed\n", x1, y1, x2 - x1, y2 - y1);
   }
   // Drawing has started again, so the picture is held back until Flush marks it complete. A
   // refused rectangle is only logged and does not end the recording.
   m->frameReady = FALSE;
}

void
Flush(MKSHostOpsBackend *b)
{
   Of(b)->frameReady = TRUE;
}

Bool
FillRect(MKSHostOpsBackend *b, uint32 dstOffset, uint32, uint32 pixel, uint32 rop,
         uint32 x, uint32 y, uint32 width, uint32 height)
{
   Movie *m = Of(b);
   // Only fills of the visible frame buffer that start on the screen are taken. FALSE tells the
   // caller the fill was not accepted; an unsupported raster operation gives the same answer
   // without ending the recording, while other encoder errors end it.
   if (m->ended || dstOffset != m->mode.fbOffset || y >= m->mode.height) {
      return FALSE;
   }
   VNCError err = VNCEncode_ROPFillRect(m->enc, pixel, rop, VNC_XY(x, y),
                                        VNC_XY(width, height));
   if (err == VNC_FILL_UNSUPPORTED) {
      return FALSE;
   }
   if (err != VNC_SUCCESS) {
      End(m);
      return FALSE;
   }
   m->frameReady = FALSE;
   return TRUE;
}

Bool
CopyRect(MKSHostOpsBackend *b, uint32 srcOffset, uint32, uint32 srcX, uint32 srcY,
         uint32 rop, uint32 dstOffset, uint32, uint32 dstX, uint32 dstY, uint32 width,
         uint32 height)
{
   Movie *m = Of(b);
   // Source and destination must both lie in the visible frame buffer, because the encoder can
   // only describe copies within the recorded screen.
   if (m->ended || srcOffset != m->mode.fbOffset || dstOffset != m->mode.fbOffset ||
       srcY >= m->mode.height || dstY >= m->mode.height) {
      return FALSE;
   }
   if ((srcX == dstX && srcY == dstY) || width == 0 || height == 0) {
      return TRUE;
   }
   VNCError err = VNCEncode_CopyRect(m->enc, srcX, srcY, rop, VNC_XY(dstX, dstY),
                                     VNC_XY(width, height));
   if (err == VNC_COPY_UNSUPPORTED) {
      return FALSE;
   }
   if (err != VNC_SUCCESS) {
      End(m);
      return FALSE;
   }
   m->frameReady = FALSE;
   return TRUE;
}

void
DefineCursor(MKSHostOpsBackend *b, const SVGACursorData *cursor)
{
   Movie *m = Of(b);
   if (!m->ended && VNCEncode_DefineCursor(m->enc, cursor) != VNC_SUCCESS) {
      End(m);
   }
}

void
ShowCursor(MKSHostOpsBackend *b, int32, int32, int32, int32, int32, int32)
{
   Movie *m = Of(b);
   if (m->ended) {
      return;
   }
   int32 x = 0, y = 0;
   // The coordinates passed in are ignored; the position comes from the chain's last known cursor
   // position.
   MKSHostOps_GetLastCursorPosition(&x, &y);
   if (VNCEncode_ShowCursor(m->enc, x, y) != VNC_SUCCESS) {
      End(m);
   }
}

void
HideCursor(MKSHostOpsBackend *b, int32, int32, int32, int32, int32, int32)
{
   Movie *m = Of(b);
   if (!m->ended && VNCEncode_HideCursor(m->enc) != VNC_SUCCESS) {
      End(m);
   }
}

void
BackingStore(MKSHostOpsBackend *b, MKSHostOpsBackingStore *store)
{
   Movie *m = Of(b);
   m->store = *store;
   if (!m->ended && m->haveMode) {
      SharedFB(m);
   }
}

}  // namespace

void
MovieBackend_SetSoundSource(const MKSMovieSoundSource *source)
{
   gSoundSource = source;
}

void
MovieBackend_SetClock(MovieBackendClock clock)
{
   gClock = clock;
}

int32
MovieBackend_FramesWritten(const MKSHostOpsBackend *backend)
{
   return reinterpret_cast<const Movie *>(backend)->framesWritten;
}

namespace {

/* One period of the recording: due empty frames, then the frame when one is ready.
 * FALSE when the recording has ended (and m may be gone). */
bool
TickOnce(Movie *m)
{
   if (m->ended) {
      return false;
   }
   uint64 now = Now();
   int64 period = m->p.usecPerFrame;
   if (m->firstFrame) {
      /* Timing starts with the first frame written. */
      m->start = now;
   } else {
      // The elapsed time is rounded to the nearest period and compared with the periods already
      // written. With a period of 200000 us, 1090000 us elapsed and 2 frames written, 5 - 2 = 3
      // are due: two empty frames and the current one. A tick that comes early gets 0 or less and
      // writes nothing.
      int64 n = ((int64)(now - m->start) + period / 2) / period - m->framesWritten;
      if (n <= 0) {
         return true;
      }
      if (n > 1) {
         /*
          * Empty frames keep the file in real time, but after a stall (a suspended
          * host) at most one second of them per tick: the rest moves the start on.
          */
         int64 empties = n - 1;
         int64 cap = std::max<int64>(1, 1000000 / period);
         if (empties > cap) {
            Log("MOVIE: %lld frame periods late; skipping %lld of them\n",
                (long long)empties, (long long)(empties - cap));
            // Moving the start forward by the skipped periods keeps them from being due again at
            // the next tick. With 299 late periods of 200000 us the cap is 5, so the start moves
            // by 294 periods, 58.8 seconds.
            m->start += (uint64)((empties - cap) * period);
            empties = cap;
         }
         for (int64 i = 0; i < empties; i++) {
            if (!WriteFrame(m, nullptr, 0)) {
               End(m);
               return false;
            }
         }
      }
   }
   if (m->frameReady && m->byteDebt == 0 && m->haveMode) {
      uint64 pending = 0;
      VNCEncode_GetPendingArea(m->enc, &pending);
      uint64 area = (uint64)m->mode.width * m->mode.height;
      // The whole screen area is added for each picture besides the changed part, so a key frame
      // comes in time even if little changes. At 1000 x 800, pixel weight 1, byte weight 0 and
      // threshold 8000000, a full key frame leaves 800000; pictures changing 1000 pixels add
      // 801000 each, and the ninth reaches 8009000 and becomes the next key frame.
      m->pixelsSinceKey += (uint32)(area + pending);
      if (m->modeChanged) {
         m->modeChanged = FALSE;
         m->keyFrame = TRUE;
      } else if (pending >= area) {
         m->keyFrame = TRUE;
      } else {
         m->keyFrame = (uint64)m->pixelsSinceKey * (uint32)m->p.pixelThresholdWeight +
                          (uint64)m->bytesSinceKey * (uint32)m->p.byteThresholdWeight >
                       (uint64)(uint32)m->p.keyFrameThreshold;
      }
      if (m->keyFrame) {
         m->pixelsSinceKey = (uint32)pending;
         m->bytesSinceKey = 0;
      }
      if (!OpenWriter(m)) {
         return false;   // ended
      }
      // The pump delivers the update through EncoderWrite, which reads m->keyFrame, so the flag
      // has to be settled before this call.
      uint32 rects = 0, bytes = 0;
      VNCError err = VNCEncode_PumpUpdates(
         m->enc, VNC_XY(0, 0), VNC_XY(m->mode.width, m->mode.height),
         m->keyFrame ? VNC_PUMP_FULL_STATE : VNC_PUMP_INCREMENTAL, &rects, &bytes);
      if (err != VNC_SUCCESS || m->writeFailed) {
         End(m);
         return false;
      }
      if (rects > 0) {
         m->frameReady = FALSE;
      } else {
         Log("no rects encoded for full incremental request -- spurious flush?\n");
      }
   } else if (m->p.encodeEmptyFrames && !m->firstFrame) {
      if (!WriteFrame(m, nullptr, 0)) {
         End(m);
         return false;
      }
   }
   return true;
}

}  // namespace

void
MovieBackend_Tick(MKSHostOpsBackend *backend)
{
   Movie *m = Of(backend);
   // The order of the tests matters: if TickOnce returns false, m may be gone and the tail must
   // not be looked at.
   if (TickOnce(m) && m->tailUsed > 0 && Now() - m->tailSince >= kTailAgeUS && !FlushTail(m)) {
      End(m);
   }
}

MKSHostOpsBackend *
MovieBackendConstruct(const void *params)
{
   const MKSMovieParams *p = static_cast<const MKSMovieParams *>(params);
   // TickOnce divides by the period, so zero and negative values are refused here.
   if (p == nullptr || p->usecPerFrame <= 0) {
      return nullptr;
   }
   Movie *m = static_cast<Movie *>(calloc(1, sizeof *m));
   if (m == nullptr) {
      return nullptr;
   }
   m->p = *p;
   m->p.fileName[sizeof m->p.fileName - 1] = '\0';
   FileIO_ResetDescriptor(&m->fd);
   // The first picture has nothing to build on and must be a key frame.
   m->modeChanged = TRUE;
   m->firstFrame = TRUE;
   GrowBuf_Init(&m->audio);
   GrowBuf_Init(&m->video);
   MKSHostOpsLeaf &leaf = m->base.u.leaf;
   leaf.flags = MKSHOSTOPS_DRAWS_CURSOR | MKSHOSTOPS_COLORMAP_OK;
   switch (p->bppDepth) {
   case 3: case 6: case 8:
      leaf.depth = (uint32)p->bppDepth;
      leaf.bpp = 8;
      break;
   case 24: case 32:
      leaf.depth = 24;
      leaf.bpp = 32;
      break;
   default:
      leaf.depth = 15;
      leaf.bpp = 16;
      break;
   }
   MKSHostOpsBackend &b = m->base;
   b.destroy = Destroy;
   b.attach = Attach;
   b.setMode = SetMode;
   b.setColormap = SetColormap;
   b.updateRect = UpdateRect;
   b.flush = Flush;
   b.fillRect = FillRect;
   b.copyRect = CopyRect;
   b.defineCursor = DefineCursor;
   b.showCursor = ShowCursor;
   b.hideCursor = HideCursor;
   b.backingStore = BackingStore;

   /* The file first: a path that cannot be written fails the start itself. */
   FileIOResult r = FileIO_Create(&m->fd, m->p.fileName, FILEIO_OPEN_ACCESS_WRITE,
                                  FILEIO_OPEN_CREATE_EMPTY, 0600);
   if (!FILEIO_IsSuccess(r)) {
      Log("MOVIE: cannot create '%s': %s\n", m->p.fileName, FileIO_ErrorEnglish(r));
      free(m);
      return nullptr;
   }
   static const int32 kEncodings[] = {
      VNC_ENC_SEEKABLE_ZRLE, VNC_ENC_COPYRECT, VNC_ENC_ROP_FILL, VNC_ENC_HEXTILE,
      VNC_ENC_RAW, VNC_ENC_ZRLE, VNC_ENC_CURSOR_POSITION, VNC_ENC_MODE_CHANGE,
      VNC_ENC_DEFINE_CURSOR, VNC_ENC_CURSOR_STATE, VNC_ENC_TYPEMATIC, VNC_ENC_LED_STATE,
      VNC_ENC_VM_STATE,
   };
   static const int32 kEncodingsNoZRLE[] = {
      VNC_ENC_COPYRECT, VNC_ENC_ROP_FILL, VNC_ENC_HEXTILE, VNC_ENC_RAW,
      VNC_ENC_CURSOR_POSITION, VNC_ENC_MODE_CHANGE, VNC_ENC_DEFINE_CURSOR,
      VNC_ENC_CURSOR_STATE, VNC_ENC_TYPEMATIC, VNC_ENC_LED_STATE, VNC_ENC_VM_STATE,
   };
   // The counts 13 and 11 are the lengths of the two tables above and must change with them.
   if (VNCEncode_Create(&m->enc, "", EncoderWrite, m) != VNC_SUCCESS ||
       (p->useZRC2 ? VNCEncode_SetEncodings(m->enc, kEncodings, 13)
                   : VNCEncode_SetEncodings(m->enc, kEncodingsNoZRLE, 11)) != VNC_SUCCESS) {
      if (m->enc != nullptr) {
         VNCEncode_Destroy(m->enc);
      }
      FileIO_Close(&m->fd);
      free(m);
      return nullptr;
   }
   if (m->p.recordSound) {
      m->sound = gSoundSource != nullptr
                    ? gSoundSource->start(m->p.sampleRate, m->p.stereo,
                                          m->p.usecPerFrame / 1000)
                    : nullptr;
      if (m->sound == nullptr) {
         // OpenWriter chooses between a file with and without a sound stream by this flag, so it
         // has to be cleared before the writer is opened.
         m->p.recordSound = FALSE;
      }
   }
   m->start = Now();
   m->framesWritten = 0;
   m->timerOn = MKSRole_PollCallbackAdd(POLL_FLAG_PERIODIC, Tick, m, POLL_REALTIME,
                                        m->p.usecPerFrame, nullptr) == 0;
   return &m->base;
}
