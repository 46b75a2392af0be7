/*
 * Panic support: the building blocks of each program's Panic hook (the panic settings,
 * the core file written during a panic, a loop that holds the process for a debugger,
 * the message that tells the user about the unrecoverable error) and the library's
 * standard panic sequence, Panic_Panic, which the library's default Panic runs.
 *
 * Panic_GetCoreDumpFileName returns a string owned by this module.
 */
#ifndef PANIC_H
#define PANIC_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

void Panic_Init(void);

void Panic_SetPanicMsgPost(Bool postMsg);
Bool Panic_GetPanicMsgPost(void);
void Panic_SetCoreDumpOnPanic(Bool dumpCore);
Bool Panic_GetCoreDumpOnPanic(void);
void Panic_SetCoreDumpFlags(int flags);
int Panic_GetCoreDumpFlags(void);
void Panic_SetBreakOnPanic(Bool breakOnPanic);
Bool Panic_GetBreakOnPanic(void);
void Panic_SetLoopOnPanic(Bool loopOnPanic);
Bool Panic_GetLoopOnPanic(void);
void Panic_SetCoreDumpFileName(const char *path);
const char *Panic_GetCoreDumpFileName(void);

void Panic_LoopOnPanic(void);
void Panic_PostPanicMsg(const char *text);
void Panic_Panic(const char *format, va_list args) NORETURN;

#ifdef __cplusplus
}
#endif

#endif /* PANIC_H */
