/*
 * Localisable user messages. Modules never print to the user: they append message
 * literals ("@&!*@*@(msg.module.key)English text", a printf-style format) to the
 * process's pending list with Msg_Append, and the code that owns the user interaction
 * posts the list, asks a question, shows a hint or reports progress. Delivery goes
 * through a table of twelve hooks (console by default). A per-locale catalog maps
 * message ids to translations; a translation is used only when it takes the same
 * arguments as the English text.
 *
 * Strings returned by Msg_Format, Msg_GetString, Msg_LocalizeList and their kin are the
 * caller's to free(); Msg_GetMessages and Msg_GetMessagesAndReset return text owned by
 * this module (valid until the next call of the same function). Message lists handed out
 * are freed with Msg_FreeMsgList. The state is process-wide and unlocked: use it from
 * the thread that runs the user interaction.
 */
#ifndef MSG_H
#define MSG_H

#include "vm_basic_types.h"
#include "msgfmt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MSG_MAGIC "@&!*@*@"
#define MSG_MAGIC_LEN 7
/* Builds a message literal from an id and its English text. */
#define MSGID(id) MSG_MAGIC "(msg." #id ")"
#define MSG_MAX_ID 128            /* ids are at most 127 bytes */

typedef enum MsgSeverity {
   MSG_INFO = 0,
   MSG_INFO_TIMEOUT = 1,
   MSG_WARNING = 2,
   MSG_ERROR = 3,
   MSG_CONFIG_EDITOR = 4,
   MSG_WEB_LINK_HOME_PAGE_INFO = 8,
   MSG_NUM_SEVERITIES = 9
} MsgSeverity;

typedef enum HintResult {
   HINT_OK = 0,
   HINT_CANCEL = 1,
   HINT_NOT_SHOWN = 2
} HintResult;

typedef enum HintOptions {
   HINT_OK_BUTTON = 0,
   HINT_OKCANCEL_BUTTONS = 1
} HintOptions;

/* One message: the English format and its captured arguments (formatted when shown). */
typedef struct MsgList {
   struct MsgList *next;
   char *id;
   char *format;
   MsgFmt_Arg *args;
   int numArgs;
} MsgList;

/* The hook table; a NULL slot is skipped. Slot order is fixed (0 to 11). */
typedef struct MsgCallback {
   void (*post)(int severity, const char *id, const char *text);
   int (*question)(char const * const *choices, int defaultAnswer, const char *id,
                   const char *text);
   int (*progress)(const char *id, const char *text, int percent, Bool cancelButton);
   int (*hint)(int hintType, const char *id, const char *text);
   void *(*lazyProgressStart)(const char *id, const char *text);
   Bool (*lazyProgress)(void *handle, int percent);
   void (*lazyProgressEnd)(void *handle);
   void (*postList)(int severity, MsgList *messages);
   int (*questionList)(char const * const *choices, int defaultAnswer,
                       MsgList *messages);
   int (*progressList)(MsgList *messages, int percent, Bool cancelButton);
   int (*hintList)(int hintType, MsgList *messages);
   void *(*lazyProgressStartList)(MsgList *messages);
} MsgCallback;

/* Literals of the severity captions, indexed by severity (holes are NULL). */
extern const char *const Msg_Severities[MSG_NUM_SEVERITIES];
extern const char *const Msg_YesNoButtons[];

/* Building and formatting. */
MsgList *Msg_Append(const char *idFmt, ...);
MsgList *Msg_VAppend(const char *idFmt, va_list ap);
MsgList *Msg_VCreateMsgList(const char *idFmt, va_list ap);
char *Msg_Format(const char *idFmt, ...);
char *Msg_VFormat(const char *idFmt, va_list ap);
char *Msg_GetString(const char *idString);
char *Msg_GetPlainString(const char *idString);
char *Msg_GetStringSafe(const char *string);
char *Msg_FormatSizeInBytes(uint64 size);
char *Msg_LocalizeList(const MsgList *messages);
const char *Msg_GetMessages(void);
const char *Msg_GetMessagesAndReset(void);
MsgList *Msg_GetMessageList(void);
Bool Msg_Present(void);
void Msg_Reset(Bool log);
void Msg_FreeMsgList(MsgList *messages);

/* Delivery. */
void Msg_Post(MsgSeverity severity, const char *id);
void Msg_PostFormat(MsgSeverity severity, const char *idFmt, ...);
/* id and format of the record are copied; its argument array is taken over (cleared). */
void Msg_PostMsgList(MsgSeverity severity, MsgList *record);
int Msg_Question(char const * const *choices, int defaultAnswer, const char *idFmt, ...);
HintResult Msg_Hint(Bool defaultShow, HintOptions type, MsgList *messages);
HintResult Msg_HintMsgList(Bool defaultShow, HintOptions type, MsgList *messages);
HintResult Msg_HintFormat(Bool defaultShow, HintOptions type, const char *idFmt, ...);
int Msg_Progress(int percent, Bool cancelButton, const char *idFmt, ...);
int Msg_ProgressScaled(int percent, int opsDone, int opsTotal, Bool cancelButton);
void *Msg_LazyProgressStart(const char *idFmt, ...);
Bool Msg_LazyProgress(void *handle, int percent);
void Msg_LazyProgressEnd(void *handle);

/* State. */
void Msg_SetCallback(const MsgCallback *cb);
void Msg_GetCallback(MsgCallback *cb);
void Msg_SetLocale(const char *locale, const char *binaryName);
Bool Msg_LoadMessageFile(const char *locale, const char *path);
const char *Msg_GetLocale(void);
void Msg_SetInteractive(Bool interactive);
void Msg_Exit(void);

#ifdef __cplusplus
}
#endif

#endif /* MSG_H */
