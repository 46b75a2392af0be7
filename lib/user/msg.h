/*
 * Localisable user messages: modules append message literals
 * ("@&!*@*@(msg.module.key)English text") to the pending list; the caller posts it.
 */
#ifndef MSG_H
#define MSG_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MsgList MsgList;

MsgList *Msg_Append(const char *idFmt, ...);
MsgList *Msg_VAppend(const char *idFmt, va_list ap);

#ifdef __cplusplus
}
#endif

#endif /* MSG_H */
