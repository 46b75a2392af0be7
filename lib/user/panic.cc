/*
 * The standard panic sequence and the settings it reads. The sequence may run on any
 * thread; a panic during the panic takes a short path and exits at once.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "config.h"
#include "hostinfo.h"
#include "log.h"
#include "logInt.h"
#include "msg.h"
#include "panic.h"
#include "productState.h"
#include "safeAlloc.h"
#include "str.h"
#include "util.h"
#include "vthread.h"
#include "vm_assert.h"

// Holds the process-wide panic settings and the sequence that ends a program on an unrecoverable
// error. Panic_Init and the setters fill one shared settings object, which takes no lock, and the
// sequence reads it when a panic comes. Panic_Panic formats the text, writes it to stderr, logs it
// with a backtrace, dumps core if asked, may wait for a debugger, posts the user message and exits
// with 255. A counter in the same object sends a panic raised during these steps to an early exit
// with status 1.
#define PANIC_SOURCE "lib/user/panic"


namespace {

struct PanicSettings {
   Bool msgPost = TRUE;
   Bool coreDumpOnPanic = TRUE;
   volatile Bool loopOnPanic = FALSE;   /* a debugger may clear it while we wait */
   int breakOnPanic = 0;
   int coreDumpFlags = 0;
   char *coreDumpFile = nullptr;
   int panicCount = 0;
};

PanicSettings settings;

const char *
ThreadName()
{
   // An unnamed thread gives an empty string, since the result goes straight to a %s.
   const char *name = VThread_CurName();
   return name != nullptr ? name : "";
}

} // namespace

extern "C" {

void
Panic_Init(void)
{
   // The fallbacks are constants, not the current values, so an earlier setter call for these four
   // settings is overwritten here. The message switch and the core file name are left alone.
   settings.coreDumpOnPanic = Config_GetBool(TRUE, "coreDumpOnPanic");
   settings.loopOnPanic = Config_GetBool(FALSE, "panic.loopOnPanic");
   settings.breakOnPanic = Config_GetLong(0, "panic.breakOnPanic");
   settings.coreDumpFlags = Config_GetLong(0, "coreDumpFlags");
}

void Panic_SetPanicMsgPost(Bool postMsg) { settings.msgPost = postMsg; }
Bool Panic_GetPanicMsgPost(void) { return settings.msgPost; }
void Panic_SetCoreDumpOnPanic(Bool dumpCore) { settings.coreDumpOnPanic = dumpCore; }
Bool Panic_GetCoreDumpOnPanic(void) { return settings.coreDumpOnPanic; }
void Panic_SetCoreDumpFlags(int flags) { settings.coreDumpFlags = flags; }
int Panic_GetCoreDumpFlags(void) { return settings.coreDumpFlags; }
// TRUE is stored as 2 and the getter tests for more than 1, so a configured value of 1 reads back
// as FALSE.
void Panic_SetBreakOnPanic(Bool b) { settings.breakOnPanic = b ? 2 : 0; }
Bool Panic_GetBreakOnPanic(void) { return settings.breakOnPanic > 1; }
void Panic_SetLoopOnPanic(Bool loop) { settings.loopOnPanic = loop; }
Bool Panic_GetLoopOnPanic(void) { return settings.loopOnPanic; }

void
Panic_SetCoreDumpFileName(const char *path)
{
   // The module keeps its own copy, and a pointer obtained earlier from Panic_GetCoreDumpFileName
   // dies here. NULL clears the name.
   free(settings.coreDumpFile);
   settings.coreDumpFile = path != NULL ? strdup(path) : NULL;
}

const char *
Panic_GetCoreDumpFileName(void)
{
   return settings.coreDumpFile;
}

void
Panic_LoopOnPanic(void)
{
   if (settings.loopOnPanic) {
      fprintf(stderr, "Looping pid=%d\n", (int)getpid());
      // The field is volatile, so each pass reads memory again and sees a debugger's change within
      // about a second.
      while (settings.loopOnPanic) {
         sleep(1);
      }
   }
}

void
Panic_PostPanicMsg(const char *text)
{
   if (!settings.msgPost) {
      return;
   }
   Msg_Append(MSG_MAGIC "(msg.log.error.unrecoverable)%s%s unrecoverable error: (%s)\n%s",
              Msg_Present() ? "\n" : "", ProductState_GetName(), ThreadName(), text);
   const char *logFile = Log_GetFileName();
   if (logFile != NULL) {
      Msg_Append(MSG_MAGIC "(msg.panic.haveLog)A log file is available in \"%s\".  ",
                 logFile);
   }
   if (settings.coreDumpFile != NULL) {
      // A name is either NULL or non-empty. Breaking that rule raises a panic from inside the
      // panic.
      if (settings.coreDumpFile[0] == '\0') {
         Panic("NOT_REACHED %s:%d\n", PANIC_SOURCE, __LINE__);
      }
      Msg_Append(MSG_MAGIC "(msg.panic.haveCore)A core file is available in \"%s\".  ",
                 settings.coreDumpFile);
      if (logFile != NULL) {
         Msg_Append(MSG_MAGIC "(msg.panic.requestSupport.withLogAndCore)Please request "
                    "support and include the contents of the log file and core file.  ");
      } else {
         Msg_Append(MSG_MAGIC "(msg.panic.requestSupport.withCore)Please request "
                    "support and include the contents of the core file.  ");
      }
   } else if (logFile != NULL) {
      Msg_Append(MSG_MAGIC "(msg.panic.requestSupport.withLog)Please request support "
                 "and include the contents of the log file.  ");
   } else {
      Msg_Append(MSG_MAGIC "(msg.panic.requestSupport.withoutLog)Please request "
                 "support.  ");
   }
   if (ProductState_IsProduct(PRODUCT_LUMET)) {
      Msg_Append(MSG_MAGIC "(msg.panic.requestSupport.vmSupport.windowsOrLinux.lumet)"
                 "\nTo collect data to submit to Zorvik support, run \"sys-collect\".\n");
   } else {
      Msg_Append(MSG_MAGIC "(msg.panic.requestSupport.vmSupport.windowsOrLinux)"
                 "\nTo collect data to submit to Zorvik support, select Help > About "
                 "and click \"Collect Support Data\". You can also run the "
                 "\"sys-collect\" script in the Dovrane folder directly.\n");
   }
   Msg_PostFormat(MSG_ERROR, MSG_MAGIC "(msg.panic.response)We will respond on the "
                  "basis of your support entitlement.\n");
}

void
Panic_Panic(const char *format, va_list args)
{
   char buf[1024];
   if (Str_Vsnprintf(buf, sizeof buf, format, args) < 0) {
      // Text that does not fit is cut to 1023 characters plus the terminator.
      buf[sizeof buf - 1] = '\0';
   }
   fputs(buf, stderr);
   fflush(stderr);

   // Comes before the first Log call, so that throttling cannot hold back the panic's own lines.
   Log_DisableThrottling();

   // Counted before anything is logged, so a panic raised by a later step finds a non-zero count:
   // the first sees 0, one nested in it 1, the next 2.
   int count = settings.panicCount++;
   if (count != 0) {
      // Only the second panic tries the log. From the third on, logging may itself be what fails,
      // so just the raw write to stderr remains.
      if (count == 1) {
         Log("%s", buf);
         Log("Panic loop\n");
      }
      (void)!write(STDERR_FILENO, "Panic loop\n", 11);
      exit(1);
   }

   /* The text is logged and posted as text, never used as a format again. */
   Log("%s", buf);
   Util_Backtrace(0);
   Log_SetAlwaysKeep(TRUE);
   if (settings.coreDumpOnPanic) {
      Hostinfo_CoreDump();
   }
   // The wait comes after the core dump and before the user message, so a debugger can attach
   // while the message is still unposted.
   Panic_LoopOnPanic();
   Panic_PostPanicMsg(buf);
   exit(255);
}

} // extern "C"
