// Movie recording: the AVI writer storing 64 KiB chunks against plain sequential writes
// of the same bytes through the same write function (speed_ratio: target >= 0.9), and
// IMA ADPCM encoding against libavcodec's adpcm_ima_wav encoder on the same samples
// (speed_ratio: target >= 1.0).
//
// bench-target: BM_AviChunks* speed_ratio >= 0.9 -- AVI chunks against plain sequential writes
// bench-target: BM_AviLayoutFloor* speed_ratio report -- a header and its chunk as two plain writes against the chunk alone (the layout's floor)
// bench-target: BM_ImaAdpcm* speed_ratio >= 1.0 -- IMA ADPCM against libavcodec's encoder
extern "C" {
#include <libavcodec/avcodec.h>
}
#include <fcntl.h>
#include <math.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

#include "audio.h"
#include "aviWriter.h"
#include "bench_ratio.h"

namespace {

struct Sink {
   int fd;
};

Bool
SinkWrite(void *clientData, uint64 offset, const void *data, size_t length)
{
   return pwrite(static_cast<Sink *>(clientData)->fd, data, length, offset) ==
          (ssize_t)length;
}

// A sink on a file of its own, gone from the file system as soon as it is open.
Sink
TempSink()
{
   char path[] = "/tmp/benchAviXXXXXX";
   Sink sink = {mkstemp(path)};
   unlink(path);
   return sink;
}

// The baseline: the chunks' data alone, one sequential write a chunk.
void
WriteDataAlone(Sink &sink, const std::vector<uint8> &chunk, int chunks)
{
   uint64 off = 0;
   for (int i = 0; i < chunks; i++) {
      SinkWrite(&sink, off, chunk.data(), chunk.size());
      off += chunk.size();
   }
}

} // namespace

static void
BM_AviChunks(benchmark::State &state)
{
   const int chunks = 1024;
   std::vector<uint8> chunk(64 * 1024, 0x5A);
   Sink sink = TempSink();
   RunPair(state,
           [&] {
              AVIWriter *w = AVIWriter_OpenVideoOnly(SinkWrite, &sink, 24, 0, 40000);
              for (int i = 0; i < chunks; i++) {
                 AVIWriter_WriteVideo(w, chunk.data(), chunk.size(), TRUE);
              }
              AVIWriter_Close(w);
           },
           [&] { WriteDataAlone(sink, chunk, chunks); },
           double(chunks) * chunk.size());
   close(sink.fd);
}
BENCHMARK(BM_AviChunks)->Unit(benchmark::kMillisecond)->MinTime(2);

// The floor of the layout: each chunk's 8-byte header and its data as two writes through
// the same function (the write function takes one buffer, and the format puts a header
// before every chunk), against the data alone.
static void
BM_AviLayoutFloor(benchmark::State &state)
{
   const int chunks = 1024;
   std::vector<uint8> chunk(64 * 1024, 0x5A);
   uint8 header[8] = {'0', '0', 'd', 'b', 0, 0, 1, 0};
   Sink sink = TempSink();
   RunPair(state,
           [&] {
              uint64 off = 0;
              for (int i = 0; i < chunks; i++) {
                 SinkWrite(&sink, off, header, sizeof header);
                 SinkWrite(&sink, off + 8, chunk.data(), chunk.size());
                 off += 8 + chunk.size();
              }
           },
           [&] { WriteDataAlone(sink, chunk, chunks); },
           double(chunks) * chunk.size());
   close(sink.fd);
}
BENCHMARK(BM_AviLayoutFloor)->Unit(benchmark::kMillisecond)->MinTime(2);

static void
BM_ImaAdpcm(benchmark::State &state)
{
   const int blocks = 200;
   const int n = IMAADPCM_SAMPLES_PER_BLOCK;
   std::vector<int16> pcm(size_t(blocks) * n);
   for (size_t i = 0; i < pcm.size(); i++) {
      pcm[i] = int16(12000 * sin(i * 0.142) + (rand() % 2000 - 1000));
   }
   const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_ADPCM_IMA_WAV);
   AVCodecContext *ctx = avcodec_alloc_context3(codec);
   ctx->sample_rate = 44100;
   ctx->ch_layout = AV_CHANNEL_LAYOUT_MONO;
   ctx->sample_fmt = AV_SAMPLE_FMT_S16P;
   ctx->block_align = 1024;
   if (avcodec_open2(ctx, codec, nullptr) < 0 || ctx->frame_size != n) {
      state.SkipWithError("libavcodec's adpcm_ima_wav encoder is not usable here");
      return;
   }
   AVFrame *frame = av_frame_alloc();
   frame->nb_samples = n;
   frame->format = ctx->sample_fmt;
   av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
   av_frame_get_buffer(frame, 0);
   AVPacket *pkt = av_packet_alloc();
   std::vector<uint8> out(1024);
   IMAADPCMState st = {0, 0};
   RunPair(state,
           [&] {
              for (int b = 0; b < blocks; b++) {
                 const int16 *in = &pcm[size_t(b) * n];
                 st.predicted = in[0];
                 Audio_EncodeIMAADPCM(out.data() + 4, in + 1, 1, n - 1, &st);
                 benchmark::DoNotOptimize(out.data());
              }
           },
           [&] {
              for (int b = 0; b < blocks; b++) {
                 av_frame_make_writable(frame);
                 memcpy(frame->data[0], &pcm[size_t(b) * n], n * sizeof(int16));
                 avcodec_send_frame(ctx, frame);
                 while (avcodec_receive_packet(ctx, pkt) == 0) {
                    av_packet_unref(pkt);
                 }
              }
           });
   av_packet_free(&pkt);
   av_frame_free(&frame);
   avcodec_free_context(&ctx);
}
BENCHMARK(BM_ImaAdpcm)->Unit(benchmark::kMillisecond)->MinTime(1);

BENCHMARK_MAIN();
