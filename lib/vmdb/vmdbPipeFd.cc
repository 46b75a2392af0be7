/*
 * A byte pipe over descriptors. Outgoing strings are framed into a message buffer;
 * Flush marks the last string and moves the message to the output queue, which is
 * written whenever the descriptor takes more. Incoming bytes are kept until they hold
 * whole messages; a message is readable once its last frame is in.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <sys/socket.h>

#include <atomic>
#include <string>

#include "vmdb.h"
#include "vmdbPipe.h"

namespace {

// Frames strings into messages, sends them over a descriptor and turns the bytes that come back
// into strings again. WriteStr and Flush feed an output queue, Pump moves bytes in both directions
// and lets Scan find whole messages, and ReadStr or AllocReadStr hand them out through Next and
// Consume. Input offsets keep the order readOff <= scanOff <= in.size(), with strings readable
// while readyEnd is beyond readOff. State queries and reads do no I/O, so progress depends on
// Flush, ProcessIO or a wait.
const uint32 kLastBit = 0x80000000u;

// The slots must stay the first member, because Self casts between the two pointer types. The
// count starts at 1, the creator's reference. Only the count is atomic: buffers and offsets have
// no lock, so calls on one pipe must not overlap.
struct FdPipe {
   VmdbPipe slots;
   std::atomic<int> refs{1};
   int rfd = -1;
   int wfd = -1;
   bool broken = false;
   bool malformed = false;   // a received frame broke the framing
   std::string msg;          // the message being built
   size_t lastFrame = 0;     // offset of the newest frame header in msg
   std::string out;          // flushed messages not yet written
   size_t outOff = 0;
   std::string in;           // bytes received
   size_t readOff = 0;       // next frame to hand out
   size_t scanOff = 0;       // first frame not yet checked
   size_t readyEnd = 0;      // end of the newest whole message found (0: none)
};

FdPipe *
Self(VmdbPipe *p)
{
   return reinterpret_cast<FdPipe *>(p);
}

uint32
GetWord(const std::string &s, size_t off)
{
   // Plain char may be signed; without the unsigned view a byte such as 0x80 would sign-extend and
   // spoil the higher bits.
   const unsigned char *b = (const unsigned char *)s.data() + off;
   return (uint32)b[0] | (uint32)b[1] << 8 | (uint32)b[2] << 16 | (uint32)b[3] << 24;
}

void
PutWord(std::string &s, size_t off, uint32 v)
{
   s[off] = (char)(v & 0xff);
   s[off + 1] = (char)(v >> 8 & 0xff);
   s[off + 2] = (char)(v >> 16 & 0xff);
   s[off + 3] = (char)(v >> 24 & 0xff);
}

/* Finds whole messages among the received bytes; false when a frame is malformed. */
bool
Scan(FdPipe *f)
{
   // Take a message of "ab" and an empty string: the first frame moves scanOff from 0 to 6 and
   // leaves readyEnd at 0, the second, whose word is 0x80000000, moves both to 10. Checked frames
   // are not scanned again.
   while (f->in.size() - f->scanOff >= 4) {
      uint32 word = GetWord(f->in, f->scanOff);
      uint32 len = word & ~kLastBit;
      // Checked before the bytes arrive, so an oversized length is refused on its header alone
      // instead of being buffered. The limit also keeps 4 + len within 32 bits.
      if (len > VMDB_PIPE_FD_MAX_STR) {
         return false;
      }
      if (f->in.size() - f->scanOff - 4 < len) {
         break;
      }
      if (memchr(f->in.data() + f->scanOff + 4, '\0', len) != NULL) {
         return false;
      }
      f->scanOff += 4 + len;
      if (word & kLastBit) {
         f->readyEnd = f->scanOff;
      }
   }
   return true;
}

bool
Ready(const FdPipe *f)
{
   return f->readyEnd > f->readOff;
}

/* Reads and writes what the descriptors allow now. */
int
Pump(FdPipe *f)
{
   if (f->broken) {
      return VMDB_E_PIPE_BROKEN;
   }
   while (f->outOff < f->out.size()) {
      ssize_t n = send(f->wfd, f->out.data() + f->outOff, f->out.size() - f->outOff,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
      // send works only on sockets; for a pipe it fails with ENOTSOCK and write takes over.
      // MSG_NOSIGNAL makes a closed socket peer show up as an error rather than a SIGPIPE.
      if (n < 0 && errno == ENOTSOCK) {
         n = write(f->wfd, f->out.data() + f->outOff, f->out.size() - f->outOff);
      }
      if (n < 0) {
         if (errno == EINTR) {
            continue;
         }
         if (errno == EAGAIN || errno == EWOULDBLOCK) {
            break;
         }
         f->broken = true;
         return VMDB_E_PIPE_BROKEN;
      }
      f->outOff += (size_t)n;
   }
   // An empty queue is what GetIoState and Wait take as drained, so written bytes are dropped only
   // once all are out; until then outOff marks the progress.
   if (f->outOff == f->out.size()) {
      f->out.clear();
      f->outOff = 0;
   }
   for (;;) {
      char buf[65536];
      ssize_t n = read(f->rfd, buf, sizeof buf);
      if (n < 0) {
         if (errno == EINTR) {
            continue;
         }
         if (errno == EAGAIN || errno == EWOULDBLOCK) {
            break;
         }
         f->broken = true;
         return VMDB_E_PIPE_BROKEN;
      }
      if (n == 0) {
         // Leaves the loop rather than the function, so that bytes read earlier in this pass still
         // get scanned.
         f->broken = true;   // the peer is gone; what is buffered stays readable
         break;
      }
      f->in.append(buf, (size_t)n);
      // A short read suggests the descriptor is empty for now, which saves a read that would only
      // report EAGAIN. Anything arriving later is picked up by the next Pump.
      if ((size_t)n < sizeof buf) {
         break;
      }
   }
   if (!Scan(f)) {
      f->broken = true;
      f->malformed = true;
   }
   return f->broken ? VMDB_E_PIPE_BROKEN : 0;
}

void
AddRef(VmdbPipe *p)
{
   Self(p)->refs++;
}

void
Release(VmdbPipe *p)
{
   FdPipe *f = Self(p);
   if (--f->refs == 0) {
      if (f->rfd >= 0) {
         close(f->rfd);
      }
      // One descriptor may serve both directions and must be closed only once.
      if (f->wfd >= 0 && f->wfd != f->rfd) {
         close(f->wfd);
      }
      delete f;
   }
}

int
WriteStr(VmdbPipe *p, const char *s)
{
   FdPipe *f = Self(p);
   if (f->broken) {
      return VMDB_E_PIPE_BROKEN;
   }
   size_t len = s != NULL ? strlen(s) : 0;
   if (len > VMDB_PIPE_FD_MAX_STR) {
      return VMDB_E_PIPE_WRITE_FAILED;
   }
   const char word[4] = {(char)(len & 0xff), (char)(len >> 8 & 0xff),
                         (char)(len >> 16 & 0xff), (char)(len >> 24 & 0xff)};
   // Which string is last is unknown until Flush, so the header goes in without the top bit and
   // its offset is kept for Flush to patch.
   f->lastFrame = f->msg.size();
   f->msg.append(word, sizeof word);
   f->msg.append(s != NULL ? s : "", len);
   return 0;
}

int
Wait(FdPipe *f, int direction, uint32 ms)
{
   struct timespec start;
   clock_gettime(CLOCK_MONOTONIC, &start);
   for (;;) {
      int res = Pump(f);
      // The goal is tested before Pump's error, so a wait succeeds when the awaited message
      // arrived together with the end of file.
      if (direction == 1 && f->out.empty()) {
         return 0;
      }
      if (direction == 2 && Ready(f)) {
         return 0;
      }
      if (res < 0) {
         return res;
      }
      int timeout = -1;
      if (ms != VMDB_PIPE_NO_TIMEOUT) {
         struct timespec now;
         clock_gettime(CLOCK_MONOTONIC, &now);
         int64 spent = (int64)(now.tv_sec - start.tv_sec) * 1000 +
                       (now.tv_nsec - start.tv_nsec) / 1000000;
         if (spent >= (int64)ms) {
            return VMDB_E_TIMEOUT;
         }
         // Recomputed on each pass, so wake-ups that don't reach the goal do not extend the limit:
         // with ms 500 and 120 spent, poll gets 380.
         timeout = (int)((int64)ms - spent);
      }
      struct pollfd fds[2];
      int n = 0;
      // Input is watched even when waiting for output: a peer blocked on its own writes may not
      // read ours until we take its data. Output is watched only while something is queued, since
      // an idle writable descriptor would make poll return at once, over and over.
      fds[n++] = {f->rfd, POLLIN, 0};
      if (!f->out.empty()) {
         if (f->wfd == f->rfd) {
            fds[0].events |= POLLOUT;
         } else {
            fds[n++] = {f->wfd, POLLOUT, 0};
         }
      }
      if (poll(fds, (nfds_t)n, timeout) < 0 && errno != EINTR) {
         f->broken = true;
         return VMDB_E_PIPE_BROKEN;
      }
   }
}

int
Flush(VmdbPipe *p, int mode)
{
   FdPipe *f = Self(p);
   if (f->broken) {
      return VMDB_E_PIPE_BROKEN;
   }
   if (!f->msg.empty()) {
      // For a single string "abc" the word changes from 3 to 0x80000003, sent as the bytes 03 00
      // 00 80.
      PutWord(f->msg, f->lastFrame, GetWord(f->msg, f->lastFrame) | kLastBit);
      if (f->out.empty()) {
         f->out.swap(f->msg);   // no copy; msg keeps the old buffer's room for the next
      } else {
         f->out.append(f->msg);
      }
      f->msg.clear();
      int res = Pump(f);
      if (res < 0) {
         return res;
      }
   }
   if (mode >= 1) {
      int res = Wait(f, 1, VMDB_PIPE_NO_TIMEOUT);
      if (res < 0 || mode == 1) {
         return res;
      }
      return Wait(f, 2, VMDB_PIPE_NO_TIMEOUT);
   }
   return 0;
}

int
BlockTimeout(VmdbPipe *p, int direction, uint32 ms)
{
   if (direction == 0) {
      return 0;
   }
   return Wait(Self(p), direction, ms);
}

int
Block(VmdbPipe *p, int direction)
{
   return BlockTimeout(p, direction, VMDB_PIPE_NO_TIMEOUT);
}

int
GetIoState(VmdbPipe *p)
{
   FdPipe *f = Self(p);
   int state = 0;
   if (Ready(f)) {
      state |= VMDB_PIPE_MSG_READY;
   }
   if (f->out.empty()) {
      state |= VMDB_PIPE_OUT_DRAINED;
   }
   if (f->broken) {
      state |= VMDB_PIPE_BROKEN;
   }
   return state;
}

/* The next whole string: its bytes, length and whether it ends its message. */
int
Next(FdPipe *f, const char **bytes, uint32 *len, bool *last)
{
   if (!Ready(f)) {
      // Whole messages received ahead of a malformed frame are still handed out; the framing error
      // appears only after them.
      return f->malformed ? VMDB_E_PIPE_READ_FAILED : VMDB_E_PIPE_WOULD_BLOCK;
   }
   uint32 word = GetWord(f->in, f->readOff);
   *len = word & ~kLastBit;
   *last = (word & kLastBit) != 0;
   *bytes = f->in.data() + f->readOff + 4;
   return 0;
}

int
Consume(FdPipe *f, uint32 len, bool last)
{
   // Drops the handed-out string, which invalidates the pointer from Next, so callers copy first.
   // Erasing shifts the remaining bytes, hence it waits until everything is read or over 1 MiB is
   // used up; the other offsets then move back by the same amount.
   f->readOff += 4 + len;
   if (f->readOff == f->in.size() || f->readOff > (1u << 20)) {
      f->in.erase(0, f->readOff);
      f->scanOff -= f->readOff;
      f->readyEnd = f->readyEnd > f->readOff ? f->readyEnd - f->readOff : 0;
      f->readOff = 0;
   }
   return last ? 1 : 0;
}

int
ReadStr(VmdbPipe *p, char *buf, size_t size)
{
   FdPipe *f = Self(p);
   const char *bytes;
   uint32 len;
   bool last;
   int res = Next(f, &bytes, &len, &last);
   if (res < 0) {
      return res;
   }
   // Returns before Consume, so the string stays next and can be read again with a larger buffer.
   if ((size_t)len + 1 > size) {
      return VMDB_E_BUFFER_TOO_SMALL;
   }
   memcpy(buf, bytes, len);
   buf[len] = '\0';
   return Consume(f, len, last);
}

int
AllocReadStr(VmdbPipe *p, MemPool *pool, char **out)
{
   FdPipe *f = Self(p);
   const char *bytes;
   uint32 len;
   bool last;
   int res = Next(f, &bytes, &len, &last);
   if (res < 0) {
      return res;
   }
   char *s = NULL;
   // An empty string takes no pool memory and yields NULL. If the pool fails, neither the string
   // nor *out is touched.
   if (len > 0) {
      s = (char *)MemPool_Alloc(pool, (size_t)len + 1);
      if (s == NULL) {
         return VMDB_E_NO_MEMORY;
      }
      memcpy(s, bytes, len);
      s[len] = '\0';
   }
   *out = s;
   return Consume(f, len, last);
}

int
GetEvent(VmdbPipe *p, int which)
{
   FdPipe *f = Self(p);
   return which == 0 ? f->rfd : f->wfd;
}

int
ProcessIO(VmdbPipe *p)
{
   return Pump(Self(p));
}

} // namespace

extern "C" VmdbPipe *
VmdbPipe_CreateOnFds(int readFd, int writeFd)
{
   // On this return the descriptors stay open and remain the caller's.
   if (readFd < 0 || writeFd < 0) {
      return NULL;
   }
   FdPipe *f = new FdPipe;
   f->slots = VmdbPipe{AddRef,       Release, WriteStr, Flush,        Block,   BlockTimeout,
                       GetIoState,   ReadStr, AllocReadStr, GetEvent, ProcessIO};
   f->rfd = readFd;
   f->wfd = writeFd;
   // Pump reads until the descriptor has no more, and would hang there on a blocking one. The flag
   // belongs to the open file description, so duplicates of the descriptor become non-blocking
   // too.
   fcntl(readFd, F_SETFL, fcntl(readFd, F_GETFL) | O_NONBLOCK);
   fcntl(writeFd, F_SETFL, fcntl(writeFd, F_GETFL) | O_NONBLOCK);
   return &f->slots;
}
