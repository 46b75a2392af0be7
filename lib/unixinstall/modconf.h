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
char *ModConf_FindGcc(void);
char *ModConf_GetGccVersion(const char *gccPath);
char *ModConf_GetKernelGccVersion(void);
/* 0 a version unknown, 1 majors differ, 2 major and minor equal, 3 only minor differs. */
int ModConf_CompareGccVersion(const char *gccPath);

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
