/*
 * TEMPORARY stand-in for the message module: a pending message is only logged. The
 * message module's owner deletes this file.
 */
#include "msg.h"
#include "log.h"

MsgList *Msg_VAppend(const char *idFmt, va_list ap)
{
   LogV(idFmt, ap);
   return NULL;
}

MsgList *Msg_Append(const char *idFmt, ...)
{
   va_list ap;
   va_start(ap, idFmt); Msg_VAppend(idFmt, ap); va_end(ap);
   return NULL;
}
