/*
 * Kernel-module library: learns what it needs about the running kernel (release,
 * version code, SMP, page offset), finds the programs it runs in PATH, picks a C
 * compiler matching the kernel's, validates kernel include directories, reads the
 * module list file, and builds, picks, test-loads and installs kernel modules under
 * /lib/modules/<release>/misc, registering what it installs with the installer
 * database (installerdb.h, opened first).
 *
 * One process-wide state is filled by ModConf_Init and released by ModConf_Exit.
 * Strings returned are new and belong to the caller (free()); arrays from Grep_File
 * are freed with Grep_FreeResult, module lists with ModConf_FreeModuleList. Failures
 * are logged, never shown. Every value put into a shell command is shell-quoted.
 */
#ifndef UNIXINSTALL_MODCONF_H
#define UNIXINSTALL_MODCONF_H

#include <glib.h>

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One "module" element of the module list file. */
typedef struct ModConfModule {
   char *name;
   char *description;
   char *key;              /* "" when the element has none */
   Bool required;
} ModConfModule;

Bool ModConf_Init(void);
void ModConf_Exit(void);

char *ModConf_GetKernelRelease(void);

/* Compiler checks. */
typedef enum ModConfCompilerKind {
   MODCONF_COMPILER_UNKNOWN = 0,
   MODCONF_COMPILER_GCC = 1,
   MODCONF_COMPILER_CLANG = 2,
} ModConfCompilerKind;

/*
 * The kind of compiler the running kernel was built with, and in *version (when not
 * NULL) its version text as a new string, or NULL when unknown. A clang kernel's
 * modules are built with a clang of the same major version; every compiler check
 * below follows the kernel's kind.
 */
ModConfCompilerKind ModConf_GetKernelCompiler(char **version);
/*
 * A compiler of the kernel's kind whose major version is the kernel compiler's: for gcc
 * CC, gcc, egcs, kgcc, then gcc-<major>.<minor>; for clang CC, clang-<major>, then clang.
 */
char *ModConf_FindGcc(void);
char *ModConf_GetGccVersion(const char *gccPath);
/* The version of the compiler the running kernel was built with, of either kind. */
char *ModConf_GetKernelGccVersion(void);
/*
 * 0 a version unknown, 1 majors differ (or the compiler is not of the kernel's kind),
 * 2 major and minor equal, 3 only minor differs. Each compiler start is bounded by
 * MODCONF_PROGRAM_TIMEOUT_MS: one that does not end by then is killed, its version
 * unknown.
 */
int ModConf_CompareGccVersion(const char *gccPath);

#define MODCONF_PROGRAM_TIMEOUT_MS 10000

/* Kernel include directories. */
char *ModConf_GetHeaderDir(void);
Bool ModConf_ValidateHeaderDir(const char *includeDir);

/* The module list file: a GList of ModConfModule *, empty (NULL) on any failure. */
GList *ModConf_ReadModuleList(const char *path);
void ModConf_FreeModuleList(GList *list);

/* Modules. */
Bool ModConf_IsModuleInstalled(const char *name);
Bool ModConf_HasPrebuiltModule(const char *name);
Bool ModConf_InstallPrebuiltModule(const char *name);
Bool ModConf_BuildModule(const char *name, const char *gccPath, const char *includeDir);

/*
 * Lines of a file split at any of the separator characters (empty lines skipped) that
 * contain pattern; a last line without a separator is not searched. NULL-terminated,
 * or NULL when nothing matched or the file cannot be read.
 */
char **Grep_File(const char *path, const char *pattern, const char *separators);
char **Grep_ReadLines(const char *path, const char *separators);
void Grep_FreeResult(char **lines);

#ifdef __cplusplus
}
#endif

#endif /* UNIXINSTALL_MODCONF_H */
