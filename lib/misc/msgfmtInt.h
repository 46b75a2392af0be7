/*
 * Internals shared by the message-format and message modules.
 */
#ifndef MSGFMT_INT_H
#define MSGFMT_INT_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Every message literal starts with these seven bytes, then '(' and the id. */
#define MSG_LITERAL_MAGIC "@&!*@*@"
#define MSG_LITERAL_MAGIC_LEN 7

/* The error number whose cached text s is (by address), else -1. */
int MsgFmtErrTextNumber(const char *s);

/*
 * Whether two formats take the same arguments: both parse, use the same number of
 * positions, and every position has the same type in both.
 */
Bool MsgFmtArgsMatch(const char *fmtA, const char *fmtB);

#ifdef __cplusplus
}
#endif

#endif /* MSGFMT_INT_H */
