/*
 * The text descriptor: the normal-mode reader, the opening of the extents it lists, the
 * writer that composes the text again and stores it in place, and the small services
 * around them.
 */
#define ZV_SOURCE_FILE "lib/disklib/descriptor"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "descriptor.h"
#include "descriptorEncrypted.h"
#include "diskLibPending.h"
#include "escape.h"
#include "file.h"
#include "keySafe.h"
#include "log.h"
#include "safeAlloc.h"
#include "str.h"
#include "strutil.h"
#include "unicode.h"
#include "util.h"
#include "vm_assert.h"

namespace {

// Turns descriptor text into a Descriptor with a list of opened extents, and composes such a
// Descriptor into text again. Lines come from a source callback; each is tried as an extent line
// first and as key=value otherwise. Once the text has ended, its strings are converted to UTF-8,
// then data keys are looked up, then the extents are opened in order. In memory the strings stay
// UTF-8, while the encoding field remembers what the text on disk uses. Writing happens only while
// the dirty flag is set. The lock taken before the first extent is opened stays with the
// Descriptor until it is freed.
inline bool
IsBlank(char c)
{
   return c == ' ' || c == '\t';
}

// A comment needs its '#' in the first column. With a blank in front of it, the line is parsed
// like any other and fails unless it has the form of an extent or key line.
bool
IsIgnorable(const char *line)
{
   if (line[0] == '\0' || line[0] == '#') {
      return true;
   }
   for (const char *p = line; *p != '\0'; p++) {
      if (!IsBlank(*p) && *p != '\r' && *p != '\n') {
         return false;
      }
   }
   return true;
}

// What one parse has to remember between lines. The seen flags turn a repeated key into an error;
// genFilePath, changeTrackPath and encoding have no flag, so their last line wins. The reason is
// kept for the log line that DescriptorParseText writes.
struct ParseState {
   Descriptor *desc;
   std::string reason;
   bool seenVersion = false, seenCID = false, seenParentCID = false, seenCreateType = false;
   bool seenHint = false, seenKeyID = false, seenKeys = false;
};

DiskLibError
Fail(ParseState &st, uint32 errClass, const char *reason, uint32 detail = 0)
{
   st.reason = reason;
   return DiskLib_MakeError(errClass, detail);
}

/* 1 to 8 hexadecimal digits at the start of the text. */
bool
ParseHex32(const char *s, uint32 *out)
{
   uint32 v = 0;
   int n = 0;
   while (isxdigit((unsigned char)s[n])) {
      // A ninth digit would push the first one out of the 32 bits, so "123456789" is refused
      // rather than cut. Parsing ends at the first other character: "1Fz" gives 1, then (1 << 4) |
      // 15 = 31.
      if (n == 8) {
         return false;
      }
      char c = (char)tolower((unsigned char)s[n]);
      v = (v << 4) | (uint32)(c <= '9' ? c - '0' : c - 'a' + 10);
      n++;
   }
   if (n == 0) {
      return false;
   }
   *out = v;
   return true;
}

// Serves both "createType" and "ddb.createType". They share one flag, so a text that has both is
// refused as a duplicate.
DiskLibError
SetCreateType(ParseState &st, const char *value)
{
   if (st.seenCreateType) {
      return Fail(st, DISKLIBERR_INVALIDDISK, "Multiple create types specified.");
   }
   st.seenCreateType = true;
   DiskLibCreateType t = DiskLib_CreateTypeFromString(value);
   if (t == CREATETYPE_UNKNOWN) {
      return Fail(st, DISKLIBERR_INVALIDDISK, "Invalid create type.");
   }
   st.desc->createType = t;
   return DISKLIBERR_SUCCESS;
}

DiskLibError
SetHint(ParseState &st, const char *value)
{
   if (st.seenHint) {
      return Fail(st, DISKLIBERR_INVALIDDISK, "Multiple parents specified.");
   }
   st.seenHint = true;
   free(st.desc->parentFileNameHint);
   st.desc->parentFileNameHint = Util_SafeStrdup(value);
   return DISKLIBERR_SUCCESS;
}

DiskLibError
ApplyKey(ParseState &st, const char *key, const char *value)
{
   Descriptor *d = st.desc;

   // Keys are matched without regard to case here, whereas the names stored in the disk database
   // are compared byte for byte.
   if (strcasecmp(key, "version") == 0) {
      if (st.seenVersion) {
         return Fail(st, DISKLIBERR_INVALIDDISK, "Multiple descriptor versions specified.");
      }
      st.seenVersion = true;
      char *end;
      // strtol reports overflow only through errno, and a success does not clear an older value,
      // so errno has to be zero before the call.
      errno = 0;
      long v = strtol(value, &end, 10);
      if (end == value || errno != 0 || v > INT32_MAX || v < INT32_MIN) {
         return Fail(st, DISKLIBERR_INVALIDDISK, "Invalid version string.");
      }
      if (v > DESCRIPTOR_MAX_VERSION) {
         return Fail(st, DISKLIBERR_UNSUPPORTEDDISKVERSION, "Descriptor version too new.");
      }
      d->version = (int32)v;
   } else if (strcasecmp(key, "CID") == 0) {
      if (st.seenCID) {
         return Fail(st, DISKLIBERR_INVALIDDISK, "Multiple CIDs specified.");
      }
      st.seenCID = true;
      if (!ParseHex32(value, &d->cid)) {
         return Fail(st, DISKLIBERR_INVALIDDISK, "CID invalid");
      }
   } else if (strcasecmp(key, "parentCID") == 0) {
      if (st.seenParentCID) {
         return Fail(st, DISKLIBERR_INVALIDDISK, "Multiple parentCIDs specified.");
      }
      st.seenParentCID = true;
      if (!ParseHex32(value, &d->parentCID)) {
         return Fail(st, DISKLIBERR_INVALIDDISK, "parent CID invalid");
      }
   } else if (strcasecmp(key, "createType") == 0) {
      return SetCreateType(st, value);
   } else if (strcasecmp(key, "parentFileNameHint") == 0) {
      return SetHint(st, value);
   } else if (strcasecmp(key, "keyID") == 0) {
      if (st.seenKeyID) {
         return Fail(st, DISKLIBERR_INVALIDDISK, "Multiple key IDs specified.");
      }
      st.seenKeyID = true;
      // An unreadable key ID is no parse error. It becomes 0, the value for which
      // DescriptorCompose writes no keyID line.
      if (!ParseHex32(value, &d->keyID)) {
         d->keyID = 0;
      }
   } else if (strcasecmp(key, "encryptionKeys") == 0) {
      if (st.seenKeys) {
         return Fail(st, DISKLIBERR_INVALIDDISK, "Multiple encryption keys specified.");
      }
      st.seenKeys = true;
      free(d->encryptionKeysText);
      d->encryptionKeysText = Util_SafeStrdup(value);
   } else if (strcasecmp(key, "genFilePath") == 0) {
      free(d->genFilePath);
      d->genFilePath = Util_SafeStrdup(value);
   } else if (strcasecmp(key, "changeTrackPath") == 0) {
      free(d->changeTrackPath);
      d->changeTrackPath = Util_SafeStrdup(value);
   } else if (strcasecmp(key, "encoding") == 0) {
      int32 enc = UnicodeIANALookup(value);
      // The tag is checked while its line is read, but nothing is converted yet, because strings
      // in this encoding may still follow.
      if (enc == STRING_ENCODING_UNKNOWN || !Unicode_IsEncodingValid(enc)) {
         return Fail(st, DISKLIBERR_ENCODING, "Invalid encoding tag value in descriptor file.");
      }
      d->encoding = enc;
      // This flag makes DescriptorReadHandleEncoding skip its own search, and makes the writer
      // store the tag as a header line instead of a database entry.
      d->encodingGiven = TRUE;
   } else if (strncasecmp(key, "ddb.", 4) == 0) {
      const char *name = key + 4;
      if (strcasecmp(name, "createType") == 0) {
         // This database entry belongs in the header. It goes into the descriptor's field and not
         // into the database, and the dirty flag makes the next DescriptorWrite store it as a
         // header line.
         d->dirty = TRUE;
         return SetCreateType(st, value);
      }
      if (strcasecmp(name, "parentFileName") == 0) {
         d->dirty = TRUE;
         return SetHint(st, value);
      }
      // The value is passed as an argument and not as the format, since it may hold percent signs.
      // A quote left inside it, as in "a"b", makes DDB_Set refuse it and the parse fail.
      if (!DDB_Set(d->ddb, name, "%s", value)) {
         return Fail(st, DISKLIBERR_INVALIDDISK, "Invalid ddb value.");
      }
   } else {
      // An unknown key is logged and forgotten. It does not fail the parse, and it is gone once
      // the text is composed again.
      Log("DISKLIB-DSCPTR: Unrecognized ddb entry. ID='%s' Val='%s'\n", key, value);
   }
   return DISKLIBERR_SUCCESS;
}

/* An extent line, or false when the line is to be read as a key line. */
bool
ParseExtentLine(const char *line, uint32 *access, int64 *length, int *type, const char **text)
{
   const char *p = line;
   while (IsBlank(*p)) {
      p++;
   }
   const char *tok = p;
   while (*p != '\0' && !IsBlank(*p)) {
      p++;
   }
   size_t tokLen = (size_t)(p - tok);
   // A first word that runs to the end of the line cannot start an extent. A plain key line
   // without blanks, such as version=1, leaves here.
   if (*p == '\0') {
      return false;
   }
   if (tokLen == 6 && strncasecmp(tok, "RDONLY", 6) == 0) {
      *access = EXTENT_ACCESS_RDONLY;
   } else if (tokLen == 2 && strncasecmp(tok, "RW", 2) == 0) {
      *access = EXTENT_ACCESS_RW;
   } else if (tokLen == 8 && strncasecmp(tok, "NOACCESS", 8) == 0) {
      *access = EXTENT_ACCESS_NOACCESS;
   } else {
      // Returning false is not an error: ParseLine goes on to read the same line as key=value.
      // That works because this function never changes the line.
      return false;
   }
   while (IsBlank(*p)) {
      p++;
   }
   char *end;
   errno = 0;
   long long len = strtoll(p, &end, 10);
   // Without a number the line is not an extent either: "RW = 5" stops at the '=' and is later
   // split into the key "RW" and the value "5".
   if (end == p || errno != 0) {
      return false;
   }
   *length = len;
   p = end;
   // Characters stuck to the number, like the x in "100x", are passed over so that the keyword
   // search starts at the next word.
   while (*p != '\0' && !IsBlank(*p)) {
      p++;
   }
   while (IsBlank(*p)) {
      p++;
   }
   const char *kw = p;
   while (*p != '\0' && !IsBlank(*p)) {
      p++;
   }
   int t = DiskExtent_TypeFromKeyword(kw, (size_t)(p - kw));
   if (t < 0) {
      return false;
   }
   *type = t;
   if (t == EXTENT_FOREIGN_IMAGE) {
      // Several keywords share this kind: keep the keyword with the text, so that the
      // line is written back as it was read.
      *text = kw;
      return true;
   }
   // NULL means the line ended right after the keyword; blanks with nothing behind them give an
   // empty string instead.
   if (*p == '\0') {
      *text = NULL;
   } else {
      while (IsBlank(*p)) {
         p++;
      }
      *text = p;
   }
   return true;
}

DiskLibError
ParseLine(ParseState &st, char *line)
{
   if (IsIgnorable(line)) {
      return DISKLIBERR_SUCCESS;
   }
   uint32 access;
   int64 length;
   int type;
   const char *text;
   // The extent form is tried first because an extent's text may hold an '=' in its file name, and
   // the key splitter would cut the line there.
   if (ParseExtentLine(line, &access, &length, &type, &text)) {
      // The number parser lets a minus sign through, so negative lengths are stopped here, before
      // the cast to SectorType.
      if (length < 0) {
         return Fail(st, DISKLIBERR_INVALIDDISK, "Invalid extent length.");
      }
      std::string t;
      if (text != NULL) {
         t = text;
         // The text runs to the end of the line. A line feed left in it would later make
         // DescriptorCompose refuse to write the descriptor.
         size_t lf = t.find('\n');
         if (lf != std::string::npos) {
            t.resize(lf);
         }
      }
      DescriptorAddExtent(st.desc, (uint32)type, access, (SectorType)length,
                          text != NULL ? t.c_str() : NULL);
      return DISKLIBERR_SUCCESS;
   }
   char *key, *value;
   if (!DescriptorSplitKeyValue(line, &key, &value)) {
      return Fail(st, DISKLIBERR_INVALIDDISK, "Wrong line format.");
   }
   return ApplyKey(st, key, value);
}

void
LogParseFailure(const Descriptor *desc, const std::string &reason)
{
   Log("DISKLIB-DSCPTR: Failed to parse %sdescriptor file in normal mode: %s\n",
       desc->embeddedOffset != 0 && desc->embeddedSize != 0 ? "embedded " : "",
       reason.empty() ? "Possible invalid line in descriptor" : reason.c_str());
}

char *
BaseName(const char *path)
{
   char *base = NULL;
   File_GetPathName(path, NULL, &base);
   return base;
}

} // namespace

// The structure starts zeroed, so a string field that is not set here is NULL, meaning absent. The
// encoding stays unknown until DescriptorReadHandleEncoding settles it. A caller with embedded
// text has to set the embedded offset before parsing, since the default create type depends on it.
// DescriptorFree releases the result.
Descriptor *
DescriptorNew(const char *path)
{
   Descriptor *d = (Descriptor *)Util_SafeCalloc(1, sizeof *d);
   d->fileName = Util_SafeStrdup(path);
   d->displayPath = DiskLibLogName(path);
   d->encoding = STRING_ENCODING_UNKNOWN;
   d->ddb = DDB_Alloc();
   FileIO_ResetDescriptor(&d->lock);
   return d;
}

void
DescriptorAddExtent(Descriptor *desc, uint32 type, uint32 access, SectorType length,
                    const char *text)
{
   // The array grows by one on each call and may move, so a pointer to an earlier entry must not
   // be kept across this call. The order of the calls is the order of the extents on the disk.
   desc->extents = (DescriptorExtentEntry *)Util_SafeRealloc(
      desc->extents, (desc->numExtents + 1) * sizeof *desc->extents);
   DescriptorExtentEntry *e = &desc->extents[desc->numExtents++];
   e->type = type;
   e->access = access;
   e->length = length;
   e->text = text != NULL ? Util_SafeStrdup(text) : NULL;
}

// The list entry lives inside the extent's own link area, so it is neither allocated nor freed by
// itself and is gone with its extent. Without a tail pointer the entry is only filled in and joins
// no list.
DiskLinkExtentEntry *
DescriptorLinkEntry(DiskExtent *extent, uint32 access, SectorType length,
                    DiskLinkExtentEntry **head, DiskLinkExtentEntry **tail)
{
   DiskLinkExtentEntry *le = (DiskLinkExtentEntry *)extent->linkArea;
   le->access = access;
   le->length = length;
   le->next = NULL;
   if (tail != NULL) {
      if (*tail == NULL) {
         *head = le;
      } else {
         (*tail)->next = le;
      }
      *tail = le;
   }
   return le;
}

void
DescriptorCloseEntries(DiskLinkExtentEntry *head)
{
   while (head != NULL) {
      // The successor is fetched first because the entry lies within the extent about to be closed
      // and cannot be relied on afterwards.
      DiskLinkExtentEntry *next = head->next;
      head->extent->ops->close(head->extent);
      head = next;
   }
}

// Splits the line in place: terminators are written into it and both results point into it. They
// last only as long as the line, so ApplyKey copies whatever it keeps.
Bool
DescriptorSplitKeyValue(char *line, char **key, char **value)
{
   // The first '=' divides the line and later ones belong to the value: a=b=c gives the key "a"
   // and the value "b=c".
   char *eq = strchr(line, '=');
   if (eq == NULL) {
      return FALSE;
   }
   *eq = '\0';
   char *k = line;
   while (IsBlank(*k)) {
      k++;
   }
   char *kEnd = eq;
   // The bound keeps the walk inside the line when nothing but blanks stands before the '='; the
   // key is then empty.
   while (kEnd > k && IsBlank(kEnd[-1])) {
      kEnd--;
   }
   *kEnd = '\0';

   char *v = eq + 1;
   while (IsBlank(*v)) {
      v++;
   }
   char *vEnd = v + strlen(v);
   while (vEnd > v && (IsBlank(vEnd[-1]) || vEnd[-1] == '\r' || vEnd[-1] == '\n')) {
      vEnd--;
   }
   *vEnd = '\0';
   if (*v == '"' || *v == '\'') {
      // The search starts behind the opening quote, so a lone quote is an error. It takes the last
      // matching quote, so inner ones survive: "a"b" gives a"b, and whatever follows the last
      // quote is dropped. Blanks before the closing quote are removed, those after the opening one
      // stay.
      char *close = strrchr(v + 1, *v);
      if (close == NULL) {
         return FALSE;
      }
      *close = '\0';
      v++;
      char *inEnd = close;
      while (inEnd > v && IsBlank(inEnd[-1])) {
         inEnd--;
      }
      *inEnd = '\0';
   }
   *key = k;
   *value = v;
   return TRUE;
}

// A line source returns 2 with a heap line that the caller frees, 1 at the end of the text and 0
// when reading failed. DescriptorParseText goes on only while it gets 2.
int
DescriptorReadFileLine(void *state, char **line)
{
   DescriptorFileLineState *s = (DescriptorFileLineState *)state;
   size_t len = 0;
   int r = Util_ReadLine(s->stream, line, DESCRIPTOR_MAX_LINE, &len);
   if (r != UTIL_READLINE_LINE) {
      /* A line over the limit ends the text like the end of the file. */
      return r == UTIL_READLINE_EOF || errno == 7 || errno == E2BIG ? 1 : 0;
   }
   const Descriptor *d = s->desc;
   if (d != NULL && d->embeddedSize != 0) {
      // The file goes on behind an embedded text, so the position after each line is checked. With
      // offset 512 and size 1024, a line ending at 1536 still counts; one ending at 1537 has left
      // the region and is dropped as the end of the text.
      long pos = ftell(s->stream);
      if (pos < 0 || (uint64)pos > d->embeddedOffset + d->embeddedSize) {
         free(*line);
         *line = NULL;
         return 1;
      }
   }
   return 2;
}

// Takes lines from memory that needs no terminator: the end pointer bounds every step, and a last
// line without a line ending is still returned. The returned line does not contain its ending.
int
DescriptorReadBufferLine(void *state, char **line)
{
   DescriptorBufferLineState *s = (DescriptorBufferLineState *)state;
   if (s->cursor >= s->end) {
      return 1;
   }
   const char *p = s->cursor;
   while (p < s->end && *p != '\n' && *p != '\r') {
      p++;
   }
   *line = Util_SafeStrndup(s->cursor, (size_t)(p - s->cursor));
   // CR, LF and CR LF each end one line. Taking the pair in one step keeps "a\r\nb" from yielding
   // an empty line between a and b.
   if (p < s->end && *p == '\r') {
      p++;
      if (p < s->end && *p == '\n') {
         p++;
      }
   } else if (p < s->end) {
      p++;
   }
   s->cursor = p;
   return 2;
}

// Reads the text without opening anything. The first bad line ends the parse, and the descriptor
// keeps what was stored up to then, so after a failure it is only fit to be freed.
DiskLibError
DescriptorParseText(DescriptorLineSource source, void *state, Descriptor *desc)
{
   ParseState st;
   st.desc = desc;
   for (;;) {
      char *line = NULL;
      int r = source(state, &line);
      if (r != 2) {
         break;
      }
      DiskLibError err = ParseLine(st, line);
      free(line);
      if (DiskLib_IsFailure(err)) {
         LogParseFailure(desc, st.reason);
         return err;
      }
   }
   // Conversion waits for the end of the text, because the encoding line or database entry may
   // come after the strings it applies to.
   DiskLibError err = DescriptorReadHandleEncoding(desc);
   if (DiskLib_IsFailure(err)) {
      return err;
   }
   if (desc->numExtents == 0) {
      LogParseFailure(desc, "Descriptor file contains no extents.");
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVALIDDISK);
   }
   // Without a create type the place of the text decides: embedded means monolithic sparse, a file
   // of its own means a set of sparse extents. The dirty flag gets the choice written by the next
   // DescriptorWrite.
   if (desc->createType == CREATETYPE_NONE) {
      desc->createType = desc->embeddedOffset != 0 ? CREATETYPE_MONOLITHIC_SPARSE
                                                   : CREATETYPE_TWOGBMAX_SPARSE;
      desc->dirty = TRUE;
   }
   // With these types the descriptor and the data share one file. The first extent therefore takes
   // the file's present name, and the disk still opens after a rename. The test above made sure
   // that there is a first extent. This change alone does not mark the descriptor dirty.
   if (desc->createType == CREATETYPE_MONOLITHIC_SPARSE ||
       desc->createType == CREATETYPE_STREAM_OPTIMIZED) {
      char *base = BaseName(desc->fileName);
      free(desc->extents[0].text);
      desc->extents[0].text = Str_SafeAsprintf(NULL, "\"%s\"", base);
      free(base);
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError
DescriptorParse(DescriptorLineSource source, void *state, Descriptor *desc, uint32 flags,
                KeySafeUserRing *ring, DiskLibEncryptionList **list,
                DiskLinkExtentEntry **firstEntry, DiskLibSectorCipher **cipher)
{
   DiskLibError err = DescriptorParseText(source, state, desc);
   if (DiskLib_IsFailure(err)) {
      return err;
   }
   DiskLibSectorCipher *key = NULL;
   // Only a descriptor that carries keys takes this path; for others the cipher stays NULL and the
   // extents are opened without one.
   if (desc->encryptionKeysText != NULL || desc->keySafe != NULL) {
      err = DescriptorImportDataKeys(desc, ring, list);
      if (DiskLib_IsFailure(err)) {
         return err;
      }
      key = DiskLibFindEncryptionKey(list != NULL ? *list : NULL, desc->keyID);
      // An open without I/O may go on without the key, because no data will be read; the extents
      // then get a NULL cipher.
      if (key == NULL && !(flags & DISKLIB_OPEN_NOIO)) {
         LogParseFailure(desc, " Encryption key not available.");
         return DISKLIB_MAKE_ERROR(DISKLIBERR_NEEDKEY);
      }
   }
   err = DescriptorOpenExtents(desc, flags, key, firstEntry);
   if (DiskLib_IsFailure(err)) {
      DiskLibSectorCipher_Release(key);
      return err;
   }
   // The key reference either passes to the caller or is released here. On the failure paths the
   // caller's pointer is not written, so there is nothing for the caller to release.
   if (cipher != NULL) {
      *cipher = key;
   } else {
      DiskLibSectorCipher_Release(key);
   }
   return err;
}

DiskLibError
DescriptorParseBuffer(const void *bytes, size_t length, Descriptor *desc, uint32 flags,
                      KeySafeUserRing *ring, DiskLibEncryptionList **list,
                      DiskLinkExtentEntry **firstEntry, DiskLibSectorCipher **cipher)
{
   DescriptorBufferLineState s = {(const char *)bytes, (const char *)bytes + length};
   return DescriptorParse(DescriptorReadBufferLine, &s, desc, flags, ring, list, firstEntry,
                          cipher);
}

/* ---- encodings ---- */

DiskLibError
DescriptorReadHandleEncoding(Descriptor *desc)
{
   // The system's encoding is asked for once and then remembered for the process. The start value
   // is one below the unknown marker, so even an answer of "unknown" is told apart from "not asked
   // yet".
   static int32 currentEncoding = STRING_ENCODING_UNKNOWN - 1;

   // The encoding line comes first, then the database entry, then the system's current encoding.
   if (!desc->encodingGiven) {
      char *tag = DDB_Get(desc->ddb, "encoding");
      if (tag != NULL) {
         int32 enc = UnicodeIANALookup(tag);
         free(tag);
         if (enc == STRING_ENCODING_UNKNOWN || !Unicode_IsEncodingValid(enc)) {
            Log("DISKLIB-DSCPTR: %s : Invalid encoding tag in DDB.\n",
                "DescriptorReadHandleEncoding");
            return DISKLIB_MAKE_ERROR(DISKLIBERR_ENCODING);
         }
         desc->encoding = enc;
      } else {
         if (currentEncoding == STRING_ENCODING_UNKNOWN - 1) {
            currentEncoding = Unicode_GetCurrentEncoding();
         }
         if (!Unicode_IsEncodingValid(currentEncoding)) {
            Log("DISKLIB-DSCPTR: %s : Current system encoding not supported.\n",
                "DescriptorReadHandleEncoding");
            return DISKLIB_MAKE_ERROR(DISKLIBERR_ENCODING);
         }
         desc->encoding = currentEncoding;
      }
   }

   // Each item holds the address of the descriptor's pointer, so a converted string can replace
   // the original in place. The addresses reach into the extent array, so no extent may be added
   // while the list is in use.
   struct Item {
      char **str;
      const char *what;
   };
   std::vector<Item> items = {{&desc->parentFileNameHint, "parentFileNameHint"},
                              {&desc->genFilePath, "genfile path"},
                              {&desc->changeTrackPath, "change track path"}};
   for (uint32 i = 0; i < desc->numExtents; i++) {
      items.push_back({&desc->extents[i].text, "extentLine"});
   }
   for (const Item &it : items) {
      if (*it.str == NULL) {
         continue;
      }
      // The bytes the line held: a text of 16- or 32-bit units would be measured to its
      // wide terminator, which a line read as 8-bit text need not have.
      ssize_t len = (ssize_t)strlen(*it.str);
      if (!Unicode_IsBufferValid(*it.str, len, desc->encoding)) {
         Log("DISKLIB-DSCPTR: Failed to read descriptor: Invalid %s '%s' for encoding %s.\n",
             it.what, *it.str, Unicode_EncodingEnumToName(desc->encoding));
         return DISKLIB_MAKE_ERROR(DISKLIBERR_ENCODING);
      }
      // UTF-8 text only needs the check above. Other text is replaced by its UTF-8 form, while
      // desc->encoding keeps naming the encoding on disk. If a later item fails, the earlier ones
      // are already converted, so the descriptor must not be converted a second time.
      if (desc->encoding != STRING_ENCODING_UTF8) {
         char *u = Unicode_AllocWithLength(*it.str, len, desc->encoding);
         free(*it.str);
         *it.str = u;
      }
   }
   // The encoding that was used is recorded in the database, so that text composed later carries
   // it even when it came from the system's setting.
   if (!desc->encodingGiven) {
      DDB_Set(desc->ddb, "encoding", "%s", Unicode_EncodingEnumToName(desc->encoding));
   }
   return DISKLIBERR_SUCCESS;
}

// Converts one UTF-8 string to the target encoding and replaces the caller's pointer. A string the
// encoding cannot express stays in UTF-8 and sets the upgrade flag, which tells the caller to
// start over in UTF-8. The flag is never cleared here, so the caller has to initialise it.
DiskLibError
DescriptorEncodeString(char **str, int32 encoding, Bool *upgrade)
{
   if (encoding == STRING_ENCODING_UTF8) {
      if (!Unicode_IsBufferValid(*str, -1, STRING_ENCODING_UTF8)) {
         Log("DISKLIB-DSCPTR: '%s' is not in internally used utf-8 encoding.\n", *str);
         return DISKLIB_MAKE_ERROR(DISKLIBERR_ENCODING);
      }
      return DISKLIBERR_SUCCESS;
   }
   if (Unicode_CanGetBytesWithEncoding(*str, encoding)) {
      char *bytes = Unicode_Encode(*str, encoding);
      free(*str);
      *str = bytes;
      return DISKLIBERR_SUCCESS;
   }
   if (!Unicode_IsBufferValid(*str, -1, STRING_ENCODING_UTF8)) {
      Log("DISKLIB-DSCPTR: '%s' is not in internally used utf-8 encoding after upgrade.\n",
          *str);
      return DISKLIB_MAKE_ERROR(DISKLIBERR_ENCODING);
   }
   Log("DISKLIB-DSCPTR: Upgrading encoding to utf-8 for string '%s'.\n", *str);
   *upgrade = TRUE;
   return DISKLIBERR_SUCCESS;
}

/* ---- extents ---- */

namespace {

/* The file name an extent text names, the way the flat and sparse types read it. */
std::string
ExtentTextFileName(const char *text)
{
   if (text == NULL) {
      return std::string();
   }
   // With quotes, the name is everything between the first and the last one, blanks included. A
   // single quote finds itself twice and the text is then read as an unquoted word.
   const char *q1 = strchr(text, '"');
   const char *q2 = strrchr(text, '"');
   if (q1 != NULL && q2 != NULL && q2 > q1) {
      return std::string(q1 + 1, (size_t)(q2 - q1 - 1));
   }
   const char *p = text;
   while (IsBlank(*p)) {
      p++;
   }
   const char *w = p;
   while (*p != '\0' && !IsBlank(*p)) {
      p++;
   }
   size_t outLen = 0;
   // Escapes are undone before the name is judged; otherwise NameLeavesDirectory would not see an
   // escaped slash or dot. If undoing fails, the word is used as it stands.
   char *u = (char *)Escape_Undo('|', w, (size_t)(p - w), &outLen);
   std::string name = u != NULL ? std::string(u, outLen) : std::string(w, (size_t)(p - w));
   free(u);
   return name;
}

// Judges the text of the name alone, without looking at the file system. An absolute path or any
// ".." component counts as leaving, even in "a/../b", which would come back; "..a" is an ordinary
// name. An empty name does not count.
bool
NameLeavesDirectory(const std::string &name)
{
   if (name.empty()) {
      return false;
   }
   if (name[0] == '/') {
      return true;
   }
   size_t start = 0;
   while (start <= name.size()) {
      size_t slash = name.find('/', start);
      std::string comp = name.substr(start, slash == std::string::npos ? std::string::npos
                                                                        : slash - start);
      if (comp == "..") {
         return true;
      }
      if (slash == std::string::npos) {
         break;
      }
      start = slash + 1;
   }
   return false;
}

bool
TypeNamesDevices(DiskLibCreateType t)
{
   return t == CREATETYPE_FULL_DEVICE || t == CREATETYPE_PARTITIONED_DEVICE ||
          t == CREATETYPE_LEGACY_SAFE_RAW;
}

// Both conditions are needed: an http URL as the name, and the descriptor's bytes already in
// memory. A remote descriptor is not locked, and its flat and sparse extents are opened by URL.
bool
IsRemote(const Descriptor *desc)
{
   return strncmp(desc->fileName, "http://", 7) == 0 && desc->bytes != NULL;
}

// Builds the text for an extent that lies beside a remote descriptor. Only the quoted name is
// kept; what followed it is dropped, and a flat extent gets " 0" instead.
DiskLibError
ComposeRemoteExtentText(const Descriptor *desc, const DescriptorExtentEntry *entry,
                        std::string *out)
{
   const char *text = entry->text != NULL ? entry->text : "";
   const char *q1 = strchr(text, '"');
   if (q1 == NULL) {
      Log("DISKLIB-DSCPTR: DescriptorComposeRemoteSparseDiskExtentLine:Failed to parse "
          "first quote in extent line.");
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVALIDDISK);
   }
   const char *q2 = strrchr(text, '"');
   // With only one quote in the text, both searches find the same character, so there is no name
   // to take.
   if (q2 == q1) {
      Log("DISKLIB-DSCPTR: DescriptorComposeRemoteSparseDiskExtentLine:Failed to parse "
          "last quote in extent line.");
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVALIDDISK);
   }
   std::string name(q1 + 1, (size_t)(q2 - q1 - 1));
   std::string url;
   if (name.compare(0, 7, "http://") == 0) {
      url = name;
   } else {
      char *base = NULL;
      // A full local path means nothing under the descriptor's URL, so only its last component is
      // used and looked for next to the descriptor.
      if (File_IsFullPath(name.c_str())) {
         File_GetPathName(name.c_str(), NULL, &base);
      }
      char *composed = DescriptorComposeRemotePath(desc->fileName,
                                                   base != NULL ? base : name.c_str());
      url = composed;
      free(composed);
      free(base);
   }
   *out = "\"" + url + "\"" + (entry->type == EXTENT_FLAT ? " 0" : "");
   return DISKLIBERR_SUCCESS;
}

} // namespace

DiskLibError
DescriptorLock(Descriptor *desc, uint32 flags)
{
   FileIO_SetFileName(&desc->lock, desc->fileName);
   // Read access is always added, whatever the open flags ask for.
   uint32 access = DiskLibFileAccessFlags(flags) | FILEIO_OPEN_ACCESS_READ;
   FileIOResult r = FileIO_Lock(&desc->lock, access);
   if (r != FILEIO_SUCCESS) {
      // A file name that is set is what tells DescriptorFree that a lock is held, so it must go
      // when locking fails; otherwise a lock that was never taken would be released.
      FileIO_FreeFileName(&desc->lock);
      Log("DISKLIB-DSCPTR: Couldn't lock descriptor file %s: %s (%d).\n", desc->fileName,
          FileIO_ErrorEnglish(r), (int)r);
      return DiskLibErrorFromFileIO(r);
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError
DescriptorOpenExtents(Descriptor *desc, uint32 flags, DiskLibSectorCipher *cipher,
                      DiskLinkExtentEntry **firstEntry)
{
   bool remote = IsRemote(desc);
   DiskLibError err;

   if (!remote) {
      err = DescriptorLock(desc, flags);
      if (DiskLib_IsFailure(err)) {
         return err;
      }
   }
   char *dir = NULL;
   File_GetPathName(desc->fileName, &dir, NULL);
   // A bare file name has no directory part and becomes ".", while a file directly under the root
   // becomes "/". Extent names are resolved against this directory.
   if (dir[0] == '\0') {
      free(dir);
      dir = Util_SafeStrdup(desc->fileName[0] == '/' ? "/" : ".");
   }

   DiskLinkExtentEntry *head = NULL, *tail = NULL;
   SectorType first = 0;
   err = DISKLIBERR_SUCCESS;
   for (uint32 i = 0; i < desc->numExtents; i++) {
      const DescriptorExtentEntry *entry = &desc->extents[i];
      const DiskExtentInterface *ops;
      // A copy, because the suffixes and URLs added below are meant for the opener only;
      // entry->text has to stay as it will be written back.
      std::string text = entry->text != NULL ? entry->text : "";

      // Such an extent can be parsed and written back but not opened, so it is turned away before
      // its type is used to pick an interface.
      if (entry->type == EXTENT_FOREIGN_IMAGE || entry->type > EXTENT_TYPE_MAX) {
         Log("DISKLIB-DSCPTR: Extent [%u] is of a kind this library cannot open.\n", i);
         err = DISKLIB_MAKE_ERROR(DISKLIBERR_NOTSUPPORTED);
         break;
      }
      // Extents that are files must stay in or below the descriptor's directory. Remote disks,
      // device types, whose extents name devices, and the option that allows outside files are
      // exempt. The test runs before the open, so a refused file is never touched.
      if (!remote && !diskLibMiscOptions.allowOutsideExtents &&
          !TypeNamesDevices(desc->createType) &&
          (entry->type == EXTENT_FLAT || entry->type == EXTENT_SPARSE ||
           entry->type == EXTENT_GRELT || entry->type == EXTENT_GRELT_SPARSE ||
           entry->type == EXTENT_VPCSPARSE || entry->type == EXTENT_VPCFLAT ||
           entry->type == EXTENT_PARALLELS_SPARSE) &&
          NameLeavesDirectory(ExtentTextFileName(entry->text))) {
         Log("DISKLIB-DSCPTR: Extent [%u] of \"%s\" names a file outside the descriptor's "
             "directory: %s\n", i, desc->displayPath, entry->text);
         err = DISKLIB_MAKE_ERROR(DISKLIBERR_PERMISSIONS);
         break;
      }
      // The suffix is the only thing that sets this type apart for the sparse opener, which also
      // serves ordinary sparse extents.
      if (entry->type == EXTENT_GRELT_SPARSE) {
         text += "greltSparse";
         ops = &sparseExtentInterface;
      } else if (entry->type == EXTENT_GRELT) {
         text += " 0";
         ops = &flatExtentInterface;
      } else if (remote && (entry->type == EXTENT_SPARSE || entry->type == EXTENT_FLAT)) {
         err = ComposeRemoteExtentText(desc, entry, &text);
         if (DiskLib_IsFailure(err)) {
            break;
         }
         ops = DiskExtent_InterfaceForType(entry->type);
      } else {
         ops = DiskExtent_InterfaceForType(entry->type);
      }
      // An interface may exist without an open function, so this is tested before the call.
      if (ops->open == NULL) {
         Log("DISKLIB-DSCPTR: Extents of type %s are not supported.\n", ops->typeName);
         err = DISKLIB_MAKE_ERROR(DISKLIBERR_NOTSUPPORTED);
         break;
      }
      DiskExtent *extent = NULL;
      // Locking is done once, on the descriptor file, so the lock flag is taken out before the
      // extents are opened.
      err = ops->open(flags & ~(uint32)DISKLIB_OPEN_LOCK, entry->access, text.c_str(), dir,
                      DISKLINK_EXTENT_AREA_SIZE, first, entry->length, cipher, &extent);
      if (DiskLib_IsFailure(err)) {
         break;
      }
      DescriptorLinkEntry(extent, entry->access, entry->length, &head, &tail);
      if (!(flags & DISKLIB_OPEN_NOIO)) {
         Log("DISKLIB-DSCPTR: Opened [%d]: %s (%#x)\n", (int)i,
             entry->text != NULL ? entry->text : "", flags);
      }
      // Each extent starts where the one before it ended: lengths of 100, 50 and 25 sectors give
      // the starts 0, 100 and 150.
      first += entry->length;
   }
   free(dir);
   // The extents opened so far are closed and the caller's list pointer is left alone. The lock
   // stays with the descriptor and goes when that is freed.
   if (DiskLib_IsFailure(err)) {
      DescriptorCloseEntries(head);
      return err;
   }
   *firstEntry = head;
   return DISKLIBERR_SUCCESS;
}

/* ---- writing ---- */

DiskLibError
DescriptorCompose(Descriptor *desc, GrowBuf *out)
{
   // Each item pairs a UTF-8 source with its encoded copy. The descriptor's own strings are not
   // changed, so composing can be repeated. All items are encoded before anything is printed, so a
   // failure leaves the output buffer as it was.
   struct Item {
      const char *src;
      const char *what;
      std::string value;
   };
   // The order is fixed, because the printing below goes by index: 0 is the parent hint, 1 the
   // generation file, 2 the change track file, and extent i is item 3 + i.
   std::vector<Item> items = {{desc->parentFileNameHint, "parentFileNameHint", ""},
                              {desc->genFilePath, "genfile path", ""},
                              {desc->changeTrackPath, "change track path", ""}};
   for (uint32 i = 0; i < desc->numExtents; i++) {
      items.push_back({desc->extents[i].text, "extentLine", ""});
   }

   Bool upgrade = FALSE;
   // The first pass uses the descriptor's encoding. If even one string does not fit it, the second
   // pass encodes every item again as UTF-8, so that the text never mixes two encodings.
   for (int pass = 0; pass < 2; pass++) {
      int32 enc = pass == 0 ? desc->encoding : STRING_ENCODING_UTF8;
      for (Item &it : items) {
         if (it.src == NULL) {
            continue;
         }
         if (strpbrk(it.src, "\r\n") != NULL) {
            /* One value per line: a line break would make the rest of it a line of its own. */
            Log("DISKLIB-DSCPTR: Failed to write descriptor: %s '%s' holds a line break.\n",
                it.what, it.src);
            return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
         }
         char *copy = Util_SafeStrdup(it.src);
         DiskLibError err = DescriptorEncodeString(&copy, enc, &upgrade);
         if (DiskLib_IsFailure(err)) {
            Log("DISKLIB-DSCPTR: Failed to write descriptor: Invalid %s '%s' for encoding %s.\n",
                it.what, it.src, Unicode_EncodingEnumToName(enc));
            free(copy);
            return err;
         }
         it.value = copy;
         free(copy);
      }
      if (!upgrade || pass == 1) {
         break;
      }
      Log("DISKLIB-DSCPTR: Upgraded disk encoding to utf-8.\n");
      // The upgrade is stored in the descriptor, so the tag printed below matches the strings and
      // later writes start with UTF-8.
      desc->encoding = STRING_ENCODING_UTF8;
   }

   char *typeName = DiskLib_CreateTypeToString(desc->createType);
   std::string encLine, keyLine, keysLine, hintLine = "\n";
   // The tag goes back to where it was read from: a header line if the text had one, otherwise the
   // database entry set further down.
   if (desc->encodingGiven) {
      encLine = std::string("encoding=\"") + Unicode_EncodingEnumToName(desc->encoding) + "\"\n";
   }
   if (desc->keyID != 0) {
      char buf[32];
      Str_Sprintf(buf, sizeof buf, "keyID=%08x\n", desc->keyID);
      keyLine = buf;
   }
   if (desc->encryptionKeysText != NULL) {
      keysLine = std::string("encryptionKeys=\"") + desc->encryptionKeysText + "\"\n";
   }
   if (desc->parentFileNameHint != NULL) {
      hintLine = "parentFileNameHint=\"" + items[0].value + "\"\n";
   }
   StrUtil_SafeGrowBufPrintf(out,
                             "# Disk DescriptorFile\nversion=%d\n%sCID=%08x\nparentCID=%08x\n"
                             "createType=\"%s\"\n%s%s%s# Extent description\n",
                             desc->version, encLine.c_str(), desc->cid, desc->parentCID,
                             typeName != NULL ? typeName : "", keyLine.c_str(),
                             keysLine.c_str(), hintLine.c_str());
   free(typeName);
   for (uint32 i = 0; i < desc->numExtents; i++) {
      const DescriptorExtentEntry *e = &desc->extents[i];
      const char *acc = DiskExtent_AccessKeyword(e->access);
      const char *kw = DiskExtent_TypeKeyword(e->type);
      if (kw == NULL) {
         // A kind without a keyword of its own carries its keyword in the text.
         StrUtil_SafeGrowBufPrintf(out, "%s %llu %s\n", acc != NULL ? acc : "NOACCESS",
                                   (unsigned long long)e->length, items[3 + i].value.c_str());
         continue;
      }
      StrUtil_SafeGrowBufPrintf(out, "%s %llu %s %s\n", acc != NULL ? acc : "NOACCESS",
                                (unsigned long long)e->length, kw, items[3 + i].value.c_str());
   }
   if (desc->genFilePath != NULL) {
      StrUtil_SafeGrowBufPrintf(out, "\n# Generation File\ngenFilePath=\"%s\"\n",
                                items[1].value.c_str());
   }
   if (desc->changeTrackPath != NULL) {
      StrUtil_SafeGrowBufPrintf(out, "\n# Change Tracking File\nchangeTrackPath=\"%s\"\n",
                                items[2].value.c_str());
   }
   // This has to follow the encoding passes, which may have changed the encoding, and come before
   // the entries are printed, so that the entry on disk names the encoding really used.
   if (!desc->encodingGiven) {
      DDB_Set(desc->ddb, "encoding", "%s", Unicode_EncodingEnumToName(desc->encoding));
   }
   StrUtil_SafeGrowBufPrintf(out, "%s", "\n# The Disk Data Base \n#DDB\n\n");
   // Entries are printed from the head, and reading adds each one at the head again, so a written
   // and reread database lists its names in reverse order.
   for (const DDBEntry *e = desc->ddb->head; e != NULL; e = e->next) {
      StrUtil_SafeGrowBufPrintf(out, "ddb.%s = \"%s\"\n", e->name,
                                e->value != NULL ? e->value : "");
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError
DescriptorWriteText(const char *path, uint64 embeddedOffset, uint64 embeddedSize,
                    const char *text, size_t length)
{
   bool embedded = embeddedOffset != 0 || embeddedSize != 0;
   if (embedded && length > embeddedSize) {
      Log("DISKLIB-DSCPTR: The new descriptor file is longer than the embedded descriptor "
          "size.\n");
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   // The reader treats a line over this limit as the end of the text, so everything from that line
   // on would be lost at the next open. The test comes before the file is opened, so a refusal
   // leaves the old text intact.
   if (StrUtil_LongestLineLength(text, length) > DESCRIPTOR_MAX_LINE) {
      Log("DISKLIB-DSCPTR: The new descriptor has a line longer than %d bytes.\n",
          DESCRIPTOR_MAX_LINE);
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   FileIODescriptor fd;
   FileIO_ResetDescriptor(&fd);
   FileIOResult r = FileIO_Open(&fd, path, FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                                FILEIO_OPEN);
   if (r != FILEIO_SUCCESS) {
      Log("DISKLIB-DSCPTR: %s: Couldn't open descriptor file for writing.\n", path);
      return DiskLibErrorFromFileIO(r);
   }
   DiskLibError err = DISKLIBERR_SUCCESS;
   if (embedded) {
      // The whole region is written, with zeros behind the text, so that nothing of a longer old
      // descriptor remains. A text of 700 bytes in a region of 1024 is followed by 324 zeros. The
      // length test above makes sure the copy fits.
      char *buf = (char *)Util_SafeCalloc(1, (size_t)embeddedSize);
      memcpy(buf, text, length);
      if (FileIO_Seek(&fd, (int64)embeddedOffset, FILEIO_SEEK_BEGIN) != (int64)embeddedOffset) {
         err = DiskLibErrorFromErrno(errno);
         Log("DISKLIB-DSCPTR: Couldn't seek to pad descriptor file.\n");
      } else {
         r = FileIO_Write(&fd, buf, (size_t)embeddedSize, NULL);
         if (r != FILEIO_SUCCESS) {
            err = DiskLibErrorFromFileIO(r);
            Log("DISKLIB-DSCPTR: Couldn't write to embedded descriptor file.\n");
         }
      }
      free(buf);
   } else {
      if (FileIO_Seek(&fd, 0, FILEIO_SEEK_BEGIN) != 0) {
         err = DiskLibErrorFromErrno(errno);
      } else {
         // The new text goes over the old one from the start, and only then is the file cut to the
         // new length, which removes the tail of a longer old text. A failed write skips the cut.
         r = FileIO_Write(&fd, text, length, NULL);
         if (r != FILEIO_SUCCESS) {
            Log("DISKLIB-DSCPTR: Couldn't write standalone descriptor file: %d\n", (int)r);
            err = DiskLibErrorFromFileIO(r);
         } else if (!FileIO_Truncate(&fd, length)) {
            err = DiskLibErrorFromErrno(errno);
         }
      }
   }
   FileIO_Close(&fd);
   return err;
}

DiskLibError
DescriptorWrite(Descriptor *desc, DiskLinkExtentEntry *firstEntry)
{
   // Whoever changes a descriptor field has to set the dirty flag, or the change never reaches the
   // disk.
   if (!desc->dirty) {
      return DISKLIBERR_SUCCESS;
   }
   DiskLibError err;
   switch (desc->kind) {
   case DESCRIPTOR_TEXT: {
      GrowBuf buf;
      GrowBuf_Init(&buf);
      err = DescriptorCompose(desc, &buf);
      if (DiskLib_IsSuccess(err)) {
         err = DescriptorWriteText(desc->fileName, desc->embeddedOffset, desc->embeddedSize,
                                   (const char *)GrowBuf_Get(&buf), GrowBuf_GetSize(&buf));
      }
      GrowBuf_Destroy(&buf);
      break;
   }
   case DESCRIPTOR_LEGACY:
   case DESCRIPTOR_BIGCOW:
   case DESCRIPTOR_GRELT_LEGACY:
   case DESCRIPTOR_GRELT_LEGACY_SPARSE:
   case DESCRIPTOR_GRELT_LEGACY_RDM:
      // The plain legacy kind is written from the descriptor alone; the other kinds listed here
      // also need the opened extents.
      err = desc->kind == DESCRIPTOR_LEGACY ? DescriptorWriteLegacy(desc)
                                            : DescriptorWriteParams(desc, firstEntry);
      break;
   case DESCRIPTOR_NOT_A_DISK:
      err = DISKLIB_MAKE_ERROR(DISKLIBERR_INVALIDDISK);
      break;
   case DESCRIPTOR_ENCRYPTED:
      err = DescriptorAssembleEncrypted(desc, firstEntry);
      break;
   default:
      err = DISKLIBERR_SUCCESS;
      break;
   }
   // The flag is cleared only after a successful write, so a failed one is tried again at the next
   // call.
   if (DiskLib_IsSuccess(err)) {
      desc->dirty = FALSE;
   }
   return err;
}

// Makes an independent copy: strings, database entries and extents are duplicated. The copy does
// not take over the lock, the raw bytes, the key safes or the encryption key text. The caller
// frees it with DescriptorFree.
DiskLibError
DescriptorClone(const Descriptor *desc, Descriptor **out)
{
   Descriptor *c = DescriptorNew(desc->fileName);
   c->encoding = desc->encoding;
   c->encodingGiven = desc->encodingGiven;
   c->embeddedOffset = desc->embeddedOffset;
   c->embeddedSize = desc->embeddedSize;
   c->kind = desc->kind;
   c->dirty = desc->dirty;
   c->version = desc->version;
   c->cid = desc->cid;
   c->parentCID = desc->parentCID;
   c->keyID = desc->keyID;
   c->createType = desc->createType;
   c->parentFileNameHint = desc->parentFileNameHint != NULL
                              ? Util_SafeStrdup(desc->parentFileNameHint) : NULL;
   c->genFilePath = desc->genFilePath != NULL ? Util_SafeStrdup(desc->genFilePath) : NULL;
   c->changeTrackPath = desc->changeTrackPath != NULL ? Util_SafeStrdup(desc->changeTrackPath)
                                                      : NULL;
   char **keys = DDB_GetAllKeys(desc->ddb);
   for (char **k = keys; *k != NULL; k++) {
      char *v = DDB_Get(desc->ddb, *k);
      // A NULL value becomes an empty string in the copy. The value goes through "%s" because it
      // may hold percent signs.
      DDB_Set(c->ddb, *k, "%s", v != NULL ? v : "");
      free(v);
   }
   DDB_FreeKeys(keys);
   for (uint32 i = 0; i < desc->numExtents; i++) {
      const DescriptorExtentEntry *e = &desc->extents[i];
      DescriptorAddExtent(c, e->type, e->access, e->length, e->text);
   }
   *out = c;
   return DISKLIBERR_SUCCESS;
}

void
DescriptorFree(Descriptor *desc)
{
   if (desc == NULL) {
      return;
   }
   // A file name that is set means DescriptorLock succeeded. The lock is released while its name
   // still exists, and the name is freed after that.
   if (desc->lock.fileName != NULL) {
      FileIO_Unlock(&desc->lock);
      FileIO_FreeFileName(&desc->lock);
   }
   free(desc->parentFileNameHint);
   for (uint32 i = 0; i < desc->numExtents; i++) {
      free(desc->extents[i].text);
   }
   free(desc->extents);
   free(desc->fileName);
   free(desc->displayPath);
   free(desc->genFilePath);
   free(desc->changeTrackPath);
   if (desc->encryptionKeysText != NULL) {
      // The key text is overwritten before it is freed, so that it does not linger in the heap.
      Util_Zero(desc->encryptionKeysText, strlen(desc->encryptionKeysText));
      free(desc->encryptionKeysText);
   }
   KeySafe_Destroy(desc->keySafe);
   KeySafe_Destroy(desc->sealingKeySafe);
   DDB_Free(desc->ddb);
   free(desc->bytes);
   free(desc);
}

// Replaces the last component of the URL with the file name: a URL ending in "/d/x" and the name
// "y" give one ending in "/d/y". A URL without a slash is kept whole as the directory. The caller
// frees the result.
char *
DescriptorComposeRemotePath(const char *url, const char *fileName)
{
   const char *slash = strrchr(url, '/');
   std::string dir = slash != NULL ? std::string(url, (size_t)(slash - url)) : std::string(url);
   return Util_SafeStrdup((dir + "/" + fileName).c_str());
}
