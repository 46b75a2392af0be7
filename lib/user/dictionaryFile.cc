/*
 * Dictionary files: reading a file or a buffer into a dictionary (lines, entries, the
 * file's character encoding) and writing it back so that everything the program did not
 * change comes out as it came in. Writing a file never damages the old one: the new text
 * goes to a file beside it, which replaces the old file only once it is on disk.
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <ctype.h>
#include <dirent.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "dictionaryInt.h"
#include "dictllInt.h"
#include "err.h"
#include "file.h"
#include "fileIO.h"
#include "posix.h"
#include "unicodeBase.h"
#include "log.h"
#include "safeAlloc.h"
#include "str.h"
#include "vm_assert.h"

namespace {

/*
 * Character encodings.
 */

UnicodeEncoding EncResolve(UnicodeEncoding e)
{
   return Unicode_ResolveEncoding(e);
}

const char *EncName(UnicodeEncoding e)
{
   return Unicode_EncodingEnumToName(EncResolve(e));
}

/* UTF-8 check of the common case (ASCII runs are skipped a word at a time). */
bool ValidUTF8(std::string_view s)
{
   const unsigned char *p = (const unsigned char *)s.data();
   size_t n = s.size(), i = 0;
   while (i < n) {
      while (i + 8 <= n) {
         uint64 w;
         memcpy(&w, p + i, 8);
         if (w & 0x8080808080808080ULL) {
            break;
         }
         i += 8;
      }
      if (i >= n) {
         break;
      }
      if (p[i] < 0x80) {
         i++;
         continue;
      }
      return Unicode_IsBufferValid(p + i, n - i, STRING_ENCODING_UTF8);
   }
   return true;
}

bool EncValid(std::string_view s, UnicodeEncoding e)
{
   e = EncResolve(e);
   if (e == STRING_ENCODING_UTF8) {
      return ValidUTF8(s);
   }
   return Unicode_IsBufferValid(s.data(), s.size(), e);
}

/* Converts text of the encoding into UTF-8; false when it is not valid there. */
bool EncToUTF8(std::string_view s, UnicodeEncoding e, std::string *out)
{
   if (!EncValid(s, e)) {
      return false;
   }
   e = EncResolve(e);
   if (e == STRING_ENCODING_UTF8) {
      out->assign(s);
      return true;
   }
   Unicode u = Unicode_AllocWithLength(s.data(), s.size(), e);
   out->assign(u);
   Unicode_Free(u);
   return true;
}

/* Converts UTF-8 into the encoding; false when a character has no form there. */
bool EncFromUTF8(std::string_view s, UnicodeEncoding e, std::string *out)
{
   e = EncResolve(e);
   if (e == STRING_ENCODING_UTF8) {
      out->assign(s);
      return true;
   }
   std::string z(s);
   char *bytes = Unicode_Encode(z.c_str(), e);
   if (bytes == NULL) {
      return false;
   }
   out->assign(bytes);
   free(bytes);
   return true;
}

std::string EncEscape(std::string_view s)
{
   char *e = Unicode_EscapeBuffer(s.data(), s.size(), STRING_ENCODING_UTF8);
   std::string r = e ? e : "";
   free(e);
   return r;
}


/*
 * Messages that name the file and line when there are some.
 */

template <typename... A>
void AppendPlaced(const Dictionary *dict, const char *withLine, const char *noLine,
                  const char *noFile, A... args)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
   if (dict->fileName == NULL) {
      DictionaryAppendMsg(noFile, args...);
   } else if (dict->lineNumber == 0) {
      DictionaryAppendMsg(noLine, dict->fileName, args...);
   } else {
      DictionaryAppendMsg(withLine, dict->fileName, dict->lineNumber, args...);
   }
#pragma GCC diagnostic pop
}

const char *ErrText(int err)
{
   return Err_Errno2String(err);
}


/*
 * Loading.
 */

enum { LINE_OK = 0, LINE_SOFT = 1, LINE_HARD = 2 };

bool IsEncodingName(std::string_view name)
{
   static const char *const names[] = {
      "config.encoding", "preferences.encoding", "vmlist.encoding", "snapshot.encoding",
      ".encoding",
   };
   // Nearly no name is one of these: the common ending rules out the rest at once.
   if (name.size() < 9 || !DictNameEqual(name.substr(name.size() - 9), ".encoding")) {
      return false;
   }
   for (const char *n : names) {
      if (DictNameEqual(name, n)) {
         return true;
      }
   }
   return false;
}

/* What a load must undo when its text cannot be decoded at all. */
struct LoadMark {
   DictionaryEntry *entryTail;
   DictionaryLine *lineTail;
   UnicodeEncoding encoding;
   bool modified;
};

LoadMark Mark(const Dictionary *dict)
{
   return LoadMark{ dict->tail, dict->lineTail, dict->encoding, dict->modified };
}

void Rollback(Dictionary *dict, const LoadMark &m)
{
   DictionaryEntry *e = m.entryTail ? m.entryTail->next : dict->head;
   while (e != NULL) {
      DictionaryEntry *next = e->next;
      DictionaryRemoveEntry(dict, e);
      e = next;
   }
   DictionaryLine *l = m.lineTail ? m.lineTail->next : dict->lineHead;
   while (l != NULL) {
      DictionaryLine *next = l->next;
      DictionaryRemoveLine(dict, l);
      l = next;
   }
   dict->encoding = m.encoding;
   dict->modified = m.modified;
}

int ParseReadLine(Dictionary *dict, std::string_view text, const DictLLPair *pair,
                  std::string_view value, uint32 hash, int level)
{
   DictionaryLine *line;

   if (pair == NULL) {
      size_t i = 0;
      while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) {
         i++;
      }
      if (i < text.size() && text[i] != '#') {
         AppendPlaced(dict,
            "@&!*@*@(msg.dictionary.read.syntaxError)File \"%s\" line %d: Syntax error.\n",
            "@&!*@*@(msg.dictionary.read.syntaxErrorNoLine)File \"%s\": Syntax error.\n",
            "@&!*@*@(msg.dictionary.read.syntaxErrorNoFile)Syntax error.\n");
         return LINE_HARD;
      }
      DictionaryLinkLine(dict, DictionaryNewLine(dict, text, true));
      return LINE_OK;
   }

   std::string_view name = pair->name;
   if (IsEncodingName(name)) {
      std::string n(value);
      return Dictionary_SetEncoding(dict, n.c_str(), STRING_ENCODING_UNKNOWN) ? LINE_OK
                                                                              : LINE_SOFT;
   }
   if (name[0] == '.') {
      std::string n(name);
      Log("%s: \"%s\" line %d: unrecognized metavariable \"%s\"\n", "DictionaryParseReadLine",
          dict->fileName ? dict->fileName : "", dict->lineNumber, n.c_str());
      return LINE_OK;
   }

   size_t slot;
   DictionaryEntry *old = dict->index.Find(name, hash, &slot);
   if (old != NULL && old->level != DICT_LEVEL_DEFAULT) {
      std::string n(name);
      AppendPlaced(dict,
         "@&!*@*@(msg.dictionary.alreadyDefined)File \"%s\" line %d: Variable \"%s\" is "
         "already defined.\n",
         "@&!*@*@(msg.dictionary.alreadyDefinedNoLine)File \"%s\": Variable \"%s\" is "
         "already defined.\n",
         "@&!*@*@(msg.dictionary.alreadyDefinedNoFile)Variable \"%s\" is already defined.\n",
         n.c_str());
      DictionaryLinkLine(dict, DictionaryNewLine(dict, text, true));
      return LINE_SOFT;
   }

   char *stored = NULL;
   bool storedInArena = true;
   bool undecoded = false;
   if (dict->encoding == STRING_ENCODING_UNKNOWN) {
      undecoded = true;
   } else if (EncResolve(dict->encoding) == STRING_ENCODING_UTF8) {
      if (!ValidUTF8(value)) {
         goto badInput;
      }
   } else {
      std::string utf8;
      if (!EncToUTF8(value, dict->encoding, &utf8)) {
         goto badInput;
      }
      stored = Util_SafeStrndup(utf8.data(), utf8.size());
      storedInArena = false;
   }
   if (stored == NULL) {
      stored = dict->arena.Copy(value);
   }

   {
      if (old != NULL) {
         // A default remembered by a look-up gives way to the file's definition.
         bool modified = dict->modified;
         DictionaryRemoveEntry(dict, old);
         dict->modified = modified;
         slot = DictIndex::kNoSlot;
      }
      DictionaryEntry *e = DictionaryNewEntryAt(dict, name, hash, slot, true);
      e->type = DICT_UNTYPED;
      e->v.s = stored;
      e->valueInArena = storedInArena;
      e->level = (uint8)(level & 0xF);
      e->undecoded = undecoded;
      line = DictionaryNewLine(dict, text, true);
      DictionaryLinkLine(dict, line);
      DictionaryAttachLine(dict, e, line);
   }
   return LINE_OK;

badInput:
   {
      std::string n(name);
      std::string shown = EncEscape(value);
      AppendPlaced(dict,
         "@&!*@*@(msg.dictionary.badEncodedInput)File \"%s\" line %d: Value \"%s\" for "
         "variable \"%s\" is not valid in encoding \"%s\".\n",
         "@&!*@*@(msg.dictionary.badEncodedInputNoLine)File \"%s\": Value \"%s\" for "
         "variable \"%s\" is not valid in encoding \"%s\".\n",
         "@&!*@*@(msg.dictionary.badEncodedInputNoFile)Value \"%s\" for variable \"%s\" is "
         "not valid in encoding \"%s\".\n",
         shown.c_str(), n.c_str(), EncName(dict->encoding));
      return LINE_HARD;
   }
}

/* One line of the text, split (and its name hashed) before it is handled. */
struct SplitLine {
   std::string_view text;
   DictLLPair pair;
   bool isPair;
   uint32 hash;
};

void Split(std::string_view text, SplitLine *out)
{
   out->text = text;
   out->isPair = DictLLSplitLine(text, &out->pair);
   out->hash = out->isPair ? DictIndex::Hash(out->pair.name) : 0;
}

/* Handles one split line; returns the line's result. */
int HandleLine(Dictionary *dict, const SplitLine &l, int level, std::string *scratch)
{
   if (!l.isPair) {
      return ParseReadLine(dict, l.text, NULL, std::string_view(), 0, level);
   }
   std::string_view value = l.pair.value;
   if (l.pair.escaped) {
      scratch->clear();
      DictLLUnescapeAppend(l.pair.value, scratch);
      // An escaped NUL ends the value: values are C strings.
      value = std::string_view(scratch->c_str());
   }
   return ParseReadLine(dict, l.text, &l.pair, value, l.hash, level);
}

/*
 * Settles the encoding of a text read without an encoding line. false, with the
 * module's message, when the text is not valid in it.
 */
bool SettleEncoding(Dictionary *dict, bool bom, UnicodeEncoding defaultEncoding)
{
   if (dict->encoding != STRING_ENCODING_UNKNOWN) {
      return true;
   }
   if (bom && EncResolve(defaultEncoding) != STRING_ENCODING_UTF8) {
      if (Dictionary_SetEncoding(dict, NULL, STRING_ENCODING_UTF8)) {
         return true;
      }
      DictionaryDropMessages();
   }
   if (Dictionary_SetEncoding(dict, NULL, defaultEncoding)) {
      return true;
   }
   if (dict->fileName != NULL) {
      DictionaryAppendMsg("@&!*@*@(msg.dictionary.badDefaultEncoding)File \"%s\": Failed to "
                          "decode file in the default character encoding.\n", dict->fileName);
   } else {
      DictionaryAppendMsg("@&!*@*@(msg.dictionary.badDefaultEncodingNoFile)Failed to decode "
                          "dictionary in the default character encoding.\n");
   }
   return false;
}

/* The "=" bytes of the text, sixteen or eight bytes at a time. */
size_t CountEquals(const char *p, const char *end)
{
   const uint64 eq = 0x3D3D3D3D3D3D3D3DULL, low7 = 0x7F7F7F7F7F7F7F7FULL;
   size_t n = 0;
#ifdef __SSE2__
   const __m128i eqs = _mm_set1_epi8('=');
   while (end - p >= 16) {
      // Byte counters (each compare adds one where it matched), summed before they wrap.
      __m128i acc = _mm_setzero_si128();
      for (int k = 0; k < 255 && end - p >= 16; k++, p += 16) {
         __m128i v = _mm_loadu_si128((const __m128i *)p);
         acc = _mm_sub_epi8(acc, _mm_cmpeq_epi8(v, eqs));
      }
      __m128i sums = _mm_sad_epu8(acc, _mm_setzero_si128());
      n += (size_t)_mm_cvtsi128_si64(sums) + (size_t)_mm_extract_epi16(sums, 4);
   }
#endif
   for (; end - p >= 8; p += 8) {
      uint64 w;
      memcpy(&w, p, 8);
      uint64 x = w ^ eq;                                  // "=" bytes become zero
      uint64 nonzero = ((x & low7) + low7) | x;           // high bit set in non-zero bytes
      uint64 zeros = (~nonzero & ~low7) >> 7;            // one low bit per "=" byte
      n += (size_t)((zeros * 0x0101010101010101ULL) >> 56);
   }
   for (; p < end; p++) {
      n += *p == '=';
   }
   return n;
}

/*
 * Splits the line at p (the end of the data at end); returns where the next line starts.
 * Streams end lines at LF, CR LF or a lone CR; buffers at LF only (a CR before the LF is
 * not part of the line).
 */
const char *NextLine(const char *p, const char *end, bool stream, SplitLine *out)
{
   const char *nl;
   const char *next;
   if (stream) {
      const char *lf = (const char *)memchr(p, '\n', end - p);
      if (lf == NULL) {
         lf = end;
      }
      const char *cr = (const char *)memchr(p, '\r', lf - p);
      if (cr != NULL) {
         nl = cr;
         next = cr + 1;
         if (next < end && *next == '\n') {
            next++;
         }
      } else {
         nl = lf;
         next = lf < end ? lf + 1 : end;
      }
   } else {
      nl = (const char *)memchr(p, '\n', end - p);
      next = nl ? nl + 1 : end;
      if (nl == NULL) {
         nl = end;
      }
      // A CR LF cut after its CR at the end of the data ends the line the same way.
      if (nl > p && nl[-1] == '\r') {
         nl--;
      }
   }
   Split(std::string_view(p, nl - p), out);
   return next;
}

/*
 * Parses the text of a whole file or buffer. Streams end lines at LF, CR LF or a lone
 * CR; buffers at LF only (a CR before the LF is not part of the line).
 */
bool ParseText(Dictionary *dict, std::string_view data, bool stream, int level,
               UnicodeEncoding defaultEncoding, bool bom, int readError)
{
   LoadMark mark = Mark(dict);
   bool ok = true;
   std::string scratch;
   const char *p = data.data();
   const char *end = p + data.size();

   dict->lineNumber = 0;
   // Every pair has an "=": enough room for all of them, and not much more.
   size_t pairs = CountEquals(p, end);
   dict->index.Reserve(dict->numEntries + MIN(pairs, data.size() / 3) + 1);

   /*
    * The index slot of a line's name is fetched while the line before it is handled:
    * in a large file each name lands in a cold part of the index.
    */
   SplitLine lines[2];
   int cur = 0;
   bool have = p < end;
   if (have) {
      p = NextLine(p, end, stream, &lines[cur]);
   }
   while (have) {
      SplitLine &l = lines[cur];
      SplitLine &ahead = lines[cur ^ 1];
      bool more = p < end;
      if (more) {
         p = NextLine(p, end, stream, &ahead);
         if (ahead.isPair) {
            dict->index.Prefetch(ahead.hash);
         }
      }
      dict->lineNumber++;
      int r = HandleLine(dict, l, level, &scratch);
      if (r == LINE_SOFT) {
         ok = false;
      } else if (r == LINE_HARD) {
         ok = false;
         break;
      }
      cur ^= 1;
      have = more;
   }
   if (readError != 0) {
      DictionaryAppendMsg("@&!*@*@(msg.dictionary.read.readError)File \"%s\" line %d: %s.\n",
                          dict->fileName ? dict->fileName : "", dict->lineNumber + 1,
                          ErrText(readError));
      ok = false;
   }
   dict->lineNumber = 0;
   /*
    * Values read before the encoding was known are still the file's bytes: they are
    * decoded now, or the load is undone, so that no dictionary ever holds text that is
    * not UTF-8.
    */
   if (!SettleEncoding(dict, bom, defaultEncoding)) {
      Rollback(dict, mark);
      ok = false;
   }
   return ok;
}

/*
 * Reads a whole stream of at most DICTIONARY_MAX_FILE_BYTES; on a read error keeps the
 * complete lines read before it. EFBIG when there is more.
 */
int ReadAll(int fd, std::string *out)
{
   char buf[65536];
   for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n < 0) {
         int err = errno ? errno : EIO;
         size_t cut = out->find_last_of("\r\n");
         out->resize(cut == std::string::npos ? 0 : cut + 1);
         return err;
      }
      if (n == 0) {
         return 0;
      }
      if (out->size() + (size_t)n > (size_t)DICTIONARY_MAX_FILE_BYTES) {
         return EFBIG;
      }
      out->append(buf, (size_t)n);
   }
}

void TooLargeMsg(const char *path)
{
   DictionaryAppendMsg("@&!*@*@(msg.dictionary.load.tooLarge)File \"%s\" is larger than %d MB, "
                       "the largest configuration file that is read.\n", path,
                       DICTIONARY_MAX_FILE_BYTES >> 20);
}

} // namespace

/*
 * What a read of a configuration file found, kept apart from the messages so that the
 * read can happen on any thread: the loaders' messages are shared state of the thread
 * that owns the pending messages.
 */
struct DictionaryFileBytes {
   enum Stage { READ, STAT_FAILED, IS_DIRECTORY, NOT_REGULAR, TOO_LARGE, OPEN_FAILED };
   std::string path;
   bool isStdin = false;
   Stage stage = READ;
   // The errno of the failed stat or open, or of a read that ended early (0 when whole).
   int err = 0;
   std::string data;
};

namespace {

/* A regular file of a size that is read; the stage that refuses it otherwise. */
DictionaryFileBytes::Stage CheckReadable(const struct stat &st)
{
   if (S_ISDIR(st.st_mode)) {
      return DictionaryFileBytes::IS_DIRECTORY;
   }
   if (!S_ISREG(st.st_mode)) {
      // A FIFO would hold the reader for ever, a device feed it without end.
      return DictionaryFileBytes::NOT_REGULAR;
   }
   if (st.st_size > DICTIONARY_MAX_FILE_BYTES) {
      return DictionaryFileBytes::TOO_LARGE;
   }
   return DictionaryFileBytes::READ;
}

/* The file opened for reading, checked as the loaders take it; -1 with the stage. */
int OpenChecked(const char *path, DictionaryFileBytes *fb)
{
   struct stat st;
   if (Posix_Stat(path, &st) != 0) {
      fb->stage = DictionaryFileBytes::STAT_FAILED;
      fb->err = errno;
      return -1;
   }
   fb->stage = CheckReadable(st);
   if (fb->stage != DictionaryFileBytes::READ) {
      return -1;
   }
   // Without waiting: the name may have become a FIFO since the stat.
   int fd = Posix_Open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
   if (fd < 0) {
      fb->stage = DictionaryFileBytes::OPEN_FAILED;
      fb->err = errno;
      return -1;
   }
   if (fstat(fd, &st) != 0) {
      fb->stage = DictionaryFileBytes::OPEN_FAILED;
      fb->err = errno;
      close(fd);
      return -1;
   }
   fb->stage = CheckReadable(st);
   if (fb->stage != DictionaryFileBytes::READ) {
      close(fd);
      return -1;
   }
   return fd;
}

/* Reads path ("-": standard input) as the loaders do; touches no shared state. */
void ReadFileBytes(const char *path, DictionaryFileBytes *fb)
{
   fb->path = path;
   fb->isStdin = strcmp(path, "-") == 0;
   int fd = STDIN_FILENO;
   if (!fb->isStdin) {
      fd = OpenChecked(path, fb);
      if (fd < 0) {
         return;
      }
      /*
       * Room for the whole file at once: grown by doubling instead, a file of a few
       * hundred kilobytes is copied three times over into fresh memory, each faulted in.
       */
      struct stat st;
      if (fstat(fd, &st) == 0 && st.st_size > 0 && st.st_size <= DICTIONARY_MAX_FILE_BYTES) {
         fb->data.reserve((size_t)st.st_size + 1);
      }
   }
   int err = ReadAll(fd, &fb->data);
   if (err == EFBIG) {
      fb->stage = DictionaryFileBytes::TOO_LARGE;
      fb->data.clear();
   } else {
      fb->err = err;
   }
   if (!fb->isStdin) {
      close(fd);
   }
}

/* Whether the loaders parse what was read; false with their message. */
bool ReportRefusal(const DictionaryFileBytes &fb)
{
   const char *path = fb.isStdin ? "<stdin>" : fb.path.c_str();
   switch (fb.stage) {
   case DictionaryFileBytes::READ:
      return true;
   case DictionaryFileBytes::STAT_FAILED:
      DictionaryAppendMsg("@&!*@*@(msg.dictionary.load.statFailed)Unable to get "
                          "information about file \"%s\": %s.\n", path, ErrText(fb.err));
      return false;
   case DictionaryFileBytes::IS_DIRECTORY:
      DictionaryAppendMsg("@&!*@*@(msg.dictionary.load.isDirectory)\"%s\" is a "
                          "directory.\n", path);
      return false;
   case DictionaryFileBytes::NOT_REGULAR:
      DictionaryAppendMsg("@&!*@*@(msg.dictionary.load.notRegular)\"%s\" is not a regular "
                          "file.\n", path);
      return false;
   case DictionaryFileBytes::TOO_LARGE:
      TooLargeMsg(path);
      return false;
   case DictionaryFileBytes::OPEN_FAILED:
      DictionaryAppendMsg("@&!*@*@(msg.dictionary.load.openFailed)Cannot open file "
                          "\"%s\": %s.\n", path, ErrText(fb.err));
      return false;
   }
   return false;
}

bool ParseFileBytes(Dictionary *dict, const DictionaryFileBytes &fb, int level, bool clear,
                    UnicodeEncoding defaultEncoding)
{
   if (!ReportRefusal(fb)) {
      return false;
   }
   if (clear) {
      Dictionary_ClearKeepKeys(dict);
   }
   const std::string &data = fb.data;
   bool bom = !fb.isStdin && data.size() >= 3 && memcmp(data.data(), "\xEF\xBB\xBF", 3) == 0;
   dict->fileName = fb.isStdin ? "<stdin>" : fb.path.c_str();
   bool ok = ParseText(dict, std::string_view(data).substr(bom ? 3 : 0), true, level,
                       defaultEncoding, bom, fb.err);
   dict->fileName = NULL;
   return ok;
}

bool DictionaryLoad(Dictionary *dict, const char *path, int level, bool clear,
                    UnicodeEncoding defaultEncoding)
{
   DictionaryFileBytes fb;
   ReadFileBytes(path, &fb);
   return ParseFileBytes(dict, fb, level, clear, defaultEncoding);
}


/*
 * Writing.
 */

void AppendPair(const char *name, std::string_view value, std::string *out)
{
   DictLLAppendLine(name, value, out);
}

/* Writes one entry as a normal pair; false when its value has no form in the encoding. */
bool WriteEntry(Dictionary *dict, DictionaryEntry *e, std::string *out)
{
   std::string text = DictionaryEntryFileText(e);
   e->written = true;
   if (EncResolve(dict->encoding) == STRING_ENCODING_UTF8) {
      AppendPair(e->name, text, out);
      return true;
   }
   std::string bytes;
   if (!EncFromUTF8(text, dict->encoding, &bytes)) {
      DictionaryAppendMsg("@&!*@*@(msg.dictionary.badEncodedOutput)Value \"%s\" for variable "
                          "\"%s\" is not valid in \"%s\" encoding.\n", text.c_str(), e->name,
                          EncName(dict->encoding));
      return false;
   }
   AppendPair(e->name, bytes, out);
   return true;
}

/*
 * The lines after the leading comments, and the entries that have no line yet. With
 * everyEntryHasLine (and no keys), no entry was written before the body and none is
 * left after it: the written marks are neither set up nor looked at.
 */
bool WriteBody(Dictionary *dict, DictionaryLine *from, std::string *out,
               bool everyEntryHasLine)
{
   for (DictionaryLine *l = from; l != NULL; l = l->next) {
      DictionaryEntry *e = l->entry;
      if (e == NULL) {
         out->append(l->text, l->length);
         out->push_back('\n');
      } else if (everyEntryHasLine || !e->written) {
         /*
          * A pair line holding a CR (possible only in text loaded from a buffer) would not
          * read back as the same pair, so its entry is written anew, the CR escaped.
          */
         bool rewrite = e->modified || memchr(l->text, '\r', l->length) != NULL;
         if (rewrite && e->level != DICT_LEVEL_DEFAULT) {
            if (!WriteEntry(dict, e, out)) {
               return false;
            }
         } else {
            e->written = true;
            out->append(l->text, l->length);
            out->push_back('\n');
         }
      }
   }
   if (everyEntryHasLine) {
      return true;
   }
   bool first = true;
   for (DictionaryEntry *e = dict->head; e != NULL; e = e->next) {
      if (e->written || e->level != DICT_LEVEL_FILE) {
         continue;
      }
      if (first && dict->lineTail != NULL && dict->lineTail->length != 0) {
         out->push_back('\n');
      }
      first = false;
      if (!WriteEntry(dict, e, out)) {
         return false;
      }
   }
   return true;
}

/* One pass of the writer; false with *badEncoding when a value needs another encoding. */
bool WritePass(Dictionary *dict, bool encrypt, std::string *out, bool *badEncoding)
{
   bool keyed = encrypt && dict->keySafe != NULL;

   *badEncoding = false;
   bool everyEntryHasLine = !keyed && dict->linkedEntries == dict->numEntries;
   DictionaryLine *l = dict->lineHead;
   while (l != NULL && l->entry == NULL && l->length > 0 && l->text[0] == '#') {
      out->append(l->text, l->length);
      out->push_back('\n');
      l = l->next;
   }
   AppendPair(".encoding", EncName(dict->encoding), out);
   // Without keys the header entries written here are those without a line.
   for (DictionaryEntry *e = everyEntryHasLine ? NULL : dict->head; e != NULL; e = e->next) {
      e->written = false;
      if (e->header && (keyed || e->line == NULL)) {
         if (!WriteEntry(dict, e, out)) {
            *badEncoding = true;
            return false;
         }
      }
   }
   if (!keyed) {
      if (!WriteBody(dict, l, out, everyEntryHasLine)) {
         *badEncoding = true;
         return false;
      }
      return true;
   }

   for (DictionaryEntry *e = dict->head; e != NULL; e = e->next) {
      if (!e->written && e->clearText) {
         if (!WriteEntry(dict, e, out)) {
            *badEncoding = true;
            return false;
         }
      }
   }
   std::string secret;
   if (!WriteBody(dict, l, &secret, false)) {
      *badEncoding = true;
      return false;
   }
   if (secret.empty()) {
      secret = "\n";
   }
   const DictionaryCryptoOps *ops = DictionaryGetCryptoOps();
   bool ok = ops != NULL && ops->writeSecret != NULL && ops->writeSecret(dict, secret, out);
   Util_Zero(&secret[0], secret.size());
   return ok;
}

/* The text of the file, or false with the module's messages. */
bool BuildText(Dictionary *dict, bool encrypt, std::string *out)
{
   if (dict->encoding == STRING_ENCODING_UNKNOWN) {
      dict->encoding = EncResolve(STRING_ENCODING_DEFAULT);
   }
   // Room for the lines as they are and some rewritten or new ones: no regrowth copies.
   out->reserve(dict->lineBytes + dict->lineBytes / 8 + 4096);
   for (;;) {
      bool badEncoding;
      out->clear();
      if (WritePass(dict, encrypt, out, &badEncoding)) {
         return true;
      }
      if (!badEncoding || EncResolve(dict->encoding) == STRING_ENCODING_UTF8) {
         Util_Zero(out->data(), out->size());
         return false;
      }
      DictionaryDropMessages();
      Log("%s: upgrading encoding from %s to %s\n", "Dictionary_WriteToBuffer",
          EncName(dict->encoding), EncName(STRING_ENCODING_UTF8));
      dict->encoding = STRING_ENCODING_UTF8;
      for (DictionaryEntry *e = dict->head; e != NULL; e = e->next) {
         if (e->type == DICT_STRING || e->type == DICT_UNTYPED) {
            e->modified = true;
         }
      }
   }
}

/* The file the text goes to: a symbolic link is followed so that the link stays. */
std::string TargetPath(const char *path)
{
   struct stat st;
   if (Posix_Lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
      Unicode real = Posix_RealPath(path);
      if (real != NULL) {
         std::string r(real);
         Unicode_Free(real);
         return r;
      }
   }
   return path;
}

/* The directory part of path (with its slash) and the base of the temporaries' names. */
void SplitBeside(const std::string &path, std::string *dir, std::string *base)
{
   size_t slash = path.rfind('/');
   *dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
   *base = slash == std::string::npos ? path : path.substr(slash + 1);
   if (base->size() > 200) {
      *base = "dict";
   }
}

/* A name for a new file beside path: same directory, a hidden name of its own. */
std::string NameBeside(const std::string &path, int attempt)
{
   std::string dir, base;
   SplitBeside(path, &dir, &base);
   char suffix[16];
   uint32 r = (uint32)random() ^ (uint32)getpid() ^ (uint32)(attempt * 2654435761u);
   Str_Sprintf(suffix, sizeof suffix, "%08x", r);
   return dir + "." + base + "." + suffix + ".tmp";
}

/* Whether name is one of NameBeside's names for a file of that base. */
bool IsTemporaryOf(const char *name, const std::string &base)
{
   size_t n = strlen(name);
   size_t want = 1 + base.size() + 1 + 8 + 4;
   if (n != want || name[0] != '.' || strncmp(name + 1, base.c_str(), base.size()) != 0 ||
       name[1 + base.size()] != '.' || strcmp(name + n - 4, ".tmp") != 0) {
      return false;
   }
   for (size_t i = 2 + base.size(); i < n - 4; i++) {
      if (!isxdigit((unsigned char)name[i])) {
         return false;
      }
   }
   return true;
}

/*
 * Removes the temporaries of target that a writer killed part-way left behind. A writer
 * holds a lock on its temporary for as long as the name exists, so a file whose lock can
 * be taken belongs to nobody any more; one still locked is another writer's, at work.
 */
void RemoveStaleTemporaries(const std::string &target)
{
   std::string dir, base;
   SplitBeside(target, &dir, &base);
   DIR *d = opendir(dir.empty() ? "." : dir.c_str());
   if (d == NULL) {
      return;
   }
   // Bounded: a directory holds finitely many names, and only matching ones are opened.
   for (struct dirent *e = readdir(d); e != NULL; e = readdir(d)) {
      if (!IsTemporaryOf(e->d_name, base)) {
         continue;
      }
      std::string name = dir + e->d_name;
      int fd = open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (fd < 0) {
         continue;
      }
      struct stat held, now;
      if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &held) == 0 &&
          S_ISREG(held.st_mode) && lstat(name.c_str(), &now) == 0 &&
          now.st_ino == held.st_ino && now.st_dev == held.st_dev) {
         unlink(name.c_str());
      }
      close(fd);
   }
   closedir(d);
}

/* The mode the written file is to have: the old file's, or -1 for a new file's. */
int TargetMode(const std::string &target)
{
   struct stat st;
   return stat(target.c_str(), &st) == 0 ? (int)(st.st_mode & 07777) : -1;
}

void SyncDirectory(const std::string &path)
{
   size_t slash = path.rfind('/');
   std::string dir = slash == std::string::npos ? "." : path.substr(0, MAX(slash, (size_t)1));
   int fd = Posix_Open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
   if (fd >= 0) {
      fsync(fd);
      close(fd);
   }
}

/* Where the text goes before it replaces the file: a plain descriptor or the file layer. */
class NewFile {
public:
   explicit NewFile(bool fileIO) : fileIO(fileIO) { FileIO_ResetDescriptor(&fio); }
   ~NewFile()
   {
      if (fd >= 0) {
         close(fd);
      }
      if (FileIO_IsValid(&fio)) {
         FileIO_Close(&fio);
      }
      if (!name.empty()) {
         Posix_Unlink(name.c_str());
      }
      // Last: the name is gone (renamed or removed) before the lock is.
      if (lockFd >= 0) {
         close(lockFd);
      }
   }
   /*
    * Creates the file, no more open than the old one, and locked for as long as it has
    * its name (see RemoveStaleTemporaries); errno on failure.
    */
   bool Create(const std::string &target)
   {
      // A new file is made with the mode any new file gets (the umask's); a file that is
      // replaced is never more open than it was, not even for a moment.
      int mode = TargetMode(target);
      mode_t createMode = mode < 0 ? 0666 : 0600;
      for (int attempt = 0; attempt < 100; attempt++) {
         std::string n = NameBeside(target, attempt);
         if (fileIO) {
            FileIOResult r = FileIO_Create(&fio, n.c_str(),
                                           FILEIO_OPEN_ACCESS_WRITE | FILEIO_OPEN_SYNC,
                                           FILEIO_OPEN_CREATE_SAFE, createMode);
            if (r == FILEIO_SUCCESS) {
               name = n;
               return Prepare(fio.posix, mode);
            }
            if (r != FILEIO_OPEN_ERROR_EXIST) {
               Warning("File I/O error: %s\n", FileIO_ErrorEnglish(r));
               errno = ResultErrno(r);
               return false;
            }
         } else {
            fd = Posix_Open(n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, createMode);
            if (fd >= 0) {
               name = n;
               return Prepare(fd, mode);
            }
            if (errno != EEXIST) {
               return false;
            }
         }
      }
      errno = EEXIST;
      return false;
   }
   bool Write(const std::string &text)
   {
      if (fileIO) {
         size_t done = 0;
         FileIOResult r = FileIO_Write(&fio, text.data(), text.size(), &done);
         if (r != FILEIO_SUCCESS) {
            Warning("File I/O error: %s\n", FileIO_ErrorEnglish(r));
            errno = ResultErrno(r);
            return false;
         }
         return true;
      }
      const char *p = text.data();
      size_t n = text.size();
      while (n > 0) {
         ssize_t w = write(fd, p, n);
         if (w < 0 && errno == EINTR) {
            continue;
         }
         if (w <= 0) {
            if (w == 0) {
               errno = ENOSPC;
            }
            return false;
         }
         p += w;
         n -= (size_t)w;
      }
      return true;
   }
   bool Sync() { return fileIO ? FileIO_Sync(&fio) == 0 : fsync(fd) == 0; }
   bool Close()
   {
      int r;
      if (fileIO) {
         r = FileIO_Close(&fio);
      } else {
         r = close(fd);
         fd = -1;
      }
      return r == 0;
   }
   /* Hands the file over to its new name; the destructor then leaves it alone. */
   bool Replace(const std::string &target)
   {
      if (!File_Replace(target.c_str(), name.c_str())) {
         return false;
      }
      name.clear();
      return true;
   }

private:
   /* Before any byte: the lock, then the file's final mode. */
   bool Prepare(int created, int mode)
   {
      lockFd = fcntl(created, F_DUPFD_CLOEXEC, 0);
      if (lockFd < 0 || flock(lockFd, LOCK_EX | LOCK_NB) != 0 ||
          (mode >= 0 && fchmod(created, (mode_t)mode) != 0)) {
         return false;
      }
      return true;
   }

   static int ResultErrno(FileIOResult r)
   {
      switch (r) {
      case FILEIO_NO_PERMISSION: return EACCES;
      case FILEIO_FILE_NAME_TOO_LONG: return ENAMETOOLONG;
      case FILEIO_WRITE_ERROR_NOSPC: return ENOSPC;
      case FILEIO_WRITE_ERROR_FBIG: return EFBIG;
      case FILEIO_WRITE_ERROR_DQUOT: return EDQUOT;
      case FILEIO_FILE_NOT_FOUND: return ENOENT;
      default: return errno != 0 ? errno : EIO;
      }
   }

   bool fileIO;
   int fd = -1;
   int lockFd = -1;
   FileIODescriptor fio;
   std::string name;
};

/*
 * Writes the text beside the file and swaps it in only once it is on the disk, so that
 * no failure (full disk, I/O error, a crash) can leave a damaged file behind.
 */
bool WriteFile(Dictionary *dict, const char *path, bool fileIO)
{
   std::string text;

   if (!BuildText(dict, true, &text)) {
      DictionaryAppendMsg("@&!*@*@(msg.dictionary.export)Error exporting dictionary to "
                          "buffer.\n");
      return false;
   }
   std::string target = TargetPath(path);
   bool ok = false;
   {
      NewFile file(fileIO);
      if (!file.Create(target)) {
         int err = errno;
         if (err == ENAMETOOLONG) {
            DictionaryAppendMsg("@&!*@*@(msg.dictionary.nameTooLong)%s", ErrText(err));
         } else {
            DictionaryAppendMsg("@&!*@*@(msg.dictionary.open)Cannot open configuration file "
                                "\"%s\": %s.\n", path, ErrText(err));
         }
      } else if (!file.Write(text)) {
         DictionaryAppendMsg("@&!*@*@(msg.dictionary.write)Error writing to configuration "
                             "file \"%s\": %s.\n", path, ErrText(errno));
      } else if (!file.Sync()) {
         DictionaryAppendMsg("@&!*@*@(msg.dictionary.sync)Error syncing configuration file "
                             "\"%s\": %s.\n", path, ErrText(errno));
      } else if (!file.Close()) {
         DictionaryAppendMsg("@&!*@*@(msg.dictionary.close)Error closing configuration file "
                             "\"%s\": %s.\n", path, ErrText(errno));
      } else if (!file.Replace(target)) {
         DictionaryAppendMsg("@&!*@*@(msg.dictionary.write)Error writing to configuration "
                             "file \"%s\": %s.\n", path, ErrText(errno));
      } else {
         SyncDirectory(target);
         ok = true;
      }
   }
   if (ok) {
      RemoveStaleTemporaries(target);
   }
   Util_Zero(text.data(), text.size());
   return ok;
}

} // namespace


Bool Dictionary_CheckFile(const char *path)
{
   DictionaryFileBytes fb;
   int fd = OpenChecked(path, &fb);
   if (fd < 0) {
      return ReportRefusal(fb);
   }
   close(fd);
   return TRUE;
}

DictionaryFileBytes *Dictionary_ReadFileBytes(const char *path)
{
   auto *fb = new DictionaryFileBytes;
   ReadFileBytes(path, fb);
   return fb;
}

int Dictionary_FileBytesStatError(const DictionaryFileBytes *bytes)
{
   return bytes->stage == DictionaryFileBytes::STAT_FAILED ? bytes->err : 0;
}

Bool Dictionary_CheckFileBytes(const DictionaryFileBytes *bytes)
{
   return ReportRefusal(*bytes);
}

Bool Dictionary_LoadFileBytes(Dictionary *dict, const DictionaryFileBytes *bytes, int level)
{
   return ParseFileBytes(dict, *bytes, level, true, STRING_ENCODING_DEFAULT);
}

void Dictionary_FreeFileBytes(DictionaryFileBytes *bytes)
{
   if (bytes != NULL) {
      Util_Zero(bytes->data.data(), bytes->data.size());
      delete bytes;
   }
}

Bool Dictionary_Load(Dictionary *dict, const char *path, int level)
{
   return DictionaryLoad(dict, path, level, true, STRING_ENCODING_DEFAULT);
}

Bool Dictionary_LoadWithEncoding(Dictionary *dict, const char *path, int level,
                                 UnicodeEncoding defaultEncoding)
{
   return DictionaryLoad(dict, path, level, true, defaultEncoding);
}

Bool Dictionary_Append(Dictionary *dict, const char *path, int level)
{
   return DictionaryLoad(dict, path, level, false, STRING_ENCODING_DEFAULT);
}

Bool Dictionary_LoadFromBuffer(Dictionary *dict, const char *text, int level, Bool append)
{
   return Dictionary_LoadFromBufferWithEncoding(dict, text, level, append,
                                                STRING_ENCODING_DEFAULT);
}

Bool Dictionary_LoadFromBufferWithEncoding(Dictionary *dict, const char *text, int level,
                                           Bool append, UnicodeEncoding defaultEncoding)
{
   if (text == NULL) {
      return FALSE;
   }
   if (!append) {
      Dictionary_ClearKeepKeys(dict);
   }
   dict->fileName = NULL;
   return ParseText(dict, text, false, level, defaultEncoding, false, 0);
}

Bool Dictionary_SetEncoding(Dictionary *dict, const char *encodingName,
                            UnicodeEncoding encoding)
{
   if (encodingName != NULL) {
      encoding = UnicodeIANALookup(encodingName);
      if (encoding == STRING_ENCODING_UNKNOWN) {
         AppendPlaced(dict,
            "@&!*@*@(msg.dictionary.unknownEncoding)File \"%s\" line %d: Character encoding "
            "\"%s\" is not supported.\n",
            "@&!*@*@(msg.dictionary.unknownEncodingNoLine)File \"%s\": Character encoding "
            "\"%s\" is not supported.\n",
            "@&!*@*@(msg.dictionary.unknownEncodingNoFile)Character encoding \"%s\" is not "
            "supported.\n", encodingName);
         return FALSE;
      }
   }
   encoding = EncResolve(encoding);
   if (dict->encoding != STRING_ENCODING_UNKNOWN && dict->encoding != encoding) {
      if (dict->fileName == NULL) {
         DictionaryAppendMsg("@&!*@*@(msg.dictionary.hasEncodingNoFile)Dictionary already "
                             "has an encoding \"%s\".\n", EncName(dict->encoding));
      } else {
         AppendPlaced(dict,
            "@&!*@*@(msg.dictionary.hasEncoding)File \"%s\" line %d: File already has an "
            "encoding \"%s\".\n",
            "@&!*@*@(msg.dictionary.hasEncodingNoLine)File \"%s\": File already has an "
            "encoding \"%s\".\n", "", EncName(dict->encoding));
      }
      return FALSE;
   }
   // Every value still in the file's bytes must be valid before any is converted.
   for (DictionaryEntry *e = dict->head; e != NULL; e = e->next) {
      if (e->undecoded && e->v.s != NULL && !EncValid(e->v.s, encoding)) {
         std::string shown = EncEscape(e->v.s);
         int line = dict->lineNumber;
         dict->lineNumber = 0;
         AppendPlaced(dict,
            "@&!*@*@(msg.dictionary.badEncodedInput)File \"%s\" line %d: Value \"%s\" for "
            "variable \"%s\" is not valid in encoding \"%s\".\n",
            "@&!*@*@(msg.dictionary.badEncodedInputNoLine)File \"%s\": Value \"%s\" for "
            "variable \"%s\" is not valid in encoding \"%s\".\n",
            "@&!*@*@(msg.dictionary.badEncodedInputNoFile)Value \"%s\" for variable \"%s\" "
            "is not valid in encoding \"%s\".\n", shown.c_str(), e->name, EncName(encoding));
         dict->lineNumber = line;
         return FALSE;
      }
   }
   for (DictionaryEntry *e = dict->head; e != NULL; e = e->next) {
      if (!e->undecoded) {
         continue;
      }
      e->undecoded = false;
      if (e->v.s != NULL && encoding != STRING_ENCODING_UTF8) {
         std::string utf8;
         VERIFY(EncToUTF8(e->v.s, encoding, &utf8));
         DictionarySetRawValue(e, Util_SafeStrndup(utf8.data(), utf8.size()), false);
      }
   }
   dict->encoding = encoding;
   return TRUE;
}

Bool Dictionary_WriteToBuffer(Dictionary *dict, Bool encrypt, char **buffer, size_t *size)
{
   std::string text;

   if (!BuildText(dict, encrypt, &text)) {
      *buffer = NULL;
      *size = 0;
      return FALSE;
   }
   *buffer = (char *)Util_SafeMalloc(text.size() + 1);
   memcpy(*buffer, text.data(), text.size());
   (*buffer)[text.size()] = '\0';
   *size = text.size() + 1;
   Util_Zero(text.data(), text.size());
   return TRUE;
}

Bool Dictionary_Write(Dictionary *dict, const char *path)
{
   return WriteFile(dict, path, false);
}

Bool Dictionary_WriteFileIO(Dictionary *dict, const char *path)
{
   return WriteFile(dict, path, true);
}

void Dictionary_AddHeaderLines(Dictionary *dict, const char **lines)
{
   DictionaryLine *l = dict->lineHead;
   const char **p = lines;
   for (; *p != NULL; p++, l = l->next) {
      if (l == NULL || strcmp(l->text, *p) != 0) {
         break;
      }
   }
   if (*p == NULL) {
      return;
   }
   DictionaryLine *first = dict->lineHead;
   for (p = lines; *p != NULL; p++) {
      DictionaryLinkLineFront(dict, DictionaryNewLine(dict, *p, false), first);
   }
   dict->modified = true;
}

Bool Dictionary_AddExecutableHeader(Dictionary *dict, const char *interpreter)
{
   if (dict->lineHead != NULL && strncmp(dict->lineHead->text, "#!", 2) == 0) {
      return FALSE;
   }
   char *text = Str_SafeAsprintf(NULL, "#!%s%s", interpreter, dict->interpArgs);
   DictionaryLinkLineFront(dict, DictionaryNewLine(dict, text, false), dict->lineHead);
   free(text);
   dict->modified = true;
   return TRUE;
}

Bool Dictionary_MakeExecutable(const char *path)
{
   struct stat st;
   if (Posix_Stat(path, &st) != 0) {
      Log("%s: cannot stat configuration file %s: %s\n", "Dictionary_MakeExecutable", path,
          ErrText(errno));
      return FALSE;
   }
   if (Posix_Chmod(path, st.st_mode | ((st.st_mode >> 2) & 0111)) != 0) {
      Log("%s: cannot change mode of file %s: %s\n", "Dictionary_MakeExecutable", path,
          ErrText(errno));
      return FALSE;
   }
   return TRUE;
}
