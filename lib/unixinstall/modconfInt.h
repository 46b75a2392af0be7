/*
 * Internals of the kernel-module library shared by its source files, the tests and the
 * fuzz targets: the process state, the parsers of outside text, command helpers and
 * the root through which /proc and /lib/modules are reached.
 */
#ifndef UNIXINSTALL_MODCONF_INT_H
#define UNIXINSTALL_MODCONF_INT_H

#include <stddef.h>

#include "modconf.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MODCONF_VERSION_UNKNOWN 255

typedef struct ModConfState {
   char *libDir;
   char *initScriptDir;
   char *release;
   char *machine;
   char *version;
   Bool smp;
   unsigned int versionNumbers[4];
   uint32 versionCode;
   char *pageOffset;           /* NULL when unknown */
   uint8 gccMajor;
   uint8 gccMinor;
   char *buildDir;
   Bool toolsFound;
   Bool zciBuilt;
} ModConfState;

extern ModConfState modConfState;

typedef enum {
   MODCONF_MATCH_EXACT = 1,
   MODCONF_MATCH_COMPATIBLE = 2,
} ModConfMatchKind;

typedef struct ModConfCandidate {
   char *dir;
   Bool modVersion;
   struct ModConfCandidate *next;
   struct ModConfCandidate *tail;
   ModConfMatchKind kind;
} ModConfCandidate;

/* What a set's "properties" file says. */
typedef struct ModConfProperties {
   char *utsRelease;
   char *utsVersion;
   char *utsMachine;
   char *pageOffset;
   Bool smp;
   Bool modVersion;
} ModConfProperties;

/*
 * An absolute system path (/proc/..., /lib/modules/...) as this process reaches it: the
 * path itself, or below the test root in test builds. New string.
 */
char *ModConfSystemPath(const char *fmt, ...) PRINTF_DECL(1, 2);
#ifdef MODCONF_TEST_ROOT
void ModConfSetTestRoot(const char *root);
#endif

/*
 * The compiler version of a kernel configuration's CONFIG_CC_VERSION_TEXT line ("12.2.0"
 * of "gcc (Debian 12.2.0-14) 12.2.0"), new string; NULL when the line names none.
 */
char *ModConfKernelGccVersionFromConfig(const char *line);
/* The same, with the compiler's kind ("clang" in the text makes it clang). */
char *ModConfKernelCompilerFromConfig(const char *line, ModConfCompilerKind *kind);
/* A compiler's kind from the first line of its "--version" answer. */
ModConfCompilerKind ModConfCompilerKindFromBanner(const char *text);
/* The kind of the compiler at path (asks it "--version"); unknown when it does not answer. */
ModConfCompilerKind ModConfGetCompilerKind(const char *path);

struct utsname;
/* ModConf_Init with the given uname record in place of the running kernel's. */
Bool ModConfInitWith(const struct utsname *uts);

const char *ModConfFindProgram(const char *name);
/* The text in single quotes for /bin/sh, new string. */
char *ModConfShellQuote(const char *text);

char *ModConfGetHeaderMacro(const char *const *headers, size_t count, const char *includeDir,
                            const char *macro);
char *ModConfNormalizeRelease(const char *release);
Bool ModConfParseGccVersion(const char *text, uint8 *major, uint8 *minor);
Bool ModConfParseKernelVersion(const char *release, unsigned int numbers[4]);

/* Pure parsers of outside text. */
char *ModConfKernelGccVersionFromText(const char *text, size_t length);
/* /proc/version's "gcc version " marker, else its "clang version " one, with the kind. */
char *ModConfKernelCompilerFromText(const char *text, size_t length, ModConfCompilerKind *kind);
char *ModConfPageOffsetFromLine(const char *line);
/* The macro value of the preprocessor's output line, or NULL when it carries none. */
Bool ModConfMacroFromLine(const char *line, char **value);
void ModConfParseProperties(const char *text, ModConfProperties *props);
void ModConfFreeProperties(ModConfProperties *props);

Bool ModConfInstallModule(const char *name, const char *object, Bool force, Bool quiet);
Bool ModConfLoadInstalledModule(const char *name);
Bool ModConfUnloadModule(const char *name);
ModConfCandidate *ModConfReadCandidates(const char *prebuiltDir);
void ModConfFreeCandidates(ModConfCandidate *list);
const char *ModConfCandidateObject(const char *prebuiltDir, const ModConfCandidate *c,
                                   const char *name);
void ModConfBeforeBuild(const char *name, Bool copy);
void ModConfAfterBuild(const char *name, Bool copy);

#ifdef __cplusplus
}
#endif

#endif /* UNIXINSTALL_MODCONF_INT_H */
