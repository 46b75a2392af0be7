/*
 * Internals of the signal layer that tests and the core dumper's callers reach: the
 * core-file name expansion as a pure function, the pipe of queued serial signals, and
 * the name of the last core file written.
 */
#ifndef SIG_INT_H
#define SIG_INT_H

#include <sys/types.h>

#include <string>

#include "vm_basic_types.h"

struct SigCoreNameFacts {
   std::string cwd;        // empty: getcwd failed
   std::string nodeName;   // empty: uname failed
   pid_t pid;
   uid_t uid;
   gid_t gid;
   long usesPid;
};

/* The core_pattern expanded as the kernel would (before any globbing). */
std::string SigExpandCorePattern(const std::string &pattern, const SigCoreNameFacts &f);

/* The read end of the serial-signal pipe (-1 before Sig_Init / after Sig_Exit). */
int SigPipeReadFd(void);
/* Handles one queued record, as the poll loop does when the pipe is readable. */
void SigPipeReader(void *clientData);
/* The core file name the last Sig_CoreDump worked out ("" when none). */
std::string SigLastCoreFileName(void);

#endif /* SIG_INT_H */
