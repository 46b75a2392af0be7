// The VM's console over the typed message protocol, as a running VM speaks it to a remote
// console: "ServerMKS" on an inherited socket. On the console's initial request it paints
// its screen (a pattern the tests recompute) with a layout, a raw update, a run-length
// and a hextile rectangle, a fill and a copy, and a cursor (depth 32 only). Update
// requests get an update start at once and the end after the current delay. What the
// console sends (keys, pointer events, grabs, focus, clipboard texts) and the paint are
// kept for typed-input.
//
// The session lives on a thread of its own that runs the process's poll loop (the typed
// layer lives on it); the command loop hands it one line at a time through a pipe and
// waits for the answer, so only that thread ever touches the typed layer.
//
//   typed-serve <fd> [depth 32|16|8] [size WxH] [version M.m] [ssl CERT KEY]
//                      serve the console on the connected socket fd (TLS as the server
//                      side first with ssl); answers once the session reads
//   typed power-on     the VM's power-on: the console's session starts drawing
//   typed delay <ms>   how long each update end waits
//   typed post <n> [values]   message n with up to 16 integer words
//   typed ppm <path>   the screen as the last paint left it, as a PPM
//   typed stop         disconnect and end the thread
//   typed-input        what came since the last typed-input, "|"-separated ("none")
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <initializer_list>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ipc.h"
#include "kyrnfer.h"
#include "log.h"
#include "pollDefault.h"
#include "pollInterface.h"
#include "raster.h"
#include "ssl.h"
#include "standin.h"

namespace standin {

namespace {

struct Options {
   int fd = -1;
   uint32 depth = 32;       // 32 true colour, 16 (5-6-5) or 8 (palette)
   uint32 width = 64, height = 48;
   int major = 13, minor = 1;
   std::string cert, key;
};

struct Typed {
   std::thread thread;
   int toThread[2] = {-1, -1};   // command lines in
   int fromThread[2] = {-1, -1}; // answer lines out
   bool running = false;
   std::mutex lock;              // guards input
   std::vector<std::string> input;
   // Only the session's thread touches these.
   Options opt;
   Bool exit = FALSE;
   IPCThread *mks = nullptr;
   int64 delayUS = 0;
   std::vector<uint32> model;    // the screen in the guest's pixel format
   uint32 palette[256] = {};
   struct Pending {
      uintptr_t counter, stamp;
   } pending[64] = {};           // the console never has more than its limit out
   uint32 next = 0;
};

Typed gTyped;

void Note(const std::string &line)
{
   std::lock_guard<std::mutex> g(gTyped.lock);
   gTyped.input.push_back(line);
}

std::string Words(const uintptr_t *w, int n)
{
   std::string out;
   for (int i = 0; i < n; i++) {
      out += " " + std::to_string((int32)w[i]);
   }
   return out;
}

void Post(int number, std::initializer_list<uintptr_t> words)
{
   KyrnFer(number, gTyped.mks, std::data(words));
}

uintptr_t P(const void *p) { return reinterpret_cast<uintptr_t>(p); }

uint32 PixelBytes() { return gTyped.opt.depth == 32 ? 4 : gTyped.opt.depth == 16 ? 2 : 1; }

// The screen's pattern in the guest's format.
uint32 GuestPixel(uint32 x, uint32 y)
{
   uint32 v = ((x * 4) & 0xff) << 16 | ((y * 5) & 0xff) << 8 | ((x * 7 + y * 13) & 0xff);
   if (gTyped.opt.depth == 16) {
      return ((v >> 19) & 0x1f) << 11 | ((v >> 10) & 0x3f) << 5 | ((v >> 3) & 0x1f);
   }
   return gTyped.opt.depth == 8 ? (x + 3 * y) & 0xff : v;
}

// A guest pixel as a screen shows it (the low bits of a 5-6-5 channel are zero).
uint32 Shown(uint32 p)
{
   if (gTyped.opt.depth == 16) {
      return ((p >> 11) & 0x1f) << 19 | ((p >> 5) & 0x3f) << 10 | (p & 0x1f) << 3;
   }
   return gTyped.opt.depth == 8 ? gTyped.palette[p & 0xff] : p;
}

// The screen packed as guest memory, one row after the other.
std::vector<uint8> GuestBytes()
{
   uint32 b = PixelBytes();
   std::vector<uint8> out(gTyped.model.size() * b + 4);
   for (size_t i = 0; i < gTyped.model.size(); i++) {
      memcpy(&out[i * b], &gTyped.model[i], b);
   }
   return out;
}

void SendCompressed(int number, int type, uint32 x, uint32 y, uint32 w, uint32 h)
{
   std::vector<uint8> out((size_t)w * h * 8 + 4096);
   std::vector<uint8> guest = GuestBytes();
   uint32 b = PixelBytes();
   int32 n = Raster_CmpRect(guest.data(), gTyped.opt.width * b, b, type, x, y, w, h,
                            out.data(), (uint32)out.size());
   if (n < 0) {
      Note("compress failed");
      return;
   }
   Post(number, {x, y, w, h, P(out.data()), ((uint32)n + 3) / 4});
}

void Paint()
{
   const uint32 W = gTyped.opt.width, H = gTyped.opt.height, b = PixelBytes();
   gTyped.model.assign((size_t)W * H, 0);
   for (uint32 y = 0; y < H; y++) {
      for (uint32 x = 0; x < W; x++) {
         gTyped.model[y * W + x] = GuestPixel(x, y);
      }
   }
   if (gTyped.opt.depth == 16) {
      Post(200, {W, H, 0, 0, 16, 4, W * 2, 16, W, H, 0xf800, 0x7e0, 0x1f});
   } else if (gTyped.opt.depth == 8) {
      Post(200, {W, H, 0, 0, 8, 3, W, 8, W, H, 0, 0, 0});
      for (uint32 i = 0; i < 256; i++) {
         gTyped.palette[i] = ((i * 5) & 0xff) << 16 | (255 - i) << 8 | ((i * 3) & 0xff);
      }
      Post(204, {0, 256, P(gTyped.palette), 256});
   } else {
      Post(200, {W, H, 0, 0, 24, 4, W * 4, 32, W, H, 0xff0000, 0xff00, 0xff});
   }
   // Raw: the top half, as its own rows.
   std::vector<uint8> guest = GuestBytes();
   Post(201, {0, 0, W, H / 2, P(guest.data()), (W * (H / 2) * b + 3) / 4});
   SendCompressed(202, RASTER_CMP_RLE, 0, H / 2, W / 2, H - H / 2);
   SendCompressed(203, RASTER_CMP_HEXTILE, W / 2, H / 2, W - W / 2, H - H / 2);
   // A fill that reaches past the right edge is clipped there.
   uint32 fill = gTyped.opt.depth == 16 ? 0x1234 : gTyped.opt.depth == 8 ? 0x56 : 0x00123456;
   Post(205, {W - 6, 4, 20, 8, fill, 3});
   for (uint32 y = 4; y < 12; y++) {
      for (uint32 x = W - 6; x < W; x++) {
         gTyped.model[y * W + x] = fill;
      }
   }
   Post(206, {20, 20, 10, 10, 3, 0, 0});
   std::vector<uint32> copy(gTyped.model);
   for (uint32 y = 0; y < 10; y++) {
      for (uint32 x = 0; x < 10; x++) {
         gTyped.model[(20 + y) * W + 20 + x] = copy[y * W + x];
      }
   }
   // A 2x2 cursor: a one-bit AND mask (one word a row), then a full-depth XOR image.
   if (gTyped.opt.depth == 32) {
      static const uint32 cursor[6] = {0xc0000000u, 0xc0000000u, 0xffffff, 0, 0, 0xffffff};
      Post(207, {5, 1, 1, 2, 2, 1, 32, P(cursor), 6});
      Post(208, {5, 1, 10, 10});
   }
   Note("painted");
}

bool WritePpm(const std::string &path)
{
   if (gTyped.model.empty()) {
      return false;
   }
   FILE *f = fopen(path.c_str(), "wb");
   if (f == nullptr) {
      return false;
   }
   fprintf(f, "P6\n%u %u\n255\n", gTyped.opt.width, gTyped.opt.height);
   for (uint32 p : gTyped.model) {
      uint32 v = Shown(p);
      uint8 rgb[3] = {(uint8)(v >> 16), (uint8)(v >> 8), (uint8)v};
      fwrite(rgb, 1, 3, f);
   }
   return fclose(f) == 0;
}

void RequestInitial(uintptr_t *) { Paint(); }

void SendEnd(void *data)
{
   auto *p = static_cast<Typed::Pending *>(data);
   if (gTyped.mks != nullptr) {
      Post(211, {p->counter, p->stamp});
   }
}

void RequestUpdate(uintptr_t *w)
{
   Post(210, {w[1], 0});
   Typed::Pending *p = &gTyped.pending[gTyped.next++ % 64];
   *p = Typed::Pending{w[0], w[1]};
   if (gTyped.delayUS <= 0) {
      SendEnd(p);
   } else {
      Poll_CallbackTimer(SendEnd, p, gTyped.delayUS, FALSE, nullptr);
   }
}

void RequestKeyboard(uintptr_t *w) { Note("key" + Words(w, 2)); }
void RequestMouse(uintptr_t *w) { Note("mouse" + Words(w, 7)); }
void RequestMouse2(uintptr_t *w) { Note("mouse2" + Words(w, 9)); }

void UpdateSelection(uintptr_t *w)
{
   int32 len = (int32)w[0];
   uint32 count = (uint32)w[2];
   if (len < 0 || (uint64)len > (uint64)count * 4) {
      Note("selection bad");
      return;
   }
   Note("selection " + std::to_string(len) + " " +
        std::string(reinterpret_cast<const char *>(w[1]), (size_t)len));
}

void ClearSelection(uintptr_t *) { Note("selection cleared"); }
void GrabXY(uintptr_t *w) { Note("grab" + Words(w, 4)); }
void Focus(uintptr_t *w) { Note("focus" + Words(w, 1)); }

void Disconnected(IPCThread *, void *, Bool)
{
   gTyped.mks = nullptr;
   Note("disconnected");
}

// One command on the session's thread.
std::string Run(const std::vector<std::string> &w)
{
   if (w.size() == 1 && w[0] == "stop") {
      gTyped.exit = TRUE;
      return "ok";
   }
   if (w.size() == 2 && w[0] == "ppm") {
      return WritePpm(w[1]) ? "ok" : "error no picture";
   }
   if (w.size() == 2 && w[0] == "delay") {
      gTyped.delayUS = strtoll(w[1].c_str(), nullptr, 10) * 1000;
      return "ok delay " + w[1];
   }
   if (gTyped.mks == nullptr) {
      return "error disconnected";
   }
   if (w.size() == 1 && w[0] == "power-on") {
      KyrnFer(160, gTyped.mks, nullptr);
      return "ok power-on";
   }
   if (w.size() >= 2 && w.size() <= 18 && w[0] == "post") {
      uintptr_t words[16] = {};
      for (size_t i = 2; i < w.size(); i++) {
         words[i - 2] = (uintptr_t)(intptr_t)strtol(w[i].c_str(), nullptr, 0);
      }
      int n = (int)strtol(w[1].c_str(), nullptr, 0);
      KyrnFer(n, gTyped.mks, words);
      return "ok post " + w[1];
   }
   return "error usage";
}

void OnCommand(void *)
{
   // One line per write: the command loop waits for each answer before the next.
   char buf[4096];
   ssize_t n = read(gTyped.toThread[0], buf, sizeof buf - 1);
   if (n <= 0) {
      gTyped.exit = TRUE;
      return;
   }
   buf[n] = '\0';
   std::istringstream words(buf);
   std::vector<std::string> w;
   for (std::string x; words >> x;) {
      w.push_back(x);
   }
   std::string answer = Run(w) + "\n";
   if (write(gTyped.fromThread[1], answer.data(), answer.size()) != (ssize_t)answer.size()) {
      gTyped.exit = TRUE;
   }
}

// Declares this side, connects the console's socket and starts reading; the answer for
// the command loop.
std::string Connect()
{
   IPC_Init(nullptr);
   IPCThreadDesc me = {"ServerMKS", 136, 0x80000, FALSE};
   IPC_DeclareModule(&me);
   IPC_RegisterHandlers();
   IPC_SetAcceptedVersion(gTyped.opt.major, gTyped.opt.minor);
   static const struct {
      int number;
      KyrnFerHandler fn;
   } kHandlers[] = {
      {190, RequestInitial}, {191, RequestUpdate}, {192, RequestKeyboard},
      {193, RequestMouse},   {194, RequestMouse2}, {195, UpdateSelection},
      {196, ClearSelection}, {197, GrabXY},        {198, Focus},
   };
   for (const auto &h : kHandlers) {
      KyrnFer_RegisterHandler(h.number, 136, h.fn);
   }
   KyrnFer_Init();
   bool secure = !gTyped.opt.cert.empty();
   if (secure) {
      SSL_Init(nullptr, "/usr/lib/zorvik", "libdir");
      SSL_SetServerCertPaths(gTyped.opt.cert.c_str(), gTyped.opt.key.c_str());
      SSL_SetRequireServerCert(TRUE);
   }
   IPCTransport *tr = IPC_CreateSocketTransport(
      secure ? IPC_TRANSPORT_SSL_SERVER : IPC_TRANSPORT_SOCKET, gTyped.opt.fd, FALSE, nullptr);
   if (tr == nullptr) {
      return "error no connection";
   }
   IPCThreadDesc mks = {"MKS", 136, 0x100000, TRUE};
   gTyped.mks = IPC_DeclareThread(&mks, tr);
   if (gTyped.mks == nullptr || IPC_StartReading(gTyped.mks) != 0) {
      gTyped.mks = nullptr;
      return "error cannot read the connection";
   }
   IPC_SetDisconnectHandler(gTyped.mks, Disconnected, nullptr);
   return "ok typed " + std::to_string(gTyped.opt.major) + "." + std::to_string(gTyped.opt.minor);
}

void ThreadMain()
{
   if (!ClaimPollLoop()) {
      std::string busy = "error the poll loop serves another session\n";
      if (write(gTyped.fromThread[1], busy.data(), busy.size()) < 0) {
         // The command loop's wait ends without an answer.
      }
      return;
   }
   PollDefault_Install();
   std::string ready = Connect();
   bool ok = ready.rfind("ok", 0) == 0;
   ready += "\n";
   if (write(gTyped.fromThread[1], ready.data(), ready.size()) < 0) {
      ok = false;
   }
   if (ok) {
      Poll_Callback(POLL_CS_MAIN, POLL_FLAG_READ | POLL_FLAG_PERIODIC, OnCommand, nullptr,
                    POLL_DEVICE, gTyped.toThread[0], nullptr);
      while (!gTyped.exit) {
         Poll_LoopTimeout(FALSE, nullptr, POLL_CLASS_MAIN, 100000);
      }
      Poll_CallbackRemove(POLL_CS_MAIN, POLL_FLAG_READ | POLL_FLAG_PERIODIC, OnCommand,
                          nullptr, POLL_DEVICE);
   }
   KyrnFer_Exit();
   IPC_Shutdown();
   gTyped.mks = nullptr;
   Poll_Exit();
   ReleasePollLoop();
}

// The answer line from the session's thread, bounded in time.
std::string Answer(int ms)
{
   std::string line;
   for (int guard = 0; guard < 4096; guard++) {
      struct pollfd p = {gTyped.fromThread[0], POLLIN, 0};
      if (poll(&p, 1, ms) <= 0) {
         return "error no answer";
      }
      char c;
      if (read(gTyped.fromThread[0], &c, 1) != 1) {
         return "error no answer";
      }
      if (c == '\n') {
         return line;
      }
      line += c;
   }
   return "error long answer";
}

bool ParseOptions(const std::vector<std::string> &args, Options *o)
{
   if (args.empty()) {
      return false;
   }
   char *end = nullptr;
   long fd = strtol(args[0].c_str(), &end, 10);
   if (*end != '\0' || fd < 0 || fd > 1023) {
      return false;
   }
   o->fd = (int)fd;
   for (size_t i = 1; i < args.size(); i++) {
      bool more = i + 1 < args.size();
      if (args[i] == "depth" && more) {
         o->depth = (uint32)atoi(args[++i].c_str());
         if (o->depth != 32 && o->depth != 16 && o->depth != 8) {
            return false;
         }
      } else if (args[i] == "size" && more) {
         unsigned w = 0, h = 0;
         if (sscanf(args[++i].c_str(), "%ux%u", &w, &h) != 2 || w < 32 || h < 32 ||
             w > 1024 || h > 768) {
            return false;
         }
         o->width = w;
         o->height = h;
      } else if (args[i] == "version" && more) {
         if (sscanf(args[++i].c_str(), "%d.%d", &o->major, &o->minor) != 2) {
            return false;
         }
      } else if (args[i] == "ssl" && i + 2 < args.size()) {
         o->cert = args[++i];
         o->key = args[++i];
      } else {
         return false;
      }
   }
   return true;
}

void ClosePipes()
{
   for (int *p : {gTyped.toThread, gTyped.fromThread}) {
      for (int i = 0; i < 2; i++) {
         if (p[i] >= 0) {
            close(p[i]);
            p[i] = -1;
         }
      }
   }
}

std::string Serve(Process &, const std::vector<std::string> &args)
{
   Options o;
   if (gTyped.running || !ParseOptions(args, &o)) {
      return "error usage typed-serve <fd> [depth 32|16|8] [size WxH] [version M.m]"
             " [ssl CERT KEY]";
   }
   ClosePipes();
   if (pipe(gTyped.toThread) != 0 || pipe(gTyped.fromThread) != 0) {
      return std::string("error ") + strerror(errno);
   }
   gTyped.opt = o;
   gTyped.exit = FALSE;
   gTyped.delayUS = 0;
   gTyped.model.clear();
   gTyped.thread = std::thread(ThreadMain);
   gTyped.running = true;
   // A TLS handshake waits for the console: long enough for a console starting up.
   std::string ready = Answer(30000);
   if (ready.rfind("ok", 0) != 0) {
      gTyped.thread.join();
      gTyped.running = false;
   }
   return ready;
}

std::string TypedCommand(Process &, const std::vector<std::string> &args)
{
   if (!gTyped.running || args.empty()) {
      return "error not serving";
   }
   std::string line;
   for (const std::string &a : args) {
      line += (line.empty() ? "" : " ") + a;
   }
   line += "\n";
   if (write(gTyped.toThread[1], line.data(), line.size()) != (ssize_t)line.size()) {
      return "error write";
   }
   std::string answer = Answer(10000);
   if (args.size() == 1 && args[0] == "stop") {
      gTyped.thread.join();
      gTyped.running = false;
   }
   return answer;
}

std::string Input(Process &, const std::vector<std::string> &args)
{
   if (!args.empty()) {
      return "error usage typed-input";
   }
   std::lock_guard<std::mutex> g(gTyped.lock);
   std::string out;
   for (const std::string &l : gTyped.input) {
      out += (out.empty() ? "" : "|") + l;
   }
   gTyped.input.clear();
   return "ok " + (out.empty() ? std::string("none") : out);
}

std::mutex gPollLock;
bool gPollClaimed = false;

} // namespace

bool ClaimPollLoop()
{
   std::lock_guard<std::mutex> g(gPollLock);
   if (gPollClaimed) {
      return false;
   }
   gPollClaimed = true;
   return true;
}

void ReleasePollLoop()
{
   std::lock_guard<std::mutex> g(gPollLock);
   gPollClaimed = false;
}

void StopTyped()
{
   if (gTyped.running) {
      std::string stop = "stop\n";
      if (write(gTyped.toThread[1], stop.data(), stop.size()) == (ssize_t)stop.size()) {
         Answer(10000);
      }
      gTyped.thread.join();
      gTyped.running = false;
   }
   ClosePipes();
}

void RegisterTypedCommands()
{
   static const Command rows[] = {
      {"typed-serve", "typed-serve <fd> [depth 32|16|8] [size WxH] [version M.m] [ssl CERT KEY]",
       Serve},
      {"typed", "typed power-on|delay|post|ppm|stop ...", TypedCommand},
      {"typed-input", "typed-input", Input},
   };
   AddCommands(rows, sizeof rows / sizeof rows[0]);
}

} // namespace standin
