/*
 * Preferences: settings that are not part of a VM's own configuration, read from
 * layered files (global settings, an in-memory layer, the user's preferences and
 * defaults, the host and the site defaults; the first layer that defines a name answers).
 * The user preferences file is re-read from the poll loop when it changes.
 *
 * Strings returned are new heap strings that the caller frees. The state is process-wide
 * and unlocked: use it from the poll-loop thread (or before any reload can run).
 */
#ifndef PREFERENCE_H
#define PREFERENCE_H

#include "vm_basic_types.h"
#include "dictionary.h"

#ifdef __cplusplus
extern "C" {
#endif

Bool Preference_Init(void);
Bool Preference_InitWithKeyLocator(KeyLocatorState *locator);
/* Before Preference_Init: ignore the user preferences / never schedule the re-read. */
void Preference_DisableUserPreferences(void);
void Preference_IDontWantPoll(void);
void Preference_Exit(void);

/*
 * The value of the first layer that defines the name (typed there), else the default,
 * which is then remembered in memory. type is a DictionaryType; the result points to
 * the value as the answering layer holds it (a char * for strings, owned there).
 */
const void *PreferenceGet(const void *defaultValue, int type, const char *name);

char *Preference_GetString(const char *defaultValue, const char *name);
Bool Preference_GetBool(Bool defaultValue, const char *name);
int32 Preference_GetLong(int32 defaultValue, const char *name);
int64 Preference_GetInt64(int64 defaultValue, const char *name);
double Preference_GetDouble(double defaultValue, const char *name);
int32 Preference_GetTriState(int32 defaultValue, const char *name);
/* The string with "~" and "$VAR" expanded (the default too); NULL when that fails. */
char *Preference_GetPathName(const char *defaultValue, const char *name);
Bool Preference_NotSet(const char *name);
/*
 * The string only when the layer that answers the name is a host-wide one (the global
 * settings, the host or the site defaults), else NULL: a value that the in-memory or a
 * user's layer gives, or that such a layer shadows, is none of the host's.
 */
char *Preference_GetHostWideString(const char *name);

/* "name=value" into the in-memory layer: replacing, or only when not yet defined there. */
Bool Preference_SetFromString(const char *text, Bool replace);

void Preference_LogPaths(void);
void Preference_Dump(void);

#ifdef __cplusplus
}
#endif

#endif /* PREFERENCE_H */
