/*
 * Installer database: the kernel-module library's view of the product's installation.
 * The answers the installation recorded ("libdir", "bindir", "initscriptdir" and the
 * module keys) come from the preference layers; files this library adds (installed
 * kernel modules and their links) are registered with the installer program
 * "$ZORVIK_INSTALLER/zorvik-installer" so that the product's removal takes them too.
 *
 * Open it with InstallerDB_Init before the kernel-module library. Every string returned
 * is new and belongs to the caller (free()). Failures are logged, never shown.
 */
#ifndef UNIXINSTALL_INSTALLERDB_H
#define UNIXINSTALL_INSTALLERDB_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define INSTALLERDB_PRODUCT "zorvik-lumet"

typedef enum {
   INSTALLERDB_INIT_START = 0,
   INSTALLERDB_INIT_STOP = 1,
} InstallerDBInitAction;

/* TRUE when ZORVIK_INSTALLER is set and "bindir", "libdir", "initscriptdir" exist. */
Bool InstallerDB_Init(void);
void InstallerDB_Exit(void);

/* The installer answer of that name, or NULL. */
char *InstallerDB_GetAnswer(const char *name);
char *InstallerDB_GetBinDir(void);
char *InstallerDB_GetInitScriptDir(void);
char *InstallerDB_GetLibDir(void);

/* Copies source over destination (mode 0644) and registers the destination. */
Bool InstallerDB_AddFile(const char *source, const char *destination);
/* Creates a symbolic (or hard) link at linkPath to target and registers it. */
Bool InstallerDB_AddLink(Bool symbolic, const char *target, const char *linkPath);
/* Removes a file the installer owns; this back end owns none, so never removes. */
Bool InstallerDB_RemoveFile(const char *path);
/* Runs "<initscriptdir>/<script> start|stop"; ZORVIK_SKIP_SERVICES skips it. */
Bool InstallerDB_RunInitScript(const char *script, InstallerDBInitAction action);

#ifdef __cplusplus
}
#endif

#endif /* UNIXINSTALL_INSTALLERDB_H */
