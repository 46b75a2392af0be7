/*
 * OpenDML AVI writer.
 *
 * Everything from the hdrl list to the end of the odml list lies at fixed offsets of the
 * first segment, so the writer keeps those bytes as one image and rewrites it in place;
 * index space is reserved in 16384-byte chunks inside the movi lists.
 */
#include "aviWriter.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "hostinfo.h"
#include "vm_assert.h"

namespace {

constexpr uint64 kSegmentLimit = 1073741824;      // 1 GiB
constexpr uint32 kIndexChunkSize = 16384;
constexpr uint32 kIndexEntries = 2044;
constexpr uint32 kSuperEntries = 1067;
constexpr uint32 kSuperIndexSize = 24 + kSuperEntries * 16;  // 17096
constexpr VmTimeType kRewriteIntervalUS = 9999999;
/* A chunk this small (header, data and pad) goes out in one write from a copy: copying a
 * few KiB costs less than the second write call. */
constexpr uint32 kCoalescedChunk = 4096;

/* Offsets in the file of the fixed header areas (the image starts at kImageStart). */
constexpr uint32 kImageStart = 12;
constexpr uint32 kAvih = 32;           // main header data
constexpr uint32 kVideoStrh = 108;
constexpr uint32 kVideoStrf = 172;
constexpr uint32 kVideoSuper = 220;    // super index data
constexpr uint32 kAudioList = 17316;
constexpr uint32 kAudioStrh = 17336;
constexpr uint32 kAudioStrf = 17400;
constexpr uint32 kAudioExtra = 17418;

/* Fields of a stream header (strh data). */
constexpr uint32 kStrhLength = 32;
constexpr uint32 kStrhSuggested = 36;
constexpr uint32 kStrhRight = 52;
constexpr uint32 kStrhBottom = 54;

void Put16(uint8 *p, uint16 v) { p[0] = v & 0xFF; p[1] = v >> 8; }
void Put32(uint8 *p, uint32 v) { for (int i = 0; i < 4; i++) p[i] = (v >> (8 * i)) & 0xFF; }
void Put64(uint8 *p, uint64 v) { for (int i = 0; i < 8; i++) p[i] = (v >> (8 * i)) & 0xFF; }
uint32 Get32(const uint8 *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32)p[3] << 24; }
void PutFourCC(uint8 *p, const char *cc) { memcpy(p, cc, 4); }

struct Stream {
   uint8 index[kIndexChunkSize];   // the current standard index chunk
   uint32 entriesWritten;          // entries of it already in the file
   uint64 indexOffset;             // its file offset
   uint32 superIndex;              // image offset of the super index data
   uint32 strh;                    // image offset of the stream header data
   const char *chunkId;

   uint32 InUse() const { return Get32(index + 12); }
   uint64 Base() const {
      uint64 b = 0;
      for (int i = 7; i >= 0; i--) b = b << 8 | index[20 + i];
      return b;
   }
};

} // namespace

struct AVIWriter {
   AVIWriterWriteFunc write;
   void *clientData;
   uint64 offset;            // where the next chunk goes
   Bool inExtension;
   uint8 segmentHeader[12];
   uint64 segmentOffset;
   uint8 moviHeader[12];
   uint64 moviOffset;
   Stream streams[2];        // 0 video, 1 audio
   std::vector<uint8> image; // file bytes [kImageStart, odml end)
   uint32 odml;              // file offset of the odml list
   Bool hasAudio;
   Bool adpcm;
   uint32 usPerFrame;
   VmTimeType lastRewrite;
   Bool lastWriteOk;
   uint8 small[kCoalescedChunk];

   uint8 *At(uint32 fileOffset) { return image.data() + (fileOffset - kImageStart); }
   uint32 Field(uint32 fileOffset) { return Get32(At(fileOffset)); }
   void Add(uint32 fileOffset, uint32 n) { Put32(At(fileOffset), Field(fileOffset) + n); }
   Bool Write(uint64 off, const void *data, size_t len) {
      return write(clientData, off, data, len);
   }
};

namespace {

void
FillStreamHeader(uint8 *p, const char *type, uint32 handler, uint32 initialFrames,
                 uint32 scale, uint32 rate, uint32 quality, uint32 sampleSize)
{
   PutFourCC(p, type);
   Put32(p + 4, handler);
   Put32(p + 16, initialFrames);
   Put32(p + 20, scale);
   Put32(p + 24, rate);
   Put32(p + 40, quality);
   Put32(p + 44, sampleSize);
}

void
FillSuperIndexHeader(uint8 *p, const char *chunkId)
{
   PutFourCC(p - 8, "indx");
   Put32(p - 4, kSuperIndexSize);
   Put16(p, 4);      // entry size in 32-bit words
   p[2] = 0;         // sub-type
   p[3] = 0;         // an index of indexes
   PutFourCC(p + 8, chunkId);
}

/* A fresh standard index chunk, empty, whose base offset its first entry sets. */
void
StartIndexChunk(Stream *s, bool video)
{
   memset(s->index, 0, sizeof s->index);
   PutFourCC(s->index, video ? "ix00" : "ix01");
   Put32(s->index + 4, kIndexChunkSize - 8);
   Put16(s->index + 8, 2);
   s->index[10] = 0;
   s->index[11] = 1;  // an index of chunks
   PutFourCC(s->index + 16, s->chunkId);
   s->entriesWritten = 0;
}

Bool
WriteSegmentHeaders(AVIWriter *w)
{
   Put32(w->segmentHeader + 4, static_cast<uint32>(w->offset - w->segmentOffset - 8));
   Put32(w->moviHeader + 4, static_cast<uint32>(w->offset - w->moviOffset - 8));
   return w->Write(w->segmentOffset, w->segmentHeader, 12) &&
          w->Write(w->moviOffset, w->moviHeader, 12);
}

/* Brings the file up to date for one stream, leaving the current offset where it was. */
Bool
RewriteHeaders(AVIWriter *w, int stream)
{
   Stream *s = &w->streams[stream];
   w->lastRewrite = HostinfoSystemTimerUS();
   if (!WriteSegmentHeaders(w)) {
      return FALSE;
   }
   uint32 inUse = s->InUse();
   if (inUse > s->entriesWritten) {
      uint32 first = s->entriesWritten;
      if (!w->Write(s->indexOffset + 32 + 8 * first, s->index + 32 + 8 * first,
                    8 * (inUse - first)) ||
          !w->Write(s->indexOffset + 8, s->index + 8, 24)) {
         return FALSE;
      }
      s->entriesWritten = inUse;
   }
   return w->Write(kImageStart, w->image.data(), w->image.size());
}

Bool
RewriteAll(AVIWriter *w)
{
   Bool ok = RewriteHeaders(w, 0);
   if (w->hasAudio) {
      ok = RewriteHeaders(w, 1) && ok;
   }
   return ok;
}

Bool
StartExtension(AVIWriter *w)
{
   if (!RewriteAll(w)) {
      return FALSE;
   }
   uint8 seg[12], movi[12];
   PutFourCC(seg, "RIFF");
   Put32(seg + 4, 16);
   PutFourCC(seg + 8, "AVIX");
   PutFourCC(movi, "LIST");
   Put32(movi + 4, 4);
   PutFourCC(movi + 8, "movi");
   if (!w->Write(w->offset, seg, 12) || !w->Write(w->offset + 12, movi, 12)) {
      return FALSE;
   }
   memcpy(w->segmentHeader, seg, 12);
   memcpy(w->moviHeader, movi, 12);
   w->segmentOffset = w->offset;
   w->moviOffset = w->offset + 12;
   w->offset += 24;
   w->inExtension = TRUE;
   return TRUE;
}

/* Adds the entry of a chunk whose data lies at dataOffset, opening a new index chunk
 * (right after that data) when the current one is full or out of reach of its base. */
Bool
AddIndexEntry(AVIWriter *w, int stream, uint64 dataOffset, uint32 sizeAndFlag)
{
   Stream *s = &w->streams[stream];
   uint32 inUse = s->InUse();
   if (inUse >= kIndexEntries || dataOffset - s->Base() >= (1ULL << 32)) {
      uint8 *super = w->At(s->superIndex);
      uint32 superInUse = Get32(super + 4);
      uint32 videoInUse = Get32(w->At(kVideoSuper) + 4);
      if (superInUse >= kSuperEntries || (stream == 1 && videoInUse >= kSuperEntries)) {
         return FALSE;
      }
      if (!RewriteHeaders(w, stream)) {
         return FALSE;
      }
      StartIndexChunk(s, stream == 0);
      Put64(s->index + 20, dataOffset);
      if (!w->Write(w->offset, s->index, kIndexChunkSize)) {
         return FALSE;
      }
      s->indexOffset = w->offset;
      w->offset += kIndexChunkSize;
      uint8 *e = super + 24 + 16 * superInUse;
      Put64(e, s->indexOffset);
      Put32(e + 8, kIndexChunkSize);
      Put32(e + 12, 0);
      Put32(super + 4, superInUse + 1);
      inUse = 0;
   }
   uint8 *e = s->index + 32 + 8 * inUse;
   Put32(e, static_cast<uint32>(dataOffset - s->Base()));
   Put32(e + 4, sizeAndFlag);
   Put32(s->index + 12, inUse + 1);
   return TRUE;
}

Bool
WriteChunk(AVIWriter *w, int stream, const void *data, uint32 size, Bool key)
{
   Stream *s = &w->streams[stream];
   if (stream == 1 && !w->adpcm) {
      key = TRUE;  // every PCM block is a key frame
   }
   /* The limit counts what the segment really holds, not the size stored at the last
    * header rewrite: between rewrites (up to 2044 chunks or 10 s) large chunks could
    * otherwise carry a segment past its 32-bit size field. */
   uint64 segmentSize = w->offset - w->segmentOffset - 8;
   uint64 needed = uint64(size) + segmentSize + 8 +
                   (s->InUse() >= kIndexEntries - 1 ? kIndexChunkSize : 0);
   if (needed > kSegmentLimit && !StartExtension(w)) {
      w->lastWriteOk = FALSE;
      return FALSE;
   }

   /* The chunk counts only once all of it is stored: a failed piece leaves the offset
    * where the chunk began, so the next chunk takes its place and the movi list stays
    * a clean sequence of chunks. */
   uint8 header[8];
   PutFourCC(header, s->chunkId);
   Put32(header + 4, size);
   static const uint8 pad = 0;
   uint64 dataOffset = w->offset + 8;
   Bool ok;
   if (8 + uint64(size) + (size & 1) <= kCoalescedChunk) {
      memcpy(w->small, header, 8);
      if (size > 0) {
         memcpy(w->small + 8, data, size);
      }
      if (size & 1) {
         w->small[8 + size] = pad;
      }
      ok = w->Write(w->offset, w->small, 8 + size + (size & 1));
   } else {
      ok = w->Write(w->offset, header, 8) && w->Write(dataOffset, data, size) &&
           ((size & 1) == 0 || w->Write(dataOffset + size, &pad, 1));
   }
   if (ok) {
      w->offset = dataOffset + size + (size & 1);
      ok = AddIndexEntry(w, stream, dataOffset, size | (key ? 0 : 0x80000000u));
   }
   w->lastWriteOk = ok;
   if (ok && HostinfoSystemTimerUS() - w->lastRewrite > kRewriteIntervalUS) {
      ok = RewriteAll(w);
   }
   return ok;
}

AVIWriter *
NewWriter(AVIWriterWriteFunc write, void *clientData, uint32 bitsPerPixel,
          uint32 codecFourCC, uint32 usPerFrame, int32 sampleRate, Bool stereo, Bool adpcm)
{
   AVIWriter *w = new AVIWriter();
   w->write = write;
   w->clientData = clientData;
   w->hasAudio = sampleRate > 0;
   w->adpcm = w->hasAudio && adpcm;
   w->usPerFrame = usPerFrame;
   uint32 extra = w->adpcm ? 2 : 0;
   w->odml = w->hasAudio ? 34522 + extra : kAudioList;
   w->image.assign(w->odml + 268 - kImageStart, 0);

   Put32(w->segmentHeader + 0, 0);
   PutFourCC(w->segmentHeader, "RIFF");
   PutFourCC(w->segmentHeader + 8, "AVI ");

   PutFourCC(w->At(12), "LIST");
   Put32(w->At(16), w->hasAudio ? 34770 + extra : 17564);
   PutFourCC(w->At(20), "hdrl");
   PutFourCC(w->At(24), "avih");
   Put32(w->At(28), 56);
   Put32(w->At(kAvih + 0), usPerFrame);
   Put32(w->At(kAvih + 12), w->hasAudio ? 0x110 : 0x10);
   Put32(w->At(kAvih + 24), w->hasAudio ? 2 : 1);
   Put32(w->At(kAvih + 32), 320);
   Put32(w->At(kAvih + 36), 240);

   PutFourCC(w->At(88), "LIST");
   Put32(w->At(92), 17220);
   PutFourCC(w->At(96), "strl");
   PutFourCC(w->At(100), "strh");
   Put32(w->At(104), 56);
   FillStreamHeader(w->At(kVideoStrh), "vids", codecFourCC, 0, usPerFrame, 1000000,
                    0xFFFFFFFF, 0);
   Put16(w->At(kVideoStrh + kStrhRight), 320);
   Put16(w->At(kVideoStrh + kStrhBottom), 240);
   PutFourCC(w->At(164), "strf");
   Put32(w->At(168), 40);
   Put32(w->At(kVideoStrf + 0), 40);
   Put32(w->At(kVideoStrf + 4), 320);
   Put32(w->At(kVideoStrf + 8), 240);
   Put16(w->At(kVideoStrf + 12), 1);
   Put16(w->At(kVideoStrf + 14), static_cast<uint16>(bitsPerPixel));
   Put32(w->At(kVideoStrf + 16), codecFourCC);
   FillSuperIndexHeader(w->At(kVideoSuper), "00dc");

   w->streams[0].chunkId = "00dc";
   w->streams[0].superIndex = kVideoSuper;
   w->streams[0].strh = kVideoStrh;
   w->streams[1].chunkId = "01wb";

   if (w->hasAudio) {
      uint32 channels = stereo ? 2 : 1;
      uint32 blockAlign = w->adpcm ? 1024 * channels : 2 * channels;
      uint32 avgBytes = w->adpcm
         ? static_cast<uint32>(uint64(sampleRate) * blockAlign / 2041)
         : static_cast<uint32>(sampleRate) * blockAlign;
      PutFourCC(w->At(kAudioList), "LIST");
      Put32(w->At(kAudioList + 4), 17198 + extra);
      PutFourCC(w->At(kAudioList + 8), "strl");
      PutFourCC(w->At(kAudioList + 12), "strh");
      Put32(w->At(kAudioList + 16), 56);
      uint32 handler;
      memcpy(&handler, "data", 4);
      FillStreamHeader(w->At(kAudioStrh), "auds", handler, 1, blockAlign, avgBytes, 0,
                       blockAlign);
      PutFourCC(w->At(kAudioStrh + 56), "strf");
      Put32(w->At(kAudioStrh + 60), 18 + extra);
      uint8 *wfx = w->At(kAudioStrf);
      Put16(wfx + 0, w->adpcm ? 0x11 : 1);
      Put16(wfx + 2, static_cast<uint16>(channels));
      Put32(wfx + 4, static_cast<uint32>(sampleRate));
      Put32(wfx + 8, avgBytes);
      Put16(wfx + 12, static_cast<uint16>(blockAlign));
      Put16(wfx + 14, w->adpcm ? 4 : 16);
      Put16(wfx + 16, static_cast<uint16>(extra));
      if (w->adpcm) {
         Put16(w->At(kAudioExtra), 2041);
      }
      FillSuperIndexHeader(w->At(kAudioExtra + extra + 8), "01wb");
      w->streams[1].superIndex = kAudioExtra + extra + 8;
      w->streams[1].strh = kAudioStrh;
   }

   PutFourCC(w->At(w->odml), "LIST");
   Put32(w->At(w->odml + 4), 260);
   PutFourCC(w->At(w->odml + 8), "odml");
   PutFourCC(w->At(w->odml + 12), "dmlh");
   Put32(w->At(w->odml + 16), 248);

   /* Both index buffers start full, so each stream's first chunk opens an index chunk. */
   for (Stream &s : w->streams) {
      StartIndexChunk(&s, &s == &w->streams[0]);
      Put32(s.index + 12, kIndexEntries);
      s.entriesWritten = kIndexEntries;
   }
   return w;
}

} // namespace

extern "C" {

AVIWriter *
AVIWriter_Open(AVIWriterWriteFunc write, void *clientData, uint32 bitsPerPixel,
               uint32 codecFourCC, uint32 usPerFrame, int32 audioSampleRate, Bool stereo,
               Bool adpcm)
{
   if (write == nullptr) {
      return nullptr;
   }
   AVIWriter *w = NewWriter(write, clientData, bitsPerPixel, codecFourCC, usPerFrame,
                            audioSampleRate, stereo, adpcm);
   uint64 headerEnd = w->odml + 268;
   Put32(w->segmentHeader + 4, static_cast<uint32>(headerEnd - 8));

   /* JUNK pads to the next 2048-byte boundary (and holds at least its six-byte tag), so
    * the movi list starts on a boundary. */
   uint32 r = static_cast<uint32>((headerEnd + 14) % 2048);
   uint32 junkSize = r == 0 ? 6 : 2048 - r + 6;
   std::vector<uint8> junk(8 + junkSize, 0);
   PutFourCC(junk.data(), "JUNK");
   Put32(junk.data() + 4, junkSize);
   memcpy(junk.data() + 8, "Zorvik", 6);

   w->moviOffset = headerEnd + junk.size();
   PutFourCC(w->moviHeader, "LIST");
   Put32(w->moviHeader + 4, 4);
   PutFourCC(w->moviHeader + 8, "movi");

   Bool ok = w->Write(0, w->segmentHeader, 12) &&
             w->Write(kImageStart, w->image.data(), w->image.size()) &&
             w->Write(headerEnd, junk.data(), junk.size()) &&
             w->Write(w->moviOffset, w->moviHeader, 12);
   if (!ok) {
      delete w;
      return nullptr;
   }
   w->segmentOffset = 0;
   w->offset = w->moviOffset + 12;
   Put32(w->segmentHeader + 4, static_cast<uint32>(w->offset - 8));
   w->lastRewrite = HostinfoSystemTimerUS();
   w->lastWriteOk = TRUE;
   return w;
}

AVIWriter *
AVIWriter_OpenVideoOnly(AVIWriterWriteFunc write, void *clientData, uint32 bitsPerPixel,
                        uint32 codecFourCC, uint32 usPerFrame)
{
   return AVIWriter_Open(write, clientData, bitsPerPixel, codecFourCC, usPerFrame, 0, FALSE,
                         FALSE);
}

Bool
AVIWriter_WriteFrame(AVIWriter *w, const void *video, uint32 videoSize, Bool videoKey,
                     const void *audio, uint32 audioSize, uint32 audioDuration, Bool audioKey)
{
   Bool ok = WriteChunk(w, 0, video, videoSize, videoKey);
   if (ok) {
      w->Add(w->odml + 20, 1);
      if (!w->inExtension) {
         uint8 *super = w->At(kVideoSuper);
         w->Add(kAvih + 16, 1);
         w->Add(kVideoStrh + kStrhLength, 1);
         w->Add(kVideoSuper + 24 + 16 * (Get32(super + 4) - 1) + 12, 1);
      }
   }
   if (w->hasAudio && audio != nullptr && audioSize > 0) {
      if (WriteChunk(w, 1, audio, audioSize, audioKey)) {
         Stream &s = w->streams[1];
         w->Add(kAudioStrh + kStrhLength, audioDuration);
         w->Add(s.superIndex + 24 + 16 * (Get32(w->At(s.superIndex) + 4) - 1) + 12,
                audioDuration);
      } else {
         ok = FALSE;
      }
   }

   uint8 *videoSuggested = w->At(kVideoStrh + kStrhSuggested);
   Put32(videoSuggested, std::max(Get32(videoSuggested), videoSize));
   if (w->hasAudio) {
      uint8 *audioSuggested = w->At(kAudioStrh + kStrhSuggested);
      Put32(audioSuggested, std::max(Get32(audioSuggested), audioSize));
   }
   uint64 both = uint64(videoSize) + audioSize;
   if (both > w->Field(kAvih + 28)) {
      Put32(w->At(kAvih + 28), static_cast<uint32>(both));
      uint32 perSecond = w->usPerFrame ? 1000000 / w->usPerFrame : 0;
      Put32(w->At(kAvih + 4), static_cast<uint32>(both * perSecond));
   }
   return ok;
}

Bool
AVIWriter_WriteVideo(AVIWriter *w, const void *data, uint32 size, Bool key)
{
   return AVIWriter_WriteFrame(w, data, size, key, nullptr, 0, 0, FALSE);
}

Bool
AVIWriter_WriteAudio(AVIWriter *w, const void *data, uint32 size, uint32 duration, Bool key)
{
   return AVIWriter_WriteFrame(w, nullptr, 0, FALSE, data, size, duration, key);
}

Bool
AVIWriter_WriteEmptyFrame(AVIWriter *w)
{
   return AVIWriter_WriteFrame(w, nullptr, 0, FALSE, nullptr, 0, 0, FALSE);
}

Bool
AVIWriter_UpdateFrameSize(AVIWriter *w, uint32 width, uint32 height)
{
   if (width > w->Field(kAvih + 32)) {
      Put32(w->At(kAvih + 32), width);
      Put16(w->At(kVideoStrh + kStrhRight), static_cast<uint16>(width));
      Put32(w->At(kVideoStrf + 4), width);
   }
   if (height > w->Field(kAvih + 36)) {
      Put32(w->At(kAvih + 36), height);
      Put16(w->At(kVideoStrh + kStrhBottom), static_cast<uint16>(height));
      Put32(w->At(kVideoStrf + 8), height);
   }
   return TRUE;
}

/* After a failed write nothing more is stored, and the close says so: the file on disk
 * is then not a complete recording. */
Bool
AVIWriter_Close(AVIWriter *w)
{
   if (w == nullptr) {
      return FALSE;
   }
   Bool ok = w->lastWriteOk && RewriteAll(w);
   delete w;
   return ok;
}

} // extern "C"
