/*
 * Signals and core dumps.
 *
 * One handler serves every signal the library takes over. What it does is decided per
 * signal by a small table: the library's default reaction, queueing the information
 * record into a pipe that the poll loop drains (serial delivery), calling back at once
 * (immediate delivery), or nothing. The handler touches only that table, the pipe and
 * per-thread records; the table is changed with every signal blocked.
 */
#include <errno.h>
#include <fcntl.h>
#include <glob.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "config.h"
#include "hashTable.h"
#include "log.h"
#include "panic.h"
#include "procId.h"
#include "sig.h"
#include "sigHost.h"
#include "sigInt.h"
#include "vm_assert.h"

// Routes the process's signals through one handler and a per-signal table, and writes core dumps
// from a forked child. Sig_Init saves the earlier actions, installs the handler and hooks the
// pipe's reader into the poll loop; Sig_Callback then moves a table entry between its default and
// a callback. A serial signal travels as a siginfo_t record through the pipe to SigPipeReader,
// which marks the entry busy and runs the callback, and Sig_Continue must follow before the next
// one is delivered. Sig_CoreDump forks, lets the child trim the tracked regions and abort, then
// waits for it and works out the core file's name.
static_assert(sizeof(siginfo_t) == 128, "the pipe carries whole 128-byte records");

// Indexed by SigCurThreadId(). While a thread's entry is armed, a crash signal on it jumps to the
// stored context and does not reach the table.
SigCrashCatcherEntry SigCrashCatcher[SIG_MAX_THREADS];

namespace {

struct SigEntry {
   int kind;                   // SIG_NOHANDLER ... SIG_IGNORE
   // Set before the callback starts and cleared by Sig_Continue, not by the callback's return, so
   // the work may finish later.
   volatile Bool busy;         // a serial callback is running
   Bool chain;
   // Whether the earlier action was installed with SA_SIGINFO, which decides the arguments
   // SigCallPrevious passes to it.
   Bool prevTakesInfo;
   SigCallbackFunc callback;
   void *clientData;
   struct sigaction previous;
};

SigEntry gSig[SIG_NUM_SIGNALS];
bool gInitialized = false;
sigset_t gAllSignals;
int gPipe[2] = {-1, -1};
// A count of outstanding requests, not a flag: while it is above 0, serial callbacks run inside
// the handler and bypass the pipe.
volatile int gImmediateDelivery = 0;
volatile int gDefaultNesting = 0;
void (*gCoreDumpFunc)(void *) = nullptr;
void *gCoreDumpArg = nullptr;
ucontext_t gLastContext;

/*
 * Regions the core-dumping child drops or privatises: start -> length rounded up to
 * 4096, bit 0 set when the contents are kept. Absent when signal.dontUnmap is set.
 */
std::mutex gRegionLock;
HashTable *gRegions = nullptr;
const uint32 kRegionBuckets = 4096;

const int kAsyncSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,
                             SIGTSTP, SIGURG, SIGVTALRM, SIGIO, SIGTERM};
const int kDefaultSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGABRT, SIGBUS,
                               SIGFPE, SIGUSR1, SIGSEGV, SIGUSR2, SIGALRM, SIGTERM,
                               SIGSTKFLT, SIGTSTP, SIGURG, SIGXCPU, SIGXFSZ, SIGVTALRM,
                               SIGIO};
const int kIgnoredSignals[] = {SIGPIPE, SIGTTIN, SIGTTOU};


void
SigMaskFailed(int err)
{
   // pthread_sigmask returns its error number and does not set errno, which is why the result is
   // passed in here.
   if (err == 0) {
      return;
   }
   Warning("SIG pthread_sigmask failed: %s\n", SigErrText(err));
   NOT_IMPLEMENTED();
}


void
SigSetMask(const sigset_t *mask)
{
   SigMaskFailed(pthread_sigmask(SIG_SETMASK, mask, nullptr));
}


void
SigBlockAll(sigset_t *saved)
{
   SigMaskFailed(pthread_sigmask(SIG_BLOCK, &gAllSignals, saved));
}


void
SigUnblockOne(int s, sigset_t *saved)
{
   sigset_t set;
   sigemptyset(&set);
   sigaddset(&set, s);
   // A pending signal that this unblocks is delivered before the call returns; SigRaiseDefault and
   // SigDumpingChild both rely on that.
   SigMaskFailed(pthread_sigmask(SIG_UNBLOCK, &set, saved));
}


void SigHandler(int s, siginfo_t *info, void *context);


void
SigInstall(int s, void (*handler)(int, siginfo_t *, void *), bool useInfo,
           struct sigaction *previous)
{
   struct sigaction sa;
   memset(&sa, 0, sizeof sa);
   if (useInfo) {
      sa.sa_sigaction = handler;
      sa.sa_flags = SA_SIGINFO | SA_RESTART;
      /* Crash signals stay deliverable while the handler runs, so a fault inside is seen. */
      sigfillset(&sa.sa_mask);
      sigdelset(&sa.sa_mask, SIGBUS);
      sigdelset(&sa.sa_mask, SIGSEGV);
      sigdelset(&sa.sa_mask, SIGILL);
      if (s == SIGILL || s == SIGBUS || s == SIGSEGV) {
         // The kernel blocks the signal being handled whatever sa_mask says, so removing these
         // three from the mask is not enough: without SA_NODEFER, a SIGSEGV inside the SIGSEGV
         // handler would stay blocked.
         sa.sa_flags |= SA_NODEFER;
      }
   } else {
      // The handler argument is unused in this branch: the kernel discards the signal and
      // SigHandler is not entered.
      sa.sa_handler = SIG_IGN;
   }
   if (sigaction(s, &sa, previous) != 0) {
      Warning("SIG sigaction failed on signal %d: %s\n", s, SigErrText(errno));
      NOT_IMPLEMENTED();
   }
}


void
SigInstallDefaultAction(int s)
{
   struct sigaction sa;
   memset(&sa, 0, sizeof sa);
   sa.sa_handler = SIG_DFL;
   if (sigaction(s, &sa, nullptr) != 0) {
      Warning("SIG sigaction failed on signal %d: %s\n", s, SigErrText(errno));
      NOT_IMPLEMENTED();
   }
}


/* Lets the signal take its system default action here and now, then re-arms. */
void
SigRaiseDefault(int s)
{
   SigInstallDefaultAction(s);
   // tgkill names the calling thread, so the unblocking below releases the signal right here.
   // SIGTERM ends the process at that point; SIGTSTP stops it, and once continued it goes on to
   // restore the mask and the handler.
   syscall(SYS_tgkill, getpid(), SigKernelThreadId(), s);
   sigset_t saved;
   SigUnblockOne(s, &saved);     // delivered here
   SigSetMask(&saved);
   SigInstall(s, SigHandler, true, nullptr);
}


void
SigCallPrevious(int s, siginfo_t *info, void *context)
{
   // sa_handler and sa_sigaction share storage on Linux, so comparing sa_handler with SIG_IGN and
   // SIG_DFL works for either form.
   const struct sigaction &prev = gSig[s].previous;
   if (prev.sa_handler == SIG_IGN) {
      return;
   }
   if (prev.sa_handler == SIG_DFL) {
      SigRaiseDefault(s);
      return;
   }
   if (gSig[s].prevTakesInfo) {
      prev.sa_sigaction(s, info, context);
   } else {
      prev.sa_handler(s);
   }
}


// The order in r is fixed, since the log lines pick registers by index: instruction pointer, stack
// pointer, frame pointer, then the six general ones. Other architectures leave nine zeros, and
// SigLogStack then receives a null pointer and prints nothing.
void
SigContextRegisters(const ucontext_t *uc, unsigned long r[9])
{
   for (int i = 0; i < 9; i++) {
      r[i] = 0;
   }
#if defined(__x86_64__)
   const greg_t *g = uc->uc_mcontext.gregs;
   r[0] = (unsigned long)g[REG_RIP];
   r[1] = (unsigned long)g[REG_RSP];
   r[2] = (unsigned long)g[REG_RBP];
   r[3] = (unsigned long)g[REG_RAX];
   r[4] = (unsigned long)g[REG_RBX];
   r[5] = (unsigned long)g[REG_RCX];
   r[6] = (unsigned long)g[REG_RDX];
   r[7] = (unsigned long)g[REG_RSI];
   r[8] = (unsigned long)g[REG_RDI];
#elif defined(__i386__)
   const greg_t *g = uc->uc_mcontext.gregs;
   r[0] = (unsigned long)g[REG_EIP];
   r[1] = (unsigned long)g[REG_ESP];
   r[2] = (unsigned long)g[REG_EBP];
   r[3] = (unsigned long)g[REG_EAX];
   r[4] = (unsigned long)g[REG_EBX];
   r[5] = (unsigned long)g[REG_ECX];
   r[6] = (unsigned long)g[REG_EDX];
   r[7] = (unsigned long)g[REG_ESI];
   r[8] = (unsigned long)g[REG_EDI];
#else
   (void)uc;
#endif
}


/*
 * The raw words above the interrupted stack pointer, whatever they belong to (the
 * address checker's red zones included: this is a dump, not a use).
 */
__attribute__((no_sanitize("address"))) void
SigLogStack(const uint32 *sp)
{
   if (sp == nullptr) {
      return;
   }
   // Eight rows of four 32-bit words make 128 bytes; the last row starts at word 28, which is byte
   // 112.
   for (int i = 0; i < 8; i++) {
      const uint32 *w = sp + 4 * i;
      Log("SIGNAL: stack %p : 0x%08x 0x%08x 0x%08x 0x%08x\n", (const void *)w, w[0], w[1],
          w[2], w[3]);
   }
}


void
SigDefaultHandling(int s, siginfo_t *info, ucontext_t *uc)
{
   // Remembered because the effective uid drops to the real one for the reports and the default
   // action. It returns to 0 at the end only if it was 0 here.
   uid_t euid = geteuid();
   (void)ProcId_SetResUid((uid_t)-1, getuid(), (uid_t)-1);

   unsigned long regs[9];
   SigContextRegisters(uc, regs);

   // The fetch returns the count before the increment. The first entry sees 0 and goes on, a
   // second one arriving before the reset sees 1 and panics, and later ones see 2 or more and
   // leave their thread.
   int nesting = __atomic_fetch_add(&gDefaultNesting, 1, __ATOMIC_SEQ_CST);
   if (nesting == 1) {
      Panic("Loop on signal %d -- tid %d at 0x%08lx.\n", s, (int)SigKernelThreadId(),
            regs[0]);
   } else if (nesting > 1) {
      SigExitThread();
   }
   if (uc != nullptr) {
      memcpy(&gLastContext, uc, sizeof gLastContext);
   }

   // These four are requests to end or stop, so they get one warning line and the system's default
   // action. The others are treated as crashes, with registers, stack and backtrace logged before
   // Panic.
   bool terminal = s == SIGHUP || s == SIGINT || s == SIGTERM || s == SIGTSTP;
   if (terminal) {
      Warning("Caught signal %d -- tid %d (eip 0x%08lx)\n", s, (int)SigKernelThreadId(),
              regs[0]);
   } else {
      Log_DisableThrottling();
      Warning("Caught signal %d -- tid %d\n", s, (int)SigKernelThreadId());
      Log("SIGNAL: eip 0x%lx esp 0x%lx ebp 0x%lx\n", regs[0], regs[1], regs[2]);
      Log("SIGNAL: eax 0x%lx ebx 0x%lx ecx 0x%lx edx 0x%lx esi 0x%lx edi 0x%lx\n",
          regs[3], regs[4], regs[5], regs[6], regs[7], regs[8]);
      SigLogStack((const uint32 *)regs[1]);
      SigBacktrace();

      sigset_t prof;
      sigemptyset(&prof);
      sigaddset(&prof, SIGPROF);
      // This replaces the mask and does not add to it: the signals held back by the handler's mask
      // become deliverable before Panic, apart from SIGPROF.
      SigSetMask(&prof);
      Panic("Unexpected signal: %d.\n", s);
   }

   SigRaiseDefault(s);

   (void)ProcId_SetResUid((uid_t)-1, euid != 0 ? getuid() : 0, (uid_t)-1);
   // Reached when the process carries on, for example after a stopped SIGTSTP is continued.
   // Without the reset the next default signal would be taken for a loop.
   __atomic_store_n(&gDefaultNesting, 0, __ATOMIC_SEQ_CST);
}


void
SigQueue(int s, siginfo_t *info)
{
   ssize_t n;
   do {
      // A 128-byte write is below PIPE_BUF and therefore atomic: records from several threads
      // cannot mix, and a full pipe gives EAGAIN instead of a partial record. The signal is then
      // dropped with a warning.
      n = write(gPipe[1], info, sizeof *info);
   } while (n < 0 && errno == EINTR);
   if (n == (ssize_t)sizeof *info) {
      return;
   }
   if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      Warning("Too many signals queued, this shouldn't happen\n");
   } else {
      Warning("Could not queue signal %d (error %d)\n", s, n < 0 ? errno : EIO);
   }
}


void
SigHandler(int s, siginfo_t *info, void *context)
{
   // The interrupted code may be between a failed call and its look at errno, so the value is put
   // back on the way out.
   int savedErrno = errno;
   ucontext_t *uc = (ucontext_t *)context;
   int tid = SigCurThreadId();

   // Tested before the in-handler flag is set, because the jump skips the code that clears it.
   if (s == SIGILL || s == SIGABRT || s == SIGBUS || s == SIGSEGV) {
      SigCrashCatcherEntry *catcher = &SigCrashCatcher[tid];
      if (catcher->armed) {
         if (uc != nullptr) {
            // longjmp does not promise to restore the signal mask. Without this the thread would
            // go on with the handler's nearly full mask.
            SigSetMask(&uc->uc_sigmask);
         }
         longjmp(catcher->context, s);
      }
   }

   SigSetInSignalHandler(TRUE);

   SigEntry *e = &gSig[s];
   switch (e->kind) {
   case SIG_DEFAULT:
      if (e->chain) {
         SigCallPrevious(s, info, context);
      } else {
         SigDefaultHandling(s, info, uc);
      }
      break;
   case SIG_SERIAL:
      // The normal path only queues here; the callback itself runs later from the poll loop,
      // outside signal context.
      if (gImmediateDelivery <= 0) {
         SigQueue(s, info);
      } else if (e->busy) {
         Warning("Serial signal %d delayed.\n", s);
      } else if (e->callback != nullptr) {
         e->busy = TRUE;
         e->callback(s, info, e->clientData);
      }
      break;
   case SIG_IMMEDIATE:
      // The earlier handler runs before this library's own callback.
      if (e->chain) {
         SigCallPrevious(s, info, context);
      }
      if (e->callback != nullptr) {
         e->callback(s, info, e->clientData);
      }
      break;
   case SIG_IGNORE:
      break;
   default:
      NOT_REACHED();
   }

   SigSetInSignalHandler(FALSE);
   errno = savedErrno;
}


bool
Listed(const int *list, size_t n, int s)
{
   for (size_t i = 0; i < n; i++) {
      if (list[i] == s) {
         return true;
      }
   }
   return false;
}


/* Reads a small /proc file; false when it cannot be read or is longer than max. */
bool
SigReadSmallFile(const char *path, size_t max, std::string &out)
{
   int fd = open(path, O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      return false;
   }
   char buf[128];
   ssize_t n;
   do {
      // Asking for one byte beyond max exposes a file that is too long: with max 32 up to 33 bytes
      // are requested, and n of 33 fails the check below.
      n = read(fd, buf, MIN(sizeof buf, max + 1));
   } while (n < 0 && errno == EINTR);
   close(fd);
   if (n < 0 || (size_t)n > max) {
      return false;
   }
   out.assign(buf, (size_t)n);
   return true;
}


std::string
SigGetCoreFileName(pid_t child)
{
   SigCoreNameFacts f;
   f.pid = child;
   f.uid = getuid();
   f.gid = getgid();
   f.usesPid = 0;

   std::string text;
   if (SigReadSmallFile("/proc/sys/kernel/core_uses_pid", 32, text)) {
      // The number must end the text for the check on *end to pass, so "1\n" has to become "1". An
      // unreadable or malformed value leaves usesPid at 0.
      if (!text.empty() && text.back() == '\n') {
         text.pop_back();
      }
      char *end;
      long v = strtol(text.c_str(), &end, 10);
      if (!text.empty() && *end == '\0') {
         f.usesPid = v;
      }
   }
   std::string pattern;
   if (!SigReadSmallFile("/proc/sys/kernel/core_pattern", 66, pattern)) {
      pattern = "core";
   }
   if (!pattern.empty() && pattern.back() == '\n') {
      pattern.pop_back();
   }
   // A leading "|" means the kernel feeds the dump to a program, so the pattern names no file and
   // the default name is used as a guess.
   if (!pattern.empty() && pattern[0] == '|') {
      Log("Core dump pipes to process %s, core file unreliable\n", pattern.c_str() + 1);
      pattern = "core";
   }
   char cwd[4096];
   if (getcwd(cwd, sizeof cwd) != nullptr) {
      f.cwd = cwd;
   }
   struct utsname u;
   if (uname(&u) == 0) {
      f.nodeName = u.nodename;
   }

   std::string name = SigExpandCorePattern(pattern, f);
   // A "*" stands for a part that is not known here, such as the %e and %t fields, so the name has
   // to be matched against the files on disk.
   if (name.find('*') == std::string::npos) {
      return name;
   }
   glob_t g;
   int rc = glob(name.c_str(), GLOB_NOCHECK, nullptr, &g);
   if (rc != 0) {
      return name;
   }
   // With GLOB_NOCHECK a pattern without matches comes back unchanged as a single result. Several
   // matches cannot be told apart and give an empty name, which Sig_CoreDump reports as a failure.
   std::string result = g.gl_pathc == 1 ? g.gl_pathv[0] : "";
   globfree(&g);
   return result;
}


pid_t
SigRawFork()
{
   /* No fork handlers: the child must not take locks another thread may hold. */
#ifdef SYS_fork
   return (pid_t)syscall(SYS_fork);
#else
   // clone with no sharing flags behaves like fork, and SIGCHLD as the exit signal lets a plain
   // waitpid collect the child.
   return (pid_t)syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
#endif
}


/* In the dumping child: drop a region, or give it private pages with the same bytes. */
int
SigPrepareRegion(const char *key, void *value, void *clientData)
{
   // Static storage is fine because the dumping child has a single thread.
   static uint8 page[4096];
   void *addr = (void *)key;
   size_t len = (size_t)(uintptr_t)value & ~(size_t)1;
   if (((uintptr_t)value & 1) == 0) {
      munmap(addr, len);
      return 0;
   }
   for (size_t off = 0; off < len; off += sizeof page) {
      uint8 *p = (uint8 *)addr + off;
      // The bytes must be saved first: MAP_FIXED replaces the page in place with a zero-filled
      // one, into which they are then copied back.
      memcpy(page, p, sizeof page);
      void *m = mmap(p, sizeof page, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
      if (m != MAP_FAILED) {
         memcpy(p, page, sizeof page);
      }
   }
   return 0;
}


void
SigDumpingChild()
{
   // The callback runs while the tracked regions are still mapped as they were in the parent.
   if (gCoreDumpFunc != nullptr) {
      gCoreDumpFunc(gCoreDumpArg);
   }
   if (gRegions != nullptr) {
      /* No lock: this is the only thread of the child, and the holder may be gone. */
      HashTable_ForEach(gRegions, SigPrepareRegion, nullptr);
   }
   (void)ProcId_SetResUid((uid_t)-1, getuid(), (uid_t)-1);
   // Without the default action, SIGABRT would enter SigHandler and produce no dump.
   SigInstallDefaultAction(SIGABRT);
   syscall(SYS_tgkill, getpid(), SigKernelThreadId(), SIGABRT);
   sigset_t saved;
   SigUnblockOne(SIGABRT, &saved);
   // Reached only if the signal did not end the child. The parent then sees a normal exit without
   // the core bit.
   _exit(1);
}

} // namespace


std::string
SigExpandCorePattern(const std::string &pattern, const SigCoreNameFacts &f)
{
   std::string name;
   // A relative pattern is placed under the working directory; if that is unknown, the name stays
   // relative.
   if (pattern.empty() || pattern[0] != '/') {
      if (!f.cwd.empty()) {
         name = f.cwd + "/";
      }
   }
   // The limit covers the expanded pattern alone. The directory in front and the pid suffix added
   // after the loop are not counted.
   const size_t room = 64;
   std::string out;
   bool sawPid = false;
   for (size_t i = 0; i < pattern.size() && out.size() < room; i++) {
      char c = pattern[i];
      if (c != '%') {
         out += c;
         continue;
      }
      if (++i >= pattern.size()) {
         break;   // a "%" at the end stops
      }
      std::string piece;
      switch (pattern[i]) {
      case '%':
         piece = "%";
         break;
      case 'p':
         piece = std::to_string((long)f.pid);
         sawPid = true;
         break;
      case 'u':
         piece = std::to_string((unsigned long)f.uid);
         break;
      case 'g':
         piece = std::to_string((unsigned long)f.gid);
         break;
      case 's':
         // 6 is SIGABRT, the signal SigDumpingChild raises on itself.
         piece = "6";
         break;
      case 'h':
         piece = f.nodeName.empty() ? "*" : f.nodeName;
         break;
      case 'e':
      case 't':
         piece = "*";
         break;
      default:
         break;   // unknown sequences are dropped
      }
      // A piece that does not fit is left out whole and ends the expansion: 62 characters plus a
      // five-digit pid would make 67.
      if (out.size() + piece.size() > room) {
         break;   // out of room
      }
      out += piece;
   }
   // The suffix is added only when the pattern did not name the pid itself. With cwd "/tmp", pid
   // 42 and usesPid 1, both "core" and "core.%p" give "/tmp/core.42".
   if (!sawPid && f.usesPid != 0) {
      out += "." + std::to_string((long)f.pid);
   }
   return name + out;
}


int
SigPipeReadFd(void)
{
   return gPipe[0];
}


void
SigPipeReader(void *clientData)
{
   // Each call takes one record, so several queued signals need several turns of the poll loop.
   siginfo_t info;
   ssize_t n;
   do {
      n = read(gPipe[0], &info, sizeof info);
   } while (n < 0 && errno == EINTR);
   if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;
   }
   if (n != (ssize_t)sizeof info) {
      Log("Could not read siginfo: %d\n", n < 0 ? errno : (int)n);
      NOT_IMPLEMENTED();
   }

   int s = info.si_signo;
   if (s <= 0 || s >= SIG_NUM_SIGNALS) {
      Log("Dropping unhandled signal %d.\n", s);
      return;
   }
   SigEntry *e = &gSig[s];
   // The entry may have gone back to its default between queueing and reading, so the record is
   // checked against the table as it is now.
   if (e->kind == SIG_DEFAULT || e->callback == nullptr) {
      Log("Dropping unhandled signal %d.\n", s);
      return;
   }
   if (e->busy) {
      /* Its callback has not finished yet: back into the queue for a later turn. */
      SigQueue(s, &info);
      return;
   }
   // Set before the call, because the callback may itself call Sig_Continue, as Sig_IgnoreCallback
   // does; setting it afterwards would undo that.
   e->busy = TRUE;
   e->callback(s, &info, e->clientData);
}


extern "C" {

Bool
Sig_Init(void)
{
   if (gInitialized) {
      Log("Sig_Init already initialized \n");
      return TRUE;
   }
   gInitialized = true;
   sigfillset(&gAllSignals);
   sigset_t saved;
   // SigHandler is installed for a signal before its table entry is complete, so nothing may be
   // delivered to this thread until the loop is done.
   SigBlockAll(&saved);

   for (int s = 1; s <= 29; s++) {
      bool def = Listed(kDefaultSignals, ARRAYSIZE(kDefaultSignals), s);
      // SIGCHLD gets the real handler with a do-nothing entry and not SIG_IGN: ignoring it at
      // system level would make the kernel reap children by itself, and the waitpid in
      // Sig_CoreDump would find no status.
      bool ign = s == SIGCHLD;
      if (!def && !ign && !Listed(kIgnoredSignals, ARRAYSIZE(kIgnoredSignals), s)) {
         continue;
      }
      SigEntry *e = &gSig[s];
      SigInstall(s, SigHandler, def || ign, &e->previous);
      e->prevTakesInfo = (e->previous.sa_flags & SA_SIGINFO) != 0;
      e->busy = FALSE;
      e->chain = FALSE;
      e->callback = nullptr;
      e->clientData = nullptr;
      e->kind = def ? SIG_DEFAULT : ign ? SIG_IGNORE : SIG_NOHANDLER;
   }

   // Non-blocking at both ends: a full pipe must not stall the signal handler, and an empty one
   // must not stall the poll loop.
   if (pipe2(gPipe, O_NONBLOCK | O_CLOEXEC) != 0) {
      Warning("SIG pipe failed: %s\n", SigErrText(errno));
      NOT_IMPLEMENTED();
   }
   SigSetMask(&saved);

   SigPollAdd(gPipe[0], SigPipeReader);

   if (!Config_GetBool(FALSE, "signal.dontUnmap")) {
      std::lock_guard<std::mutex> guard(gRegionLock);
      gRegions = HashTable_Alloc(kRegionBuckets, HASH_INT_KEY, nullptr);
   }
   return TRUE;
}


void
Sig_Exit(void)
{
   // The reader leaves the poll loop before its descriptor is closed.
   SigPollRemove(SigPipeReader);
   for (int &fd : gPipe) {
      if (fd >= 0) {
         close(fd);
         fd = -1;
      }
   }
   std::lock_guard<std::mutex> guard(gRegionLock);
   if (gRegions != nullptr) {
      HashTable_Free(gRegions);
      gRegions = nullptr;
   }
}


void
Sig_Callback(int s, int flags, SigCallbackFunc callback, void *clientData)
{
   ASSERT(s > 0 && s < SIG_NUM_SIGNALS);
   int kind = flags & SIG_KIND_MASK;
   bool chain = (flags & SIG_ALLOW_CHAIN) != 0;
   SigEntry *e = &gSig[s];

   sigset_t saved;
   SigBlockAll(&saved);
   // A callback cannot be swapped directly for another: the entry must first go back to
   // SIG_DEFAULT, which is accepted only from a serial or immediate entry. New callbacks are
   // accepted from default or ignored entries, such as SIGCHLD after Sig_Init.
   if (kind == SIG_DEFAULT) {
      if (e->kind != SIG_SERIAL && e->kind != SIG_IMMEDIATE) {
         NOT_REACHED();
      }
      callback = nullptr;
      clientData = nullptr;
   } else {
      ASSERT(e->kind == SIG_DEFAULT || e->kind == SIG_IGNORE);
      if (kind == SIG_RESERVED) {
         NOT_IMPLEMENTED();
      }
   }
   // Chaining is accepted when the earlier action was the default, was ignore, or takes the
   // information record.
   if (chain) {
      const struct sigaction &prev = e->previous;
      if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN && !e->prevTakesInfo) {
         NOT_IMPLEMENTED();
      }
   }
   e->kind = kind;
   e->chain = chain;
   e->callback = callback;
   e->clientData = clientData;
   SigSetMask(&saved);
}


void
Sig_Continue(int s)
{
   ASSERT(s > 0 && s < SIG_NUM_SIGNALS);
   // If a serial callback's owner leaves this out, later records of that signal keep going back
   // into the pipe and are not delivered.
   gSig[s].busy = FALSE;
}


void
Sig_IgnoreCallback(int s, siginfo_t *info, void *clientData)
{
   // clientData, when given, is a C string used as a label in the warning.
   if (clientData != NULL) {
      Warning("Ignored signal %d -- tid %d (%s).\n", s, (int)SigKernelThreadId(),
              (const char *)clientData);
   } else {
      Warning("Ignored signal %d -- tid %d.\n", s, (int)SigKernelThreadId());
   }
   Sig_Continue(s);
}


void
Sig_SetImmediateDelivery(Bool on)
{
   // Calls must be paired: after two switches on and one off, delivery is still immediate.
   if (on) {
      __atomic_fetch_add(&gImmediateDelivery, 1, __ATOMIC_SEQ_CST);
   } else {
      __atomic_fetch_sub(&gImmediateDelivery, 1, __ATOMIC_SEQ_CST);
   }
}


void
Sig_BlockAsyncSignals(void)
{
   if (!gInitialized) {
      return;
   }
   sigset_t set;
   sigemptyset(&set);
   for (int s : kAsyncSignals) {
      sigaddset(&set, s);
   }
   // This affects the calling thread, and threads it creates afterwards inherit the mask.
   SigMaskFailed(pthread_sigmask(SIG_BLOCK, &set, nullptr));
}


Bool
Sig_TrackMappedRegion(Bool add, Bool drop, void *addr, size_t length)
{
   std::lock_guard<std::mutex> guard(gRegionLock);
   // With tracking off, adding reports success and removing reports that nothing was found.
   if (gRegions == nullptr) {
      return add;
   }
   if (add) {
      // Rounding up to whole pages leaves bit 0 free for the keep mark. A length of 5000 becomes
      // 8192; with drop unset 8193 is stored, and SigPrepareRegion reads that as 8192 bytes to
      // copy. With drop set it stays 8192 and the region is unmapped.
      size_t value = ((length + 4095) & ~(size_t)4095) | (drop ? 0 : 1);
      return HashTable_Insert(gRegions, addr, (void *)(uintptr_t)value);
   }
   return HashTable_Delete(gRegions, addr);
}


void
Sig_SetCoreDumpCallback(void (*func)(void *), void *arg)
{
   sigset_t saved;
   // Function and argument change together with signals blocked, so a handler on this thread
   // cannot see a new function with an old argument.
   SigBlockAll(&saved);
   gCoreDumpFunc = func;
   gCoreDumpArg = func != NULL ? arg : NULL;
   SigSetMask(&saved);
}


void
Sig_CoreDump(void)
{
   struct rlimit rl;
   if (getrlimit(RLIMIT_CORE, &rl) != 0) {
      Warning("Unable to get core dump limit: %s.\n", SigErrText(errno));
   } else if (rl.rlim_cur != RLIM_INFINITY) {
      Warning("Core dump limit is %lu KB.\n", (unsigned long)(rl.rlim_cur / 1024));
   }

   pid_t child = SigRawFork();
   if (child < 0) {
      Log("Fork failed: %s\n", SigErrText(errno));
      return;
   }
   if (child == 0) {
      SigDumpingChild();
   }

   int status = 0;
   for (int seconds = 0;; seconds++) {
      pid_t r = waitpid(child, &status, WNOHANG);
      if (r == child) {
         break;
      }
      if (r < 0) {
         Log("Failed to wait for child process %d: %s.\n", (int)child,
             SigErrText(errno));
         return;
      }
      if (r != 0) {
         Log("Wait for child process %d returned %d.\n", (int)child, (int)r);
         return;
      }
      // The child is polled about once a second: waiting is logged from the tenth second on, and
      // after 120 the parent gives up and leaves the child running.
      if (seconds >= 120) {
         Log("Timed out waiting for child process %d.\n", (int)child);
         return;
      }
      if (seconds >= 10) {
         Log("Waiting for child process %d to dump core...\n", (int)child);
      }
      sleep(1);
   }
   // Bit 0x80 of a wait status is the core flag: SIGABRT with a dump gives 0x86, without one 0x06.
   if ((status & 0x80) == 0) {
      Log("Child process %d failed to dump core (status %#x).\n", (int)child, status);
      return;
   }
   Log("Core dumped.\n");

   std::string name = SigGetCoreFileName(child);
   if (name.empty()) {
      Log("%s: SigGetCoreFileName failure", "Sig_CoreDump");
      // Clearing the name keeps Panic from holding on to the one from an earlier dump.
      Panic_SetCoreDumpFileName(NULL);
      return;
   }
   Panic_SetCoreDumpFileName(name.c_str());
}

} // extern "C"
