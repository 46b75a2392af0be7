/*
 * Help links: the web address of the information page for a numbered topic, with the
 * extra parameters (the current log file, the core file location) that some topics
 * carry once the program has recorded them.
 *
 * URL_Get returns a new string the caller frees. The parameter values are process-wide.
 */
#ifndef URL_H
#define URL_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum UrlParam {
   URL_PARAM_LOGFILE = 1,        /* "logFile" */
   URL_PARAM_CORELOCATION = 2,   /* "coreLocation" */
} UrlParam;

/* Host of the information pages unless the setting "url.infoHost" names another. */
#define URL_INFO_HOST_DEFAULT "www.zorvik.com"

char *URL_Get(int topic, Bool withParams);
void URL_SetParam(UrlParam param, const char *value);
void URL_ClearParams(void);
void URL_PercentEncode(const char *text, char *buf, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* URL_H */
