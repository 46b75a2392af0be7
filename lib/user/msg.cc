/*
 * Messages and localisation: the pending list, the hook table with its console
 * defaults, questions answered from the configuration, and the catalog of translations.
 *
 * A node keeps its English format and captured arguments; text is produced only when a
 * list is shown, so a locale chosen later still applies. A translation replaces the
 * English format only when it takes exactly the same arguments (checked with the
 * message-format parser), so a catalog can never make a format read arguments that the
 * caller did not pass.
 */
#include <ctype.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <set>
#include <string>
#include <vector>

#include "config.h"
#include "err.h"
#include "log.h"
#include "logInt.h"
#include "msg.h"
#include "msgInt.h"
#include "msgfmtInt.h"
#include "productState.h"
#include "str.h"
#include "safeAlloc.h"
#include "vm_assert.h"

#define MSG_SOURCE "lib/user/msg"
// __LINE__ expands where the macro is used, so the message gives the line of the failing caller
// under the fixed name MSG_SOURCE.
#define MSG_PANIC() Panic("PANIC %s:%d\n", MSG_SOURCE, __LINE__)
#define MSG_MEM_ALLOC(p) \
   do { if ((p) == NULL) { Panic("MEM_ALLOC %s:%d\n", MSG_SOURCE, __LINE__); } } while (0)


// Indexed by severity, so the order must follow the severity values. Each text is a literal: the
// magic prefix, an id in parentheses, then the English. A NULL slot has no caption, and readers
// must test for it.
const char *const Msg_Severities[MSG_NUM_SEVERITIES] = {
   MSG_MAGIC "(msg.msg.info)Information",
   MSG_MAGIC "(msg.msg.info)Information",
   MSG_MAGIC "(msg.msg.warning)Warning",
   MSG_MAGIC "(msg.msg.error)Error",
   MSG_MAGIC "(msg.msg.configEditor)Configuration editor",
   NULL,
   NULL,
   NULL,
   MSG_MAGIC "(msg.msg.homePageInfo)Home page info",
};

// The position of a text is the answer number it stands for, and the NULL ends the list. The
// underscores are removed by StripUnderscores before a text is printed on the console or compared
// with a configured answer.
const char *const Msg_YesNoButtons[] = {
   MSG_MAGIC "(button.yes)_Yes",
   MSG_MAGIC "(button.no)_No",
   NULL,
};

namespace {

void MsgConsolePost(int severity, const char *id, const char *text);
int MsgConsoleQuestion(char const * const *choices, int defaultAnswer, const char *id,
                       const char *text);
int MsgConsoleProgress(const char *id, const char *text, int percent, Bool cancel);
int MsgConsoleHint(int hintType, const char *id, const char *text);

// Only the first four hooks have a console form. The others stay NULL, so each caller in this file
// tests a hook before calling it.
const MsgCallback kDefaultCallbacks = {
   MsgConsolePost, MsgConsoleQuestion, MsgConsoleProgress, MsgConsoleHint,
   NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
};

// Everything the module remembers between calls. The object must stay where it was created,
// because tail starts out pointing at its own head member.
struct MsgState {
   MsgCallback callbacks = kDefaultCallbacks;
   MsgList *head = nullptr;
   // Address of the pointer that the next appended node goes into: head while the list is empty,
   // else the next field of the last node. Appending thus needs no special case for an empty list.
   MsgList **tail = &head;
   // An owned copy, replaced when a new catalog is installed. It stays null while no locale has
   // been set, which MsgErrnoString treats like "en".
   char *locale = nullptr;
   MsgCatalog *catalog = nullptr;
   Bool noWait = FALSE;
   bool captionsFilled = false;
   // English captions for the log. They point into the Msg_Severities literals and are never
   // freed.
   const char *captions[MSG_NUM_SEVERITIES] = {};
   // Msg_GetMessages and Msg_GetMessagesAndReset each own a buffer, so a string returned by one
   // survives a call of the other.
   char *messages = nullptr;
   char *messagesReset = nullptr;
   // Text given when a progress display starts; later console updates reprint it, since they may
   // come without a text.
   char progressText[80] = "";
   // Ids already warned about, so that a bad translation is reported once and not at each use.
   // Cleared when a catalog is loaded.
   std::set<std::string> refusedTranslations;
};

MsgState *msgState;

// Creates the state on first use. After Msg_Exit the next call starts again with console hooks, no
// locale and an empty list, so a pointer to the state must not be kept across Msg_Exit.
MsgState *
MsgGetState()
{
   if (msgState == nullptr) {
      msgState = new MsgState;
   }
   return msgState;
}

// Tests the prefix only: a literal may still lack the parenthesised id, which MsgSplit checks for
// itself. Null is not a literal.
bool
IsLiteral(const char *s)
{
   return s != nullptr && strncmp(s, MSG_MAGIC, MSG_MAGIC_LEN) == 0;
}

/*
 * Splits a literal into id and English text. A string that is no literal (a caller
 * error) is taken as English text with an empty id, so it is shown, never translated.
 */
void
MsgSplit(const char *idFmt, std::string *id, const char **english)
{
   // For example, the magic prefix followed by "(button.yes)_Yes" gives the id "button.yes" and
   // the English text "_Yes".
   if (IsLiteral(idFmt) && idFmt[MSG_MAGIC_LEN] == '(') {
      const char *start = idFmt + MSG_MAGIC_LEN + 1;
      const char *close = strchr(start, ')');
      if (close != nullptr) {
         // An id must be shorter than MSG_MAX_ID characters; a longer one is treated as a
         // programming error, not cut.
         if (close - start >= MSG_MAX_ID) {
            NOT_IMPLEMENTED();
         }
         // Only the id is copied. The English text points into idFmt, so it lives exactly as long
         // as the caller's string.
         id->assign(start, close - start);
         *english = close + 1;
         return;
      }
   }
   id->clear();
   *english = idFmt;
}

/* The translation when it may stand in for the English text, else the English. */
const char *
MsgTranslate(const std::string &id, const char *english)
{
   MsgState *st = MsgGetState();
   if (st->catalog == nullptr || id.empty()) {
      return english;
   }
   const char *local = MsgCatalogLookup(st->catalog, id.c_str());
   if (local == nullptr) {
      return english;
   }
   // A text without '%' reads no arguments, so it is accepted whatever the English takes. Any
   // other must match the English arguments, because the caller's arguments were passed for the
   // English format.
   if (strchr(local, '%') == nullptr || MsgFmtArgsMatch(english, local)) {
      return local;
   }
   // insert reports true only for an id not yet in the set, which limits the warning to the first
   // refusal.
   if (st->refusedTranslations.insert(id).second) {
      Warning("%s: the translation of '%s' does not take the arguments of its English "
              "text; the English text is used.\n", "Msg", id.c_str());
   }
   return english;
}

// The result points into the catalog or into idFmt itself, never into the local id, so it outlives
// this call. The caller must not free it, nor keep it once the catalog is replaced.
const char *
MsgLocalizeString(const char *idFmt)
{
   std::string id;
   const char *english;
   MsgSplit(idFmt, &id, &english);
   return MsgTranslate(id, english);
}

// Ignores the catalog, for uses that must not depend on the locale: log captions and the
// comparison with configured answers.
const char *
MsgEnglishOf(const char *idFmt)
{
   std::string id;
   const char *english;
   MsgSplit(idFmt, &id, &english);
   return english;
}

// Returns a new string without any underscore, so "_Yes" becomes "Yes". It is compacted in place,
// which works because the write position never passes the read position.
char *
StripUnderscores(const char *s)
{
   char *copy = Util_SafeStrdup(s);
   char *w = copy;
   for (const char *r = copy; *r != '\0'; r++) {
      if (*r != '_') {
         *w++ = *r;
      }
   }
   *w = '\0';
   return copy;
}

// Gives a new string in every case. A local system text comes first; without one, an English or
// unset locale keeps the captured text, and any other locale gets the number with that text in
// brackets, such as "Error 2 [...]".
char *
MsgErrnoString(int number, const char *text)
{
   MsgState *st = MsgGetState();
   const char *local = Err_LocalString(number);
   if (local != NULL) {
      return Util_SafeStrdup(local);
   }
   if (st->locale == nullptr || strcmp(st->locale, "en") == 0) {
      return Util_SafeStrdup(text);
   }
   return Msg_Format(MSG_MAGIC "(msg.msg.systemError)Error %d [%s]", number, text);
}

/* The text of one node, localised or (localize FALSE) English. A new string. */
char *
MsgNodeText(const MsgList *node, bool localize)
{
   if (!localize) {
      // Should formatting fail, the bare format is returned, so callers get a string to free in
      // every case.
      char *s = MsgFmt_Asprintf(NULL, node->format, node->args, node->numArgs);
      return s != NULL ? s : Util_SafeStrdup(node->format);
   }
   const char *fmt = MsgTranslate(node->id, node->format);
   // Only the strings from MsgErrnoString are new and must be freed here. The localised literals
   // below are borrowed from the catalog or the argument and must stay out of this set.
   std::set<char *> owned;
   for (int i = 0; i < node->numArgs; i++) {
      MsgFmt_Arg *a = &node->args[i];
      if (a->type == MSGFMT_ARG_STRING8 && IsLiteral(a->v.string8)) {
         a->p.localString = const_cast<char *>(MsgLocalizeString(a->v.string8));
      } else if (a->type == MSGFMT_ARG_ERRNO && a->v.string8 != NULL) {
         a->p.localString = MsgErrnoString(a->e.number, a->v.string8);
         owned.insert(a->p.localString);
      }
   }
   char *text = MsgFmt_Asprintf(NULL, fmt, node->args, node->numArgs);
   // A translation that fails to format is dropped for the English format, with the arguments
   // still in their localised form.
   if (text == NULL && fmt != node->format) {
      text = MsgFmt_Asprintf(NULL, node->format, node->args, node->numArgs);
   }
   // The localised strings were lent to the node for this one call. The pointers are cleared
   // before the strings are freed, so that the node, which may be formatted again, keeps no
   // dangling pointer.
   for (int i = 0; i < node->numArgs; i++) {
      if (node->args[i].type == MSGFMT_ARG_STRING8 ||
          node->args[i].type == MSGFMT_ARG_ERRNO) {
         node->args[i].p.localString = NULL;
      }
   }
   for (char *s : owned) {
      free(s);
   }
   return text != NULL ? text : Util_SafeStrdup(node->format);
}

/* True when localizing would change nothing: no translation, no argument to localize. */
bool
MsgNodeIsEnglish(const MsgList *node)
{
   // With a catalog loaded, a node with an id counts as translated without a look-up. At worst
   // this costs a second formatting that gives the same text.
   if (MsgGetState()->catalog != nullptr && node->id != NULL && node->id[0] != '\0') {
      return false;
   }
   for (int i = 0; i < node->numArgs; i++) {
      const MsgFmt_Arg *a = &node->args[i];
      // Such an argument changes even without a catalog: localising a literal strips its magic
      // prefix and id, and a system error may have a local text.
      if ((a->type == MSGFMT_ARG_STRING8 && IsLiteral(a->v.string8)) ||
          (a->type == MSGFMT_ARG_ERRNO && a->v.string8 != NULL)) {
         return false;
      }
   }
   return true;
}

// Joins the node texts with nothing between them, so line ends must come from the messages. An
// empty list gives a new empty string, not NULL.
char *
MsgListText(const MsgList *list, bool localize)
{
   std::string all;
   for (const MsgList *m = list; m != NULL; m = m->next) {
      char *t = MsgNodeText(m, localize);
      all += t;
      free(t);
   }
   return Util_SafeStrdup(all.c_str());
}

// Hands the whole pending list to the caller, who must free it with Msg_FreeMsgList. Resetting
// tail is essential: it would otherwise point into a node that is about to be freed.
MsgList *
MsgTakeList()
{
   MsgState *st = MsgGetState();
   MsgList *list = st->head;
   st->head = nullptr;
   st->tail = &st->head;
   return list;
}

void
MsgAppendNode(MsgList *node)
{
   MsgState *st = MsgGetState();
   *st->tail = node;
   // The node may bring a chain of its own, so tail has to move to the last node of that chain.
   while (node->next != NULL) {
      node = node->next;
   }
   st->tail = &node->next;
}

// Captures the arguments at once, so the node can be formatted long after the caller's va_list is
// gone. The node is not linked anywhere and belongs to the caller.
MsgList *
MsgCreate(const char *idFmt, va_list ap, const char *who)
{
   std::string id;
   const char *english;
   MsgSplit(idFmt, &id, &english);
   // Zeroed memory matters here: next must be NULL for MsgAppendNode and Msg_FreeMsgList to find
   // the end.
   MsgList *node = (MsgList *)Util_SafeCalloc(1, sizeof *node);
   node->id = Util_SafeStrdup(id.c_str());
   node->format = Util_SafeStrdup(english);
   char *error = NULL;
   // Arguments that cannot be captured mean a format the parser does not accept; the text goes to
   // the log before the panic so that the message can be found.
   if (!MsgFmt_GetArgs(english, ap, &node->args, &node->numArgs, &error)) {
      Log("%s error: %s\nformat <%s>", who, error, english);
      MSG_PANIC();
   }
   return node;
}

/*
 * A posted list's English texts, formatted once: the log takes them, and so do the
 * hooks wherever no translation changes a node (formatting twice was most of a post's
 * cost).
 */
class MsgTexts {
public:
   // Borrows the list, which must outlive this object, and keeps one English text per node in list
   // order. Log and Local rely on that order to match nodes with texts by index.
   explicit MsgTexts(const MsgList *list) : list_(list)
   {
      for (const MsgList *m = list; m != NULL; m = m->next) {
         english_.push_back(MsgNodeText(m, false));
      }
   }
   ~MsgTexts()
   {
      // Local may have handed out the first text and left null in its place, which free ignores.
      for (char *t : english_) {
         free(t);
      }
   }
   MsgTexts(const MsgTexts &) = delete;
   MsgTexts &operator=(const MsgTexts &) = delete;

   void Log(const char *op, const char *caption) const
   {
      ::Log("%s:%s%s\n", op, caption != NULL ? " " : "", caption != NULL ? caption : "");
      size_t i = 0;
      for (const MsgList *m = list_; m != NULL; m = m->next) {
         ::Log("[%s] %s", m->id, english_[i++]);
      }
      ::Log("----------------------------------------\n");
   }

   /* The text the user reads, as MsgListText(list, true) gives it; call it once. */
   char *Local()
   {
      // The common single English message needs no copy: its text is handed over to the caller.
      // The slot is then empty, so Log must run before Local.
      if (english_.size() == 1 && MsgNodeIsEnglish(list_)) {
         char *t = english_[0];
         english_[0] = nullptr;
         return t;
      }
      std::string all;
      size_t i = 0;
      for (const MsgList *m = list_; m != NULL; m = m->next, i++) {
         // Nodes are decided one by one, so in a mixed list only those that localising may change
         // are formatted a second time.
         if (MsgNodeIsEnglish(m)) {
            all += english_[i];
         } else {
            char *t = MsgNodeText(m, true);
            all += t;
            free(t);
         }
      }
      return Util_SafeStrdup(all.c_str());
   }

private:
   const MsgList *list_;
   std::vector<char *> english_;
};

void
MsgLogList(const char *op, const char *caption, const MsgList *list)
{
   MsgTexts(list).Log(op, caption);
}

// Runs once per state, as the English captions do not depend on the locale. Localised captions are
// looked up afresh in MsgLocalCaption.
void
MsgFillCaptions(MsgState *st)
{
   if (!st->captionsFilled) {
      for (int i = 0; i < MSG_NUM_SEVERITIES; i++) {
         st->captions[i] = Msg_Severities[i] != NULL ? MsgEnglishOf(Msg_Severities[i])
                                                     : NULL;
      }
      st->captionsFilled = true;
   }
}

const char *
MsgLocalCaption(int severity)
{
   if (severity < 0 || severity >= MSG_NUM_SEVERITIES ||
       Msg_Severities[severity] == NULL) {
      return "";
   }
   return MsgLocalizeString(Msg_Severities[severity]);
}

// An undefined key counts as false. The key goes through "%s" because Config_GetBool takes a
// format, and a '%' in the key must not be read as one.
bool
ConfigTrue(const char *key)
{
   return Config_GetBool(FALSE, "%s", key) != FALSE;
}

/* Catalog names land in a path: they must stay single path components. */
bool
IsPlainName(const char *s)
{
   return s != NULL && *s != '\0' && strchr(s, '/') == NULL && strcmp(s, ".") != 0 &&
          strcmp(s, "..") != 0;
}

/* ---- Console hooks ---- */

/* Reads one line of at most size - 1 bytes; FALSE at end of input. */
bool
ReadLine(char *buf, size_t size)
{
   // fgets keeps the line feed when the whole line fits; MsgConsoleAsk uses this to tell a
   // complete line from a cut one.
   if (fgets(buf, (int)size, stdin) == NULL) {
      return false;
   }
   return true;
}

// Accepts one decimal number from 0 to count - 1 with blanks around it. With count 3, " 2\n" gives
// 2, while "3", "1x", "-1" and an empty line are refused. *out is written only on success.
bool
ParseChoice(const char *line, int count, int *out)
{
   const char *p = line;
   while (*p == ' ' || *p == '\t' || *p == '\r') {
      p++;
   }
   if (!isdigit((unsigned char)*p)) {
      return false;
   }
   long v = 0;
   while (isdigit((unsigned char)*p)) {
      v = v * 10 + (*p++ - '0');
      // Checked after each digit, so v is below count before the next multiplication and a long
      // run of digits is refused early instead of overflowing.
      if (v >= count) {
         return false;
      }
   }
   while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') {
      p++;
   }
   if (*p != '\0') {
      return false;
   }
   *out = (int)v;
   return true;
}

void
MsgConsolePost(int severity, const char *id, const char *text)
{
   MsgState *st = MsgGetState();
   // Without waiting there is nothing to press Enter for, so the prompt is left out.
   const char *enter =
      st->noWait ? "" : MsgLocalizeString(MSG_MAGIC "(msg.msg.pressEnter)"
                                          "Press \"Enter\" to continue...");
   /* One write of the whole text: stderr is unbuffered, and printf's path through it
    * cost a tenth of a post. */
   std::string all = "\n\n";
   all += ProductState_GetName();
   all += ' ';
   all += MsgLocalCaption(severity);
   all += ":\n";
   all += text != NULL ? text : "";
   all += '\n';
   all += enter;
   all += '\n';
   fwrite(all.data(), 1, all.size(), stderr);
   fflush(stderr);
   if (!st->noWait) {
      int c;
      // c is an int so that EOF differs from every byte. End of input ends the wait too, so a post
      // cannot hang on a closed stdin.
      while ((c = getchar()) != EOF && c != '\n') {
      }
   }
}

/* Asks for a number below count; answers fallback at the end of input. */
int
MsgConsoleAsk(int count, int fallback)
{
   // With two choices the prompt reads [0-1]. Msg_Format returns a new string, which is kept for
   // all rounds of the loop and freed after it.
   char *prompt = Msg_Format(MSG_MAGIC "(msg.msg.chooseNumber)"
                             "Please choose a number [0-%d]: ", count - 1);
   int answer = fallback;
   for (;;) {
      char line[1024];
      fputs(prompt, stdout);
      fflush(stdout);
      if (!ReadLine(line, sizeof line)) {
         break;
      }
      // No line feed in the buffer means only part of a line was read. Its rest must be consumed,
      // or it would be taken as the next answer.
      bool whole = strchr(line, '\n') != NULL;
      int v;
      bool ok = ParseChoice(line, count, &v);
      if (!whole) {
         /* Discard the rest of an over-long line; it is not a choice. */
         int c;
         while ((c = getchar()) != EOF && c != '\n') {
         }
         ok = false;
      }
      if (ok) {
         answer = v;
         break;
      }
   }
   free(prompt);
   return answer;
}

int
MsgConsoleQuestion(char const * const *choices, int defaultAnswer, const char *id,
                   const char *text)
{
   printf("\n\n%s %s:\n%s\n", ProductState_GetName(),
          MsgLocalizeString(MSG_MAGIC "(msg.msg.question)Question"), text);
   int count = 0;
   for (; choices != NULL && choices[count] != NULL; count++) {
      // The choices arrive localised from Msg_Question, so only the underscores are left to
      // remove. The printed number is the index that is returned.
      char *plain = StripUnderscores(choices[count]);
      printf("%d) %s\n", count, plain);
      free(plain);
   }
   printf("\n");
   // With nothing to choose from, the text is only shown and no input is read.
   if (count == 0) {
      fflush(stdout);
      return defaultAnswer;
   }
   return MsgConsoleAsk(count, defaultAnswer);
}

// The number typed is returned as it is and Msg_Hint casts it to HintResult, so the numbers
// printed here must agree with that enum.
int
MsgConsoleHint(int hintType, const char *id, const char *text)
{
   printf("\n\n%s %s:\n%s\n", ProductState_GetName(),
          MsgLocalizeString(MSG_MAGIC "(msg.msg.hint)Hint"), text);
   printf("%d) %s\n", 0, MsgLocalizeString(MSG_MAGIC "(button.ok)OK"));
   int count = 1;
   if (hintType == HINT_OKCANCEL_BUTTONS) {
      printf("%d) %s\n", 1, MsgLocalizeString(MSG_MAGIC "(button.cancel)Cancel"));
      count = 2;
   }
   printf("\n");
   /* Without input, a hint that can be cancelled is cancelled. */
   return MsgConsoleAsk(count, count == 2 ? HINT_CANCEL : HINT_OK);
}

int
MsgConsoleProgress(const char *id, const char *text, int percent, Bool cancel)
{
   MsgState *st = MsgGetState();
   // A negative percent starts a new display and stores its text. For other values the text
   // argument is ignored and the stored one is printed.
   if (percent < 0) {
      Str_Strcpy(st->progressText, "", sizeof st->progressText);
      // strncat appends to the emptied buffer, cuts a long text at 79 bytes and still ends it with
      // a null byte, which strncpy would not do.
      strncat(st->progressText, text != NULL ? text : "", sizeof st->progressText - 1);
   }
   char line[128];
   // At most 64 bytes of text plus " (", up to 11 characters of number and "%)" make 79, which
   // fits both the buffer and the width printed below.
   Str_Snprintf(line, sizeof line, "%.*s (%d%%)", 64, st->progressText, percent);
   // The carriage return goes back to the start of the line, and padding to 79 columns wipes what
   // a longer earlier line left there.
   printf("\r%-*.*s", 79, 79, line);
   // A value above 100 ends the display, so the line is finished and later output starts on a
   // fresh one.
   if (percent > 100) {
      printf("\n");
   }
   fflush(stdout);
   return 0;
}

} // namespace

extern "C" {

MsgList *
Msg_VCreateMsgList(const char *idFmt, va_list ap)
{
   return MsgCreate(idFmt, ap, "Msg_VCreateMsgList");
}

// The returned node stays owned by the pending list. It must not be freed by the caller or used
// after the list has been posted or reset.
MsgList *
Msg_VAppend(const char *idFmt, va_list ap)
{
   MsgList *node = Msg_VCreateMsgList(idFmt, ap);
   MsgAppendNode(node);
   return node;
}

MsgList *
Msg_Append(const char *idFmt, ...)
{
   va_list ap;
   va_start(ap, idFmt);
   MsgList *node = Msg_VAppend(idFmt, ap);
   va_end(ap);
   return node;
}

// Reads the caller's arguments directly with the translated format. This depends on MsgTranslate
// having refused translations that take other arguments than the English.
char *
Msg_VFormat(const char *idFmt, va_list ap)
{
   char *s = Str_Vasprintf(NULL, MsgLocalizeString(idFmt), ap);
   MSG_MEM_ALLOC(s);
   return s;
}

char *
Msg_Format(const char *idFmt, ...)
{
   va_list ap;
   va_start(ap, idFmt);
   char *s = Msg_VFormat(idFmt, ap);
   va_end(ap);
   return s;
}

char *
Msg_GetString(const char *idString)
{
   return Util_SafeStrdup(MsgLocalizeString(idString));
}

char *
Msg_GetPlainString(const char *idString)
{
   return StripUnderscores(MsgLocalizeString(idString));
}

// For a string of unknown origin: a literal is localised, a known system error text is traced back
// to its number and localised, and anything else is copied. NULL stays NULL; other results are new
// strings.
char *
Msg_GetStringSafe(const char *string)
{
   if (string == NULL) {
      return NULL;
   }
   if (IsLiteral(string)) {
      return Msg_GetString(string);
   }
   int err = MsgFmtErrTextNumber(string);
   if (err != -1) {
      return MsgErrnoString(err, string);
   }
   return Util_SafeStrdup(string);
}

char *
Msg_FormatSizeInBytes(uint64 size)
{
   const char *fmt;
   double value = (double)size;
   bool scaled = true;
   if (size >= CONST64U(1) << 40) {
      fmt = MSG_MAGIC "(msg.msg.terabyte.abbreviation)%s TB";
      value /= (double)(CONST64U(1) << 40);
   } else if (size >= CONST64U(1) << 30) {
      fmt = MSG_MAGIC "(msg.msg.gigabyte.abbreviation)%s GB";
      value /= (double)(CONST64U(1) << 30);
   } else if (size >= CONST64U(1) << 20) {
      fmt = MSG_MAGIC "(msg.msg.megabyte.abbreviation)%s MB";
      value /= (double)(CONST64U(1) << 20);
   } else if (size >= 1024) {
      fmt = MSG_MAGIC "(msg.msg.kilobyte.abbreviation)%s KB";
      value /= 1024.0;
   } else {
      scaled = false;
      fmt = size >= 2 ? MSG_MAGIC "(msg.msg.byte.twoOrMore)%s bytes"
            : size == 1 ? MSG_MAGIC "(msg.msg.byte.one)%s byte"
                        : MSG_MAGIC "(msg.msg.byte.zero)%s bytes";
   }
   // One decimal only when the scaled value is at least 0.01 away from a whole number: 1.5 keeps
   // it, while 2.001 is shown as 2.
   unsigned decimals = scaled && fabs(value - round(value)) >= 0.01 ? 1 : 0;
   char numFmt[16];
   // Builds "%'.1f" or "%'.0f"; the quote flag asks for the thousands grouping of the C locale.
   Str_Snprintf(numFmt, sizeof numFmt, "%%'.%uf", decimals);
   char *number = Str_Asprintf(NULL, numFmt, value);
   MSG_MEM_ALLOC(number);
   // The number is passed as finished text, so a translation needs only a %s and can place it
   // freely.
   char *result = Msg_Format(fmt, number);
   free(number);
   return result;
}

char *
Msg_LocalizeList(const MsgList *messages)
{
   return MsgListText(messages, true);
}

// Shows the pending list without emptying it. The string belongs to the module and lasts until the
// next call of this function or Msg_Exit.
const char *
Msg_GetMessages(void)
{
   MsgState *st = MsgGetState();
   free(st->messages);
   st->messages = MsgListText(st->head, true);
   return st->messages;
}

// The text is produced before the list is freed, and it lasts until the next call of this function
// or Msg_Exit.
const char *
Msg_GetMessagesAndReset(void)
{
   MsgState *st = MsgGetState();
   free(st->messagesReset);
   st->messagesReset = MsgListText(st->head, true);
   Msg_FreeMsgList(MsgTakeList());
   return st->messagesReset;
}

// A borrowed view of the pending list: it becomes invalid as soon as the list is posted or reset.
MsgList *
Msg_GetMessageList(void)
{
   return MsgGetState()->head;
}

Bool
Msg_Present(void)
{
   return MsgGetState()->head != NULL;
}

void
Msg_Reset(Bool log)
{
   MsgList *list = MsgTakeList();
   if (log && list != NULL) {
      MsgLogList("Msg_Reset", NULL, list);
   }
   Msg_FreeMsgList(list);
}

// Frees a whole chain with ids, formats and captured arguments. The next pointer is read first,
// since the node is gone after free. NULL is an empty chain.
void
Msg_FreeMsgList(MsgList *messages)
{
   while (messages != NULL) {
      MsgList *next = messages->next;
      free(messages->id);
      free(messages->format);
      MsgFmt_FreeArgs(messages->args, messages->numArgs);
      free(messages);
      messages = next;
   }
}

// Posts the whole pending list as one message, not only the last node; id is just what the post
// hook is told. The list is English in the log and localised for the user.
void
Msg_Post(MsgSeverity severity, const char *id)
{
   MsgState *st = MsgGetState();
   MsgFillCaptions(st);
   // Detached before any hook runs, so messages that a hook appends start a new list and are not
   // freed with this one.
   MsgList *list = MsgTakeList();
   const char *caption = severity >= 0 && severity < MSG_NUM_SEVERITIES
                            ? st->captions[severity] : NULL;
   {
      MsgTexts texts(list);
      texts.Log("Msg_Post", caption);

      // msg.autoAnswer silences every severity. msg.noOK does not hold back errors, and turns the
      // rest into a warning in the log unless msg.noOKnoWarning is set as well. In each case the
      // list has already been logged.
      if (ConfigTrue("msg.autoAnswer")) {
         /* shown to nobody */
      } else if (severity != MSG_ERROR && ConfigTrue("msg.noOK")) {
         if (!ConfigTrue("msg.noOKnoWarning")) {
            char *text = texts.Local();
            Warning("MSG: %s\n", text);
            free(text);
         }
      } else {
         // Working on a copy keeps this post on one set of hooks even if a hook calls
         // Msg_SetCallback.
         MsgCallback cb = st->callbacks;
         if (cb.post != NULL) {
            char *text = texts.Local();
            cb.post(severity, id, text);
            free(text);
         }
         // Both hooks run when both are set; this one gets the nodes and has to localise them
         // itself.
         if (cb.postList != NULL) {
            cb.postList(severity, list);
         }
      }
   }
   Msg_FreeMsgList(list);
}

void
Msg_PostFormat(MsgSeverity severity, const char *idFmt, ...)
{
   va_list ap;
   va_start(ap, idFmt);
   MsgList *node = Msg_VAppend(idFmt, ap);
   va_end(ap);
   // The id is copied because Msg_Post frees the node that holds it.
   std::string id = node->id;
   Msg_Post(severity, id.c_str());
}

// Moves the arguments out of record into a new pending node and copies the rest. The caller still
// owns record, now without arguments; nodes chained after it are not posted.
void
Msg_PostMsgList(MsgSeverity severity, MsgList *record)
{
   MsgList *node = (MsgList *)Util_SafeCalloc(1, sizeof *node);
   node->id = Util_SafeStrdup(record->id != NULL ? record->id : "");
   node->format = Util_SafeStrdup(record->format != NULL ? record->format : "");
   node->args = record->args;
   node->numArgs = record->numArgs;
   record->args = NULL;
   record->numArgs = 0;
   MsgAppendNode(node);
   std::string id = node->id;
   Msg_Post(severity, id.c_str());
}

// Asks with all pending messages in front of the question. The answer comes from the first source
// that has one: the "answer.<id>" setting, then the default under msg.autoAnswer, then the hooks.
int
Msg_Question(char const * const *choices, int defaultAnswer, const char *idFmt, ...)
{
   MsgState *st = MsgGetState();
   va_list ap;
   va_start(ap, idFmt);
   MsgList *question = Msg_VAppend(idFmt, ap);
   va_end(ap);
   std::string id = question->id;
   MsgList *list = MsgTakeList();
   MsgLogList("Msg_Question", NULL, list);

   int answer = -1;
   char *value = Config_GetString(NULL, "answer.%s", id.c_str());
   if (value != NULL) {
      for (int i = 0; choices != NULL && choices[i] != NULL; i++) {
         // Compared with the English choice without underscores and case, so a setting of "yes"
         // picks "_Yes" in any locale. A value that matches no choice is ignored.
         char *plain = StripUnderscores(MsgEnglishOf(choices[i]));
         bool same = strcasecmp(plain, value) == 0;
         free(plain);
         if (same) {
            Log("MsgIsQuestionAnswered: Using config default '%s' as the answer for "
                "'%s'\n", value, id.c_str());
            answer = i;
            break;
         }
      }
      free(value);
   }
   if (answer < 0 && ConfigTrue("msg.autoAnswer")) {
      const char *def = choices != NULL && defaultAnswer >= 0 && choices[defaultAnswer]
                           ? MsgLocalizeString(choices[defaultAnswer]) : "";
      Log("MsgIsQuestionAnswered: Using builtin default '%s' as the answer for '%s'\n",
          def, id.c_str());
      answer = defaultAnswer;
   }
   // A negative default leaves the question open even under msg.autoAnswer, so it still reaches
   // the hooks.
   if (answer < 0) {
      // The answer when no question hook is set at all.
      answer = 0;
      MsgCallback cb = st->callbacks;
      if (cb.question != NULL) {
         // Room for nine choices and the closing NULL; further choices are not offered to this
         // hook.
         const char *local[10];
         int n = 0;
         for (; choices != NULL && choices[n] != NULL && n < 9; n++) {
            local[n] = MsgLocalizeString(choices[n]);
         }
         local[n] = NULL;
         char *text = MsgListText(list, true);
         answer = cb.question(local, defaultAnswer, id.c_str(), text);
         free(text);
      }
      // This hook receives the original choices and the nodes. When both hooks are set, its answer
      // replaces the first one.
      if (cb.questionList != NULL) {
         answer = cb.questionList(choices, defaultAnswer, list);
      }
   }
   Log("Msg_Question: %s reply=%d\n", id.c_str(), answer);
   Msg_FreeMsgList(list);
   return answer;
}

// The messages stay with the caller. Their English text is logged even when the hint is
// suppressed, and an empty list is allowed, with "" as its id.
HintResult
Msg_Hint(Bool defaultShow, HintOptions type, MsgList *messages)
{
   MsgState *st = MsgGetState();
   const char *id = messages != NULL ? messages->id : "";
   char *english = MsgListText(messages, false);
   bool suppressed = ConfigTrue("msg.autoAnswer") || ConfigTrue("msg.noOK");
   Log("Msg_Hint: %s (%ssent)\n%s---------------------------------------\n", id,
       suppressed ? "not " : "", english);
   free(english);
   if (suppressed) {
      return HINT_NOT_SHOWN;
   }
   int result = HINT_NOT_SHOWN;
   MsgCallback cb = st->callbacks;
   if (cb.hint != NULL) {
      char *text = MsgListText(messages, true);
      result = cb.hint(type, id, text);
      free(text);
   }
   if (cb.hintList != NULL) {
      result = cb.hintList(type, messages);
   }
   return (HintResult)result;
}

HintResult
Msg_HintMsgList(Bool defaultShow, HintOptions type, MsgList *messages)
{
   return Msg_Hint(defaultShow, type, messages);
}

HintResult
Msg_HintFormat(Bool defaultShow, HintOptions type, const char *idFmt, ...)
{
   va_list ap;
   va_start(ap, idFmt);
   // The node is never linked into the pending list, so messages waiting there are neither shown
   // nor lost with the hint.
   MsgList *node = Msg_VCreateMsgList(idFmt, ap);
   va_end(ap);
   HintResult r = Msg_Hint(defaultShow, type, node);
   Msg_FreeMsgList(node);
   return r;
}

int
Msg_Progress(int percent, Bool cancelButton, const char *idFmt, ...)
{
   MsgCallback cb = MsgGetState()->callbacks;
   // A NULL format is an update of a display already started: only the progress hook is told, with
   // no id and an empty text.
   if (idFmt == NULL) {
      return cb.progress != NULL ? cb.progress(NULL, "", percent, cancelButton) : 0;
   }
   va_list ap;
   va_start(ap, idFmt);
   MsgList *node = MsgCreate(idFmt, ap, "Msg_Progress");
   va_end(ap);
   int result = 0;
   if (cb.progress != NULL) {
      char *text = MsgNodeText(node, true);
      result = cb.progress(node->id, text, percent, cancelButton);
      free(text);
   }
   if (cb.progressList != NULL) {
      result = cb.progressList(node, percent, cancelButton);
   }
   Msg_FreeMsgList(node);
   return result;
}

// Maps the percentage of one operation onto its share of opsTotal operations. At 50 percent with 1
// of 4 done, lo is 25 and hi is 50, so 25 + 25 * 50 / 100 gives 37.
int
Msg_ProgressScaled(int percent, int opsDone, int opsTotal, Bool cancelButton)
{
   if (opsTotal == 0) {
      return Msg_Progress(percent, cancelButton, NULL);
   }
   // These values mark the start and end of a display. One operation among several must not start
   // or end the common one, so they are dropped.
   if (percent == -1 || percent == 101) {
      return 0;
   }
   int lo = 100 * opsDone / opsTotal;
   // Both ends are computed from the total, so the shares join without gaps despite integer
   // division: three operations cover 0-33, 33-66 and 66-100.
   int hi = 100 * (opsDone + 1) / opsTotal;
   return Msg_Progress(lo + (hi - lo) * percent / 100, cancelButton, NULL);
}

void *
Msg_LazyProgressStart(const char *idFmt, ...)
{
   MsgCallback cb = MsgGetState()->callbacks;
   // Without a hook no handle exists, and the message is not even built.
   if (cb.lazyProgressStart == NULL && cb.lazyProgressStartList == NULL) {
      return NULL;
   }
   va_list ap;
   va_start(ap, idFmt);
   MsgList *node = MsgCreate(idFmt, ap, "Msg_LazyProgressStart");
   va_end(ap);
   void *handle = NULL;
   if (cb.lazyProgressStart != NULL) {
      char *text = MsgNodeText(node, true);
      handle = cb.lazyProgressStart(node->id, text);
      free(text);
   }
   if (cb.lazyProgressStartList != NULL) {
      handle = cb.lazyProgressStartList(node);
   }
   Msg_FreeMsgList(node);
   return handle;
}

Bool
Msg_LazyProgress(void *handle, int percent)
{
   MsgCallback cb = MsgGetState()->callbacks;
   // Without a hook the answer is TRUE, so the caller is not stopped for lack of a display.
   return cb.lazyProgress != NULL ? cb.lazyProgress(handle, percent) : TRUE;
}

void
Msg_LazyProgressEnd(void *handle)
{
   MsgCallback cb = MsgGetState()->callbacks;
   if (cb.lazyProgressEnd != NULL) {
      cb.lazyProgressEnd(handle);
   }
}

void
Msg_SetCallback(const MsgCallback *cb)
{
   // Replaces the whole table, so hooks left NULL are off and do not fall back to the console. To
   // change one hook, start from Msg_GetCallback.
   MsgGetState()->callbacks = *cb;
}

void
Msg_GetCallback(MsgCallback *cb)
{
   *cb = MsgGetState()->callbacks;
}

void
Msg_SetLocale(const char *locale, const char *binaryName)
{
   MsgState *st = MsgGetState();
   Log("%s: HostLocale=%s UserLocale=%s\n", "Msg_SetLocale", LogCurrentEncodingName(),
       locale != NULL ? locale : "NULL");
   // No locale means back to English: both the catalog and the name are dropped.
   if (locale == NULL) {
      MsgCatalogFree(st->catalog);
      st->catalog = nullptr;
      free(st->locale);
      st->locale = nullptr;
      return;
   }
   if (!IsPlainName(locale) || !IsPlainName(binaryName)) {
      Warning("Cannot load message dictionary for locale \"%s\" and catalog \"%s\".\n",
              locale, binaryName != NULL ? binaryName : "NULL");
      return;
   }
   char *libdir = Config_GetPathName("/usr/lib/zorvik", "libdir");
   // With libdir L, locale "ja" and binary name "b" the path is L/messages/ja/b.vmsg.
   char *path = Str_Asprintf(NULL, "%s%smessages%s%s%s%s.%s",
                             libdir != NULL ? libdir : "/usr/lib/zorvik", "/", "/",
                             locale, "/", binaryName, "vmsg");
   free(libdir);
   MSG_MEM_ALLOC(path);
   // Loaded before the old catalog is freed, so a failed load leaves the current locale and
   // translations in force.
   MsgCatalog *cat = MsgCatalogLoad(path, NULL);
   if (cat != NULL) {
      MsgCatalogFree(st->catalog);
      st->catalog = cat;
      free(st->locale);
      st->locale = Util_SafeStrdup(locale);
      // The refusals were about the old catalog; the new one may hold a proper text for the same
      // id.
      st->refusedTranslations.clear();
   } else {
      // Logs and empties the whole pending list, including messages that were there before the
      // load.
      Msg_Reset(TRUE);
      Warning("Cannot load message dictionary \"%s\".\n", path);
   }
   free(path);
}

Bool
Msg_LoadMessageFile(const char *locale, const char *path)
{
   MsgState *st = MsgGetState();
   if (path == NULL) {
      return FALSE;
   }
   // Passes the current catalog along, if there is one, for the file to be added to it.
   MsgCatalog *cat = MsgCatalogLoad(path, st->catalog);
   if (cat == NULL) {
      Msg_Reset(TRUE);
      Warning("Cannot load message dictionary \"%s\".\n", path);
      return FALSE;
   }
   // Only a first catalog is stored, and only then does locale take effect. Later files leave the
   // current locale name as it is.
   if (st->catalog == NULL) {
      st->catalog = cat;
      free(st->locale);
      st->locale = Util_SafeStrdup(locale);
   }
   st->refusedTranslations.clear();
   return TRUE;
}

const char *
Msg_GetLocale(void)
{
   // NULL until a catalog has been installed. The string belongs to the module and is freed when
   // the locale changes.
   return MsgGetState()->locale;
}

void
Msg_SetInteractive(Bool interactive)
{
   // Affects only the wait for Enter after a console post; console questions and hints still read
   // their answers.
   MsgGetState()->noWait = !interactive;
}

void
Msg_Exit(void)
{
   // Tested directly, as MsgGetState would create a state just to delete it.
   if (msgState == nullptr) {
      return;
   }
   // Must come before the delete, because it reaches the list through the state. The messages
   // still pending are dropped without being logged.
   Msg_Reset(FALSE);
   MsgCatalogFree(msgState->catalog);
   free(msgState->locale);
   free(msgState->messages);
   free(msgState->messagesReset);
   delete msgState;
   msgState = nullptr;
}

} // extern "C"
