/*
 * Whole-disk operations: copying sectors between two open disks, cloning an open disk
 * into a new one (the whole chain, or the top link as a new child of the same parent),
 * the create parameters of a clone, renaming a disk with all its files, and growing.
 */
#define ZV_SOURCE_FILE "lib/disklib/diskLibClone"

#include "diskLibCreate.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "chain.h"
#include "ctk.h"
#include "descriptor.h"
#include "diskGeo.h"
#include "diskLibBlockTrack.h"
#include "diskLibConvert.h"
#include "diskLibCreateInt.h"
#include "diskLibDB.h"
#include "diskLibInt.h"
#include "diskLibPending.h"
#include "file.h"
#include "fileIO.h"
#include "growBuf.h"
#include "linkCreate.h"
#include "log.h"
#include "posix.h"
#include "strutil.h"
#include "util.h"
#include "safeAlloc.h"
#include "vm_assert.h"

namespace {

/* A heap block aligned for unbuffered I/O, freed on scope exit. */
struct AlignedBuffer {
   void *p = nullptr;
   // The 4096-byte alignment also sets the smallest size: a request for 0 bytes still allocates
   // 4096, so p always points at real memory after the assertion.
   explicit AlignedBuffer(size_t bytes)
   {
      if (posix_memalign(&p, 4096, bytes != 0 ? bytes : 4096) != 0) {
         // posix_memalign leaves the pointer undefined when it fails, so it is cleared for the
         // assertion below to see the failure.
         p = nullptr;
      }
      ASSERT_MEM_ALLOC(p);
   }
   ~AlignedBuffer() { free(p); }
   // A copy would free the same block twice, so copying is ruled out.
   AlignedBuffer(const AlignedBuffer &) = delete;
   AlignedBuffer &operator=(const AlignedBuffer &) = delete;
};

// Owns the chain info that getInfo hands out and frees it on every return path. Code that replaces
// a string inside the info frees the old one and stores a new heap copy, so that the whole
// structure can still be released in one go.
struct ChainInfoHolder {
   DiskChainInfo *info = nullptr;
   ~ChainInfoHolder()
   {
      if (info != nullptr) {
         chainInterface.freeInfo(info);
      }
   }
};

// Takes over a malloc'ed C string: copies it, frees the original and returns the copy. NULL
// becomes an empty string, so a caller that must notice a missing name has to test for empty.
std::string
Owned(char *s)
{
   std::string r = s != nullptr ? s : "";
   free(s);
   return r;
}

/* ---- moving files ---- */

struct FileMove {
   std::string from, to;
};

/* The rename's fault point (diskLibRenameStepHook) before the given step. */
void Step(uint32 step);

/* The error of the move that just failed, as the host reported it. */
DiskLibError
MoveError(int e)
{
   // An errno of 0 would read as success, so it is turned into EIO: a failed move then always
   // yields an error.
   return DiskLibErrorFromErrno(e != 0 ? e : EIO);
}

/* Moves the files back, newest move first; what cannot go back is logged. */
void
UndoMoves(const std::vector<FileMove> &moves, size_t done)
{
   // Here done is the number of moves that completed, not an index. With done == 3 the moves 2, 1
   // and 0 are reversed in that order. One that fails is logged and the loop goes on, so as many
   // files as possible return to their old names.
   while (done > 0) {
      const FileMove &m = moves[--done];
      if (!File_Move(m.to.c_str(), m.from.c_str())) {
         Log("DISKLIB-LIB   : Could not move '%s' back to '%s'.\n", m.to.c_str(),
             m.from.c_str());
      }
   }
}

/*
 * Moves every file in order. A failed move puts the files already moved back under their
 * old names, so that the disk stays whole where it was, and reports the host's reason.
 */
DiskLibError
MoveAll(const std::vector<FileMove> &moves)
{
   for (size_t i = 0; i < moves.size(); i++) {
      // The step number equals the index of the move about to start.
      Step((uint32)i);
      // Cleared first so that MoveError does not report a value left over from an earlier call.
      errno = 0;
      if (!File_Move(moves[i].from.c_str(), moves[i].to.c_str())) {
         // Taken at once, before the log call and the cleanup below can change errno.
         DiskLibError err = MoveError(errno);
         Log("DISKLIB-LIB   : Failed to replace '%s' : %d.\n", moves[i].from.c_str(), (int)err);
         /*
          * A move between file systems copies: what a failed copy left under the new name
          * (which was free before) goes, as long as the original is still there.
          */
         if (File_Exists(moves[i].from.c_str())) {
            File_UnlinkIfExists(moves[i].to.c_str());
         }
         // Move i itself failed, so only the i moves before it are put back. If move 2 fails,
         // moves 1 and 0 are undone.
         UndoMoves(moves, i);
         return err;
      }
   }
   return DISKLIBERR_SUCCESS;
}

/* The text of an extent line after its keyword with its file name replaced. */
std::string
ReplaceExtentName(const char *text, const std::string &newBase)
{
   // Only the name is exchanged; the rest of the line is kept with its leading space. The text
   // "old-flat.vmdk" 0 (name in quotes) with the new base new-flat.vmdk becomes "new-flat.vmdk" 0.
   // A name without quotes ends at the first space, and the result is quoted in either case. With
   // no closing quote, or no space after an unquoted name, nothing follows the new name.
   std::string t = text != nullptr ? text : "";
   std::string rest;
   if (!t.empty() && t[0] == '"') {
      size_t close = t.find('"', 1);
      rest = close == std::string::npos ? "" : t.substr(close + 1);
   } else {
      size_t space = t.find(' ');
      rest = space == std::string::npos ? "" : t.substr(space);
   }
   return "\"" + newBase + "\"" + rest;
}

/*
 * Rewrites a stand-alone text descriptor so that it names its extents (by index; an empty
 * name keeps the entry) and change-tracking file by their new names. The new text goes to
 * a temporary file that then replaces the descriptor, so a failure leaves the old text.
 */
DiskLibError
RewriteDescriptorNames(const std::string &path, const std::vector<std::string> &names,
                       const std::string &ctkName, const std::string &genName)
{
   // Parses the file into a Descriptor, swaps the names in memory, composes the whole text again
   // and replaces the file with it. DiskLib_Rename calls this after the moves, so path is already
   // the new name; the recovery reaches it through RewriteNames.
   Descriptor *d = DescriptorNew(path.c_str());
   FILE *f = DescriptorFopen(path.c_str());
   if (f == nullptr) {
      // The error is derived before DescriptorFree, which could overwrite errno.
      DiskLibError err = DiskLibErrorFromErrno(errno);
      DescriptorFree(d);
      return err;
   }
   DescriptorFileLineState st = {f, d};
   DiskLibError err = DescriptorParseText(DescriptorReadFileLine, &st, d);
   fclose(f);
   if (DiskLib_IsSuccess(err)) {
      d->kind = DESCRIPTOR_TEXT;
      // Both bounds are needed: the parsed text and the caller's list may differ in length, and
      // extents beyond the shorter one keep their entries.
      for (uint32 i = 0; i < d->numExtents && i < names.size(); i++) {
         if (!names[i].empty() && d->extents[i].text != nullptr) {
            std::string t = ReplaceExtentName(d->extents[i].text, names[i]);
            // The descriptor's strings are heap strings that it owns, so each old one is freed and
            // a heap copy takes its place. The same holds for the two paths below.
            free(d->extents[i].text);
            d->extents[i].text = Util_SafeStrdup(t.c_str());
         }
      }
      if (!ctkName.empty()) {
         free(d->changeTrackPath);
         d->changeTrackPath = Util_SafeStrdup(ctkName.c_str());
      }
      if (!genName.empty()) {
         free(d->genFilePath);
         d->genFilePath = Util_SafeStrdup(genName.c_str());
      }
      GrowBuf buf;
      GrowBuf_Init(&buf);
      err = DescriptorCompose(d, &buf);
      // The temporary name is the descriptor's own path plus a suffix, so both files lie in the
      // same directory when one replaces the other.
      std::string tmp = path + (diskLibMiscOptions.tmpSuffix != nullptr
                                   ? diskLibMiscOptions.tmpSuffix : ".tmp");
      if (DiskLib_IsSuccess(err)) {
         FileIODescriptor fd;
         FileIO_ResetDescriptor(&fd);
         FileIOResult r = FileIO_Open(&fd, tmp.c_str(),
                                      FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                                      FILEIO_OPEN_CREATE_EMPTY);
         if (r == FILEIO_SUCCESS) {
            r = FileIO_Write(&fd, GrowBuf_Get(&buf), GrowBuf_GetSize(&buf), NULL);
            // The text is synced before it takes the descriptor's name. Otherwise a crash could
            // leave the name pointing at content that never reached the disk.
            if (r == FILEIO_SUCCESS && FileIO_Sync(&fd) != 0) {
               r = FILEIO_ERROR;
            }
            // Closed on the failed write too, and before the file is moved over the descriptor.
            FileIO_Close(&fd);
         }
         if (r != FILEIO_SUCCESS) {
            err = DiskLibErrorFromFileIO(r);
         } else if (!File_Replace(path.c_str(), tmp.c_str())) {
            err = MoveError(errno);
         }
         // Reached by a failed open, write, sync or replace alike, so no half-written temporary
         // file stays beside the disk.
         if (DiskLib_IsFailure(err)) {
            File_UnlinkIfExists(tmp.c_str());
         }
      }
      GrowBuf_Destroy(&buf);
   }
   DescriptorFree(d);
   return err;
}

/*
 * Points the plain embedded descriptor of a single-file disk at its moved generation file.
 * This has to happen before the disk is opened again: a link whose generation file is
 * missing does not open.
 */
DiskLibError
PatchEmbeddedGenPath(const std::string &path, const std::string &genName)
{
   // First finds out from the sparse header where the embedded descriptor lies, then reads, edits
   // and writes back just that region. The whole file cannot be swapped for a small temporary one
   // as in RewriteDescriptorNames, because it also holds the disk's data.
   AIOHandle *h = NULL;
   AIOMgrError aio = AIOMgr_Open(&h, path.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN,
                                 "Simple");
   if (!AIOMGR_IsSuccess(aio)) {
      return DiskLibErrorFromIOMgr(aio);
   }
   uint64 off = 0, len = 0;
   // An offset of 0 counts as no embedded descriptor: the header itself lies at the start of the
   // file.
   bool found = SparseExtent_ProbeHeader(h, 0, NULL, &off, &len, NULL) && off != 0;
   // The probing handle is closed before the file is opened again for reading and, later, for
   // writing.
   AIOMgr_Close(h);
   if (!found) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVALIDDISK);
   }
   FILE *f = DescriptorFopen(path.c_str());
   if (f == nullptr) {
      return DiskLibErrorFromErrno(errno);
   }
   Descriptor *d = DescriptorNew(path.c_str());
   // The descriptor is told the place and the size of its region, as found in the header, before
   // it is parsed.
   d->embeddedOffset = off;
   d->embeddedSize = len;
   DiskLibError err = DISKLIBERR_SUCCESS;
   // Parsing reads lines from the current position, so the stream must stand at the start of the
   // embedded text rather than at the file's header.
   if (fseeko(f, (off_t)off, SEEK_SET) != 0) {
      err = DiskLibErrorFromErrno(errno);
   } else {
      DescriptorFileLineState st = {f, d};
      err = DescriptorParseText(DescriptorReadFileLine, &st, d);
   }
   // The reader is closed before the same region is written.
   fclose(f);
   if (DiskLib_IsSuccess(err)) {
      free(d->genFilePath);
      d->genFilePath = Util_SafeStrdup(genName.c_str());
      d->kind = DESCRIPTOR_TEXT;
      GrowBuf buf;
      GrowBuf_Init(&buf);
      err = DescriptorCompose(d, &buf);
      if (DiskLib_IsSuccess(err)) {
         // The text goes back to the same offset, and the region's size goes along with the length
         // of the new text.
         err = DescriptorWriteText(path.c_str(), off, len, (const char *)GrowBuf_Get(&buf),
                                   GrowBuf_GetSize(&buf));
      }
      GrowBuf_Destroy(&buf);
   }
   DescriptorFree(d);
   return err;
}

/* Rewrites the embedded descriptor of a single-file disk under its (new) name. */
DiskLibError
RewriteEmbeddedDescriptor(const std::string &path, const std::string &ctkName,
                          const std::string &genName, KeySafeUserRing *ring)
{
   // Two stages. The generation path is patched into the raw text first; the rest goes through an
   // opened disk, whose chain writes its own descriptor. An empty ctkName or genName means that
   // this name stays as it is.
   if (!genName.empty()) {
      DiskLibError gerr = PatchEmbeddedGenPath(path, genName);
      if (DiskLib_IsFailure(gerr)) {
         return gerr;
      }
   }
   DiskHandle h = NULL;
   // Opened without data I/O, since only the descriptor changes, and with the lock, since it is
   // written.
   DiskLibError err = DiskLib_Open(path.c_str(), DISKLIB_OPEN_NOIO | DISKLIB_OPEN_LOCK, ring, &h);
   if (DiskLib_IsFailure(err)) {
      return err;
   }
   if (!ctkName.empty()) {
      err = h->chain->ops->setChangeTrackPath(h->chain, 0, ctkName.c_str());
   }
   ChainInfoHolder ci;
   if (DiskLib_IsSuccess(err)) {
      err = h->chain->ops->getInfo(h->chain, &ci.info);
   }
   if (DiskLib_IsSuccess(err)) {
      DiskLinkInfo *top = ci.info->linkInfo[0];
      // In a single-file disk the first extent is the file itself, so its name must become the
      // path the disk has now.
      if (top->numExtents > 0) {
         free(top->extentInfo[0]->fileName);
         top->extentInfo[0]->fileName = Util_SafeStrdup(path.c_str());
      }
      err = h->chain->ops->setInfo(h->chain, ci.info);
   }
   // The handle is closed whatever happened above. An earlier error is the one returned; the
   // close's own error is reported only if all else succeeded.
   DiskLibError cerr = DiskLib_Close(h);
   return DiskLib_IsFailure(err) ? err : cerr;
}

/*
 * A sealed stand-alone descriptor cannot be edited as text: before anything moves, the
 * disk itself is told its extents' new names and the library seals it again, so that
 * the descriptor, moved last, names them. Run again with the old names to undo.
 */
DiskLibError
RenameSealedExtents(const std::string &desc, const std::vector<std::string> &names,
                    const std::string &ctkName, KeySafeUserRing *ring)
{
   // The descriptor is still at desc when this runs. Each entry in names belongs to the extent
   // with the same index, and an empty one leaves that extent's name alone. DiskLib_Rename passes
   // full paths here, whereas the text rewrite takes base names.
   DiskHandle h = NULL;
   DiskLibError err = DiskLib_Open(desc.c_str(), DISKLIB_OPEN_NOIO | DISKLIB_OPEN_LOCK, ring, &h);
   if (DiskLib_IsFailure(err)) {
      return err;
   }
   if (!ctkName.empty()) {
      err = h->chain->ops->setChangeTrackPath(h->chain, 0, ctkName.c_str());
   }
   ChainInfoHolder ci;
   if (DiskLib_IsSuccess(err)) {
      err = h->chain->ops->getInfo(h->chain, &ci.info);
   }
   if (DiskLib_IsSuccess(err)) {
      DiskLinkInfo *top = ci.info->linkInfo[0];
      // The list may be shorter than the extent table; extents past its end keep their names.
      for (uint32 i = 0; i < top->numExtents && i < names.size(); i++) {
         if (!names[i].empty()) {
            free(top->extentInfo[i]->fileName);
            top->extentInfo[i]->fileName = Util_SafeStrdup(names[i].c_str());
         }
      }
      // One setInfo call stores all changed names together.
      err = h->chain->ops->setInfo(h->chain, ci.info);
   }
   // Closed on every path once opened. The close error counts only when the steps before it
   // succeeded.
   DiskLibError cerr = DiskLib_Close(h);
   return DiskLib_IsFailure(err) ? err : cerr;
}

/* ---- the rename record ---- */

/*
 * What a rename must know to be finished or undone after the process died in the middle
 * of it: the moves in order, which of them carries the descriptor (once that one is
 * done the disk belongs to the new name), and how the descriptor is told the new names
 * afterwards. It is written beside both names before the first move, as one escaped
 * line (Util_CombineStrings), and removed once the rename is complete or undone.
 */
enum RenameRewrite { NO_REWRITE, REWRITE_TEXT, REWRITE_EMBEDDED };

// Filled in by DiskLib_Rename, written by WriteRecord and read back by ReadRecord for
// DiskLibRenameRecover. A field added here must also be added to the writer and the parser, in the
// same place.
struct RenameRecord {
   std::string oldDesc, newDesc;
   std::vector<FileMove> moves;
   // An index into moves. A stand-alone descriptor moves last, so with three moves the pivot is 2;
   // where the descriptor does not move as a file of its own it is 0, the first move.
   size_t pivot = 0;
   // Stays NO_REWRITE for a sealed descriptor, whose names are changed before the moves instead of
   // after them.
   RenameRewrite rewrite = NO_REWRITE;
   bool sealed = false;                  /* names were sealed into the descriptor first */
   // Base names, one for each extent; an empty string means that the extent keeps its name.
   std::vector<std::string> newNames;    /* for the text rewrite */
   std::vector<std::string> sealedOld;   /* to seal the old names back */
   // Base names too; empty when the disk has no such file.
   std::string ctkName, genName;
};

// The first field of a record. ParseRecord refuses a text that starts with anything else, so a
// changed layout needs a changed tag to keep the two apart.
const char kRecordTag[] = "disk rename 1";

/* Rename in progress on this thread: the library's own opens must not recover it. */
thread_local bool renameActive = false;

// Sets the thread's flag for one scope and restores the former value, not simply false, so that an
// inner scope does not switch the flag off for an outer one.
struct RenameActive {
   bool was;
   RenameActive() : was(renameActive) { renameActive = true; }
   ~RenameActive() { renameActive = was; }
};

// WriteRecord stores one copy beside the old name and one beside the new, so a recovery can start
// from whichever name the disk is asked for. For /d/a.vmdk the record is /d/a.vmdk.rename.
std::string
RecordName(const std::string &desc)
{
   return desc + ".rename";
}

// Steps 0 to n-1 come before the n moves, step n before the descriptor is rewritten after the
// moves (left out when there is nothing to rewrite), and step n+1 before the record is dropped.
void
Step(uint32 step)
{
   if (diskLibRenameStepHook != NULL) {
      diskLibRenameStepHook(step);
   }
}

/* Private to this user whatever the umask: the recovery trusts no other writer. */
bool
WriteWhole(const std::string &path, const std::string &text)
{
   // The text is written to a temporary file, synced and then renamed into place, so a reader
   // finds either a whole record or none under the final name. Returns false with errno set from
   // the step that failed.
   std::string tmp = path + ".tmp";
   // O_NOFOLLOW makes the open fail if the temporary name is a symbolic link, instead of
   // truncating the file it points to.
   int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
   // The mode given to open is cut by the umask and ignored for a file that already exists, so
   // fchmod sets it for certain. A short write counts as a failure, because a partial record is of
   // no use.
   bool ok = fd >= 0 && fchmod(fd, 0600) == 0 &&
             write(fd, text.data(), text.size()) == (ssize_t)text.size() && fsync(fd) == 0;
   if (fd >= 0) {
      // The close comes first in the expression so that it runs even when ok is already false. Its
      // result counts because some file systems report write errors only at that point.
      ok = close(fd) == 0 && ok;
   }
   if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
      // unlink may change errno, and WriteRecord derives its error from it.
      int saved = errno;
      unlink(tmp.c_str());
      errno = saved;
      return false;
   }
   return true;
}

// The order of the fields is the file format: tag, rewrite, sealed, pivot, the two descriptors,
// the two names, the number of moves and their pairs, then two lists, each led by its length.
// ParseRecord reads them in just this order.
DiskLibError
WriteRecord(const RenameRecord &r)
{
   std::vector<std::string> f = {kRecordTag,
                                 std::to_string((int)r.rewrite),
                                 r.sealed ? "1" : "0",
                                 std::to_string(r.pivot),
                                 r.oldDesc,
                                 r.newDesc,
                                 r.ctkName,
                                 r.genName,
                                 std::to_string(r.moves.size())};
   // Each move takes two fields, so three moves add six; the parser checks the count against that.
   for (const FileMove &m : r.moves) {
      f.push_back(m.from);
      f.push_back(m.to);
   }
   f.push_back(std::to_string(r.newNames.size()));
   f.insert(f.end(), r.newNames.begin(), r.newNames.end());
   f.push_back(std::to_string(r.sealedOld.size()));
   f.insert(f.end(), r.sealedOld.begin(), r.sealedOld.end());
   std::vector<char *> ptrs;
   // The pointers lead into the strings of f, so f must not grow or change from here until the
   // line has been combined.
   for (std::string &x : f) {
      ptrs.push_back(&x[0]);
   }
   char *line = Util_CombineStrings(ptrs.data(), (int)ptrs.size());
   std::string text = std::string(line) + "\n";
   free(line);
   // Both records must exist before the first file moves. If the second cannot be written, the
   // first is removed again, since the rename will not take place.
   if (!WriteWhole(RecordName(r.oldDesc), text) || !WriteWhole(RecordName(r.newDesc), text)) {
      // Derived before unlink can overwrite errno.
      DiskLibError err = MoveError(errno);
      unlink(RecordName(r.oldDesc).c_str());
      Log("DISKLIB-LIB   : Cannot write the rename record of '%s': %s.\n", r.oldDesc.c_str(),
          DiskLib_Err2String(err));
      return err;
   }
   return DISKLIBERR_SUCCESS;
}

// Removes the records beside both names along with their temporary files. Results are ignored,
// because some of these files need not exist.
void
DropRecord(const RenameRecord &r)
{
   for (const std::string *d : {&r.newDesc, &r.oldDesc}) {
      unlink(RecordName(*d).c_str());
      unlink((RecordName(*d) + ".tmp").c_str());   /* one cut short while being written */
   }
}

/* A count field that the rest of the record can hold. */
bool
Count(char **f, int n, int *at, size_t *out)
{
   // Reads the decimal number in field *at and moves past it. On failure *at stays where it was.
   if (*at >= n) {
      return false;
   }
   char *end = NULL;
   errno = 0;
   unsigned long v = strtoul(f[*at], &end, 10);
   // The number may not exceed the fields that follow it: with n == 12 and *at == 8 at most 3 is
   // accepted. This also catches "-1", which strtoul turns into a huge value. An empty field or
   // trailing characters fail as well.
   if (errno != 0 || end == f[*at] || *end != '\0' || v > (unsigned long)(n - *at - 1)) {
      return false;
   }
   (*at)++;
   *out = v;
   return true;
}

// The directory as text, with no lookup on disk: "/d/a" gives "/d", "/a" gives "/", and "a" gives
// ".".
std::string
DirPart(const std::string &path)
{
   size_t slash = path.rfind('/');
   return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

/*
 * Every file the record moves lies in the old or the new descriptor's directory, named
 * without "." or ".." steps: a record can only put back or forward the disk it names.
 */
bool
MovesStayBeside(const RenameRecord &r)
{
   // The directories are compared as text. A path that reaches the same directory by another
   // spelling is refused, so the names in a record have to be spelled alike.
   std::string dirs[2] = {DirPart(r.oldDesc), DirPart(r.newDesc)};
   for (const FileMove &m : r.moves) {
      for (const std::string *p : {&m.from, &m.to}) {
         std::string d = DirPart(*p), base = DiskLibBaseOf(*p);
         // The rfind call with position 0 is a test for a leading "../". Together with the two
         // searches it refuses dot steps inside a path, and the base name tests refuse a path that
         // ends in one.
         if ((d != dirs[0] && d != dirs[1]) || base.empty() || base == "." || base == ".." ||
             p->find("/./") != std::string::npos || p->find("/../") != std::string::npos ||
             p->rfind("../", 0) == 0) {
            return false;
         }
      }
   }
   return true;
}

// The text is taken by value because the splitter is given a writable buffer. Returns true only if
// every field was used and every check passed. On failure *r may be partly filled and must not be
// used.
bool
ParseRecord(std::string text, RenameRecord *r)
{
   // At most 1 MiB (1u << 20 bytes). The closing newline shows that the text was not cut short. An
   // embedded NUL is refused because the C string calls below would stop there and miss the rest.
   if (text.empty() || text.size() > (1u << 20) || text.back() != '\n' ||
       text.find('\0') != std::string::npos) {
      return false;
   }
   text.pop_back();
   int n = 0;
   char **f = Util_SeparateStrings(&text[0], &n);
   // Nine is the number of fields up to and including the count of moves, the part that each
   // record has.
   bool ok = n >= 9 && strcmp(f[0], kRecordTag) == 0;
   int at = 1;
   size_t v = 0;
   if (ok) {
      // The value becomes an enum, so it may not pass the last enumerator.
      ok = Count(f, n, &at, &v) && v <= REWRITE_EMBEDDED;
      r->rewrite = (RenameRewrite)v;
   }
   // Only the exact strings 0 and 1 are taken; the next step looks at the first character alone.
   ok = ok && (strcmp(f[at], "0") == 0 || strcmp(f[at], "1") == 0);
   if (ok) {
      r->sealed = f[at++][0] == '1';
      // Five more fields must follow the pivot: the two descriptors, the two names and the number
      // of moves. That makes the four reads below stay inside the array.
      ok = Count(f, n, &at, &r->pivot) && at + 5 <= n;
   }
   if (ok) {
      r->oldDesc = f[at++];
      r->newDesc = f[at++];
      r->ctkName = f[at++];
      r->genName = f[at++];
      // Each move needs two fields, so v == 3 needs six more. Requiring pivot < v also refuses a
      // record without moves, and lets the recovery index moves with the pivot unchecked.
      ok = Count(f, n, &at, &v) && v * 2 <= (size_t)(n - at) && r->pivot < v;
   }
   for (size_t i = 0; ok && i < v; i++) {
      r->moves.push_back({f[at], f[at + 1]});
      at += 2;
   }
   // Both lists have the same shape, a length followed by that many names, and must be read in the
   // order in which WriteRecord puts them.
   std::vector<std::string> *lists[] = {&r->newNames, &r->sealedOld};
   for (std::vector<std::string> *l : lists) {
      ok = ok && Count(f, n, &at, &v);
      for (size_t i = 0; ok && i < v; i++) {
         l->push_back(f[at++]);
      }
   }
   // Fields left over mean that the text is not what WriteRecord produced.
   ok = ok && at == n && MovesStayBeside(*r);
   // The fields and the array are separate heap blocks and are freed on success and failure alike;
   // the record keeps copies.
   for (int i = 0; i < n; i++) {
      free(f[i]);
   }
   free(f);
   return ok;
}

/* The record as this user wrote it: a plain file of its own that no one else may change. */
bool
ReadRecord(const std::string &path, RenameRecord *r)
{
   // The open file itself is examined, not its path, so the file that passes the checks is the one
   // that is read. A symbolic link is refused by O_NOFOLLOW.
   int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
   if (fd < 0) {
      return false;
   }
   struct stat st;
   std::string text;
   // It must be a regular file owned by the effective user, not writable by group or others, and
   // no larger than the parser accepts.
   bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
             (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && st.st_size <= (1 << 20);
   char buf[4096];
   ssize_t got;
   // The size is tested again while reading, since the file could have grown after fstat. Text
   // that passes the limit ends the loop and is then refused by ParseRecord.
   while (ok && (got = read(fd, buf, sizeof buf)) > 0 && text.size() <= (1u << 20)) {
      text.append(buf, (size_t)got);
   }
   close(fd);
   return ok && ParseRecord(text, r);
}

// Used by the recovery to tell the descriptor, already at its new path, the names of its files. A
// sealed record carries NO_REWRITE and succeeds here at once, because its names went in before the
// moves.
DiskLibError
RewriteNames(const RenameRecord &r, KeySafeUserRing *ring)
{
   switch (r.rewrite) {
   case REWRITE_TEXT:
      return RewriteDescriptorNames(r.newDesc, r.newNames, r.ctkName, r.genName);
   case REWRITE_EMBEDDED:
      return RewriteEmbeddedDescriptor(r.newDesc, r.ctkName, r.genName, ring);
   default:
      return DISKLIBERR_SUCCESS;
   }
}

// lstat does not follow links, so a symbolic link counts as present even if its target is gone.
// Any failure of lstat counts as absent.
bool
Present(const std::string &path)
{
   struct stat st;
   return lstat(path.c_str(), &st) == 0;
}

// The tag that DiskLibExtentName puts into the extent's file name. DiskLib_Rename asks only for
// the types listed here; others give null.
const char *
GreltTag(DiskLibCreateType t)
{
   switch (t) {
   case CREATETYPE_MONOLITHIC_FLAT:
   case CREATETYPE_GRELT: return "flat";
   case CREATETYPE_GRELT_SPARSE: return "delta";
   case CREATETYPE_GRELT_RDM: return "rdm";
   case CREATETYPE_GRELT_RDMP: return "rdmp";
   case CREATETYPE_GRELT_FLAT_DELTA: return "flatdelta";
   default: return nullptr;
   }
}

/* ---- cloning ---- */

/* Everything DiskLibCloneFinish needs once the data is copied. */
struct CloneFinisher {
   // Called last, when the target is already closed.
   DiskLibCompletionCB callback;       /* NULL: nothing to tell */
   void *callbackData;
   // The finisher owns this handle and closes it; the code that starts the finisher gives up its
   // own copy.
   DiskHandle target;
   uint32 sourceCID;
   uint32 changeTracking;              /* the request the clone was asked for */
   // Belongs to the source handle, so the source has to stay open until the finisher is done. NULL
   // when the source is not tracked.
   ChangeTracker *sourceTracker;
   // Compared with the target's capacity to decide whether a copied tracker has to be resized.
   SectorType sourceCapacity;
   KeySafeUserRing *ring;
};

// Fits the two-phase progress counter to the plain callback form; data must be a
// DiskLibTwoPhaseProgress that outlives the operation.
Bool
TwoPhaseCB(void *data, uint64 done, uint64 total)
{
   return DiskLib_TwoPhaseProgress((DiskLibTwoPhaseProgress *)data, done, total);
}

bool
IsZero(const void *p, size_t n)
{
   const uint8 *b = (const uint8 *)p;
   // If the first byte is zero and each byte equals the one after it, all are zero. For n == 4
   // this compares bytes 0 to 2 with bytes 1 to 3. An empty block counts as zero.
   return n == 0 || (b[0] == 0 && memcmp(b, b + 1, n - 1) == 0);
}

/*
 * Where the flat files of a new target end (sectors of the disk): the chunk holding the
 * last sector of each is always written, so that every file gets its full size.
 */
std::vector<SectorType>
FlatFileEnds(DiskHandle target)
{
   // The ends come out in ascending order, which CopyChunks relies on. Two flat extents of 100 and
   // 50 sectors give 100 and 150. An extent of another type moves the running position but adds no
   // entry.
   std::vector<SectorType> ends;
   ChainInfoHolder ci;
   if (DiskLib_IsSuccess(target->chain->ops->getInfo(target->chain, &ci.info))) {
      const DiskLinkInfo *top = ci.info->linkInfo[0];
      SectorType at = 0;
      for (uint32 i = 0; i < top->numExtents; i++) {
         at += top->extentInfo[i]->capacity;
         if (top->extentInfo[i]->type == EXTENT_FLAT) {
            ends.push_back(at);
         }
      }
   }
   return ends;
}

/*
 * Copies the source's data into the freshly made target chunk by chunk. A whole-chain
 * target reads zero where nothing was written, so zero chunks are skipped (but for the
 * last chunk of each flat file). A child target reads its parents, which are the
 * source's own: only chunks whose data differ from what the target reads already are
 * written.
 */
DiskLibError
CopyChunks(DiskHandle source, DiskHandle target, SectorType capacity, bool child,
           bool flatTarget, DiskLibTwoPhaseProgress *tp)
{
   std::vector<SectorType> ends;
   if (flatTarget) {
      ends = FlatFileEnds(target);
   }
   size_t nextEnd = 0;
   // At least one sector, or the loop below would never advance.
   SectorType chunk = MAX(diskLibMiscOptions.copyChunk, (uint32)1);
   AlignedBuffer buf((size_t)(chunk * 512));
   std::unique_ptr<AlignedBuffer> other;
   // Only a child target needs the second buffer, to hold what the target reads before it is
   // written.
   if (child) {
      other.reset(new AlignedBuffer((size_t)(chunk * 512)));
   }
   for (SectorType s = 0; s < capacity; s += chunk) {
      // The last chunk is cut to what is left: with a capacity of 300 and chunks of 128 the
      // lengths are 128, 128 and 44.
      SectorType n = MIN(chunk, capacity - s);
      size_t bytes = (size_t)(n * 512);
      DiskLibError err = DiskLib_Read(source, s, n, buf.p, NULL, NULL);
      if (DiskLib_IsFailure(err)) {
         Log("DISKLIB-LIB   : Read error: sector %llu: %s (%d).\n", (unsigned long long)s,
             DiskLib_Err2String(err), (int)err);
         return err;
      }
      bool skip;
      if (child) {
         // The target was opened with its parents, so this read shows what the child would return
         // if nothing were written. Equal data stays in the parents and takes no room in the
         // child.
         err = DiskLib_Read(target, s, n, other->p, NULL, NULL);
         if (DiskLib_IsFailure(err)) {
            Log("DISKLIB-LIB   : Read error: sector %llu: %s (%d).\n", (unsigned long long)s,
                DiskLib_Err2String(err), (int)err);
            return err;
         }
         skip = memcmp(buf.p, other->p, bytes) == 0;
      } else {
         bool fileEnd = false;
         // Passes every end that falls in this chunk, as several small files may end in it. With
         // 128-sector chunks and ends 100 and 150, the first chunk takes 100 and the second takes
         // 150. An end equal to s + n belongs here too, because the file's last sector is the one
         // before it.
         while (nextEnd < ends.size() && ends[nextEnd] <= s + n) {
            fileEnd = true;
            nextEnd++;
         }
         skip = !fileEnd && IsZero(buf.p, bytes);
      }
      if (!skip) {
         err = DiskLib_Write(target, s, n, buf.p, NULL, NULL);
         if (DiskLib_IsFailure(err)) {
            Log("DISKLIB-LIB   : Write error: sector %llu: %s (%d)\n", (unsigned long long)s,
                DiskLib_Err2String(err), (int)err);
            return err;
         }
      }
      // Progress counts skipped chunks as well, so it runs evenly to the capacity. A false result
      // cancels the copy, and DiskLibCloneInt then removes the target.
      if (!DiskLib_TwoPhaseProgress(tp, s + n, capacity)) {
         Log("DISKLIB-LIB   : Canceling disk clone operation @ sector %llu\n",
             (unsigned long long)s);
         return DISKLIB_MAKE_ERROR(DISKLIBERR_CANCELLED);
      }
   }
   return DISKLIBERR_SUCCESS;
}

/* Gives the target handle the tracker the clone asked for and records it in its top link. */
DiskLibError
TrackTarget(CloneFinisher *f)
{
   uint32 req = f->changeTracking;
   // NEW always starts a tracker; FOLLOW does so only if the source has one. COPY needs a source
   // tracker to copy from. In the remaining cases the target stays untracked, and that is a
   // success.
   bool fresh = req == DISKLIB_CTK_NEW || (req == DISKLIB_CTK_FOLLOW && f->sourceTracker != NULL);
   bool copy = req == DISKLIB_CTK_COPY && f->sourceTracker != NULL;
   if (!fresh && !copy) {
      return DISKLIBERR_SUCCESS;
   }
   DiskLibInfo *ti = NULL;
   DiskLibError err = DiskLib_GetInfo(f->target, &ti);
   if (DiskLib_IsFailure(err)) {
      return err;
   }
   if (fresh) {
      DiskLib_FreeInfo(ti);
      return DiskLib_BlockTrackEnable(f->target, 0, TRUE);
   }
   ChangeTracker *ct = NULL;
   // The tracker's copy is named after the target's top link, whose file name comes from the info
   // fetched above.
   uint32 terr = ChangeTracker_CloneTo(f->sourceTracker, ti->linkFileNames[0], &ct);
   // The copy describes the source's size, so a target of another size, as when a disk grows by
   // cloning, needs it resized.
   if (terr == 0 && ti->capacity != f->sourceCapacity) {
      terr = ChangeTracker_Resize(ct, ti->capacity);
   }
   DiskLib_FreeInfo(ti);
   if (terr != 0) {
      // Cloning may have succeeded and the resize failed, in which case the new tracker is still
      // open and has to be ended here.
      if (ct != NULL) {
         ChangeTracker_End(ct);
      }
      return DiskLibErrorFromChangeTracker(terr);
   }
   // Only the base name is recorded. DiskLib_Rename reads a path without a leading slash as lying
   // beside the descriptor.
   std::string base = DiskLibBaseOf(ct->path != NULL ? ct->path : "");
   err = f->target->chain->ops->setChangeTrackPath(f->target->chain, 0, base.c_str());
   if (DiskLib_IsFailure(err)) {
      ChangeTracker_End(ct);
      return err;
   }
   // The handle gets the tracker last. On each failure above it is still held only here and is
   // ended here.
   f->target->changeTracker = ct;
   return DISKLIBERR_SUCCESS;
}

/* The top link alone takes the content ID: the parents of a child target stay as they are. */
DiskLibError
SetTopCID(DiskHandle h, uint32 cid)
{
   ChainInfoHolder ci;
   DiskLibError err = h->chain->ops->getInfo(h->chain, &ci.info);
   if (DiskLib_IsSuccess(err)) {
      // The info just read is written back with one field changed, so the link's other properties
      // keep their values.
      ci.info->linkInfo[0]->cid = cid;
      DiskLink *top = h->chain->top->link;
      err = top->ops->setInfo(top, ci.info->linkInfo[0]);
   }
   return err;
}

/*
 * The end of every clone: the target leaves its copy mode, takes the source's content ID
 * and the tracking the clone asked for, and is closed; then the caller hears the result.
 */
void
DiskLibCloneFinish(CloneFinisher *f, DiskLibError result)
{
   // Consumes f: the target is closed and f deleted on every path, so the caller may use neither
   // afterwards. A failed copy skips the content ID and the tracking but still closes the target.
   // The first error is the one reported.
   DiskLibError err = DiskLib_SetIOMode(f->target, 0);
   if (DiskLib_IsFailure(err) && DiskLib_IsSuccess(result)) {
      result = err;
   }
   if (DiskLib_IsSuccess(result)) {
      // The source's content ID is set after the copy has finished, just before the target is
      // closed.
      result = SetTopCID(f->target, f->sourceCID);
   }
   if (DiskLib_IsSuccess(result)) {
      result = TrackTarget(f);
   }
   err = DiskLib_Close(f->target);
   if (DiskLib_IsSuccess(result)) {
      result = err;
   }
   f->target = NULL;
   // The callback comes after the close, so whoever waits for the result may open or remove the
   // target at once.
   if (f->callback != NULL) {
      f->callback(f->callbackData, result);
   }
   delete f;
}

// Completion callback that stores the result where data points; that variable must live until the
// completion has run.
void
StoreCB(void *data, DiskLibError result)
{
   *(DiskLibError *)data = result;
}

} // namespace

extern "C" {

// Stops at the first name that exists, logs it and reports FILEEXISTS. NULL entries are passed
// over, so a caller may leave gaps in the list.
DiskLibError
DiskLibCheckTargetsFree(uint32 count, const char *const *names)
{
   for (uint32 i = 0; i < count; i++) {
      if (names[i] != NULL && File_Exists(names[i])) {
         Log("DISKLIB-LIB   : File %s already exists.\n", names[i]);
         return DISKLIB_MAKE_ERROR(DISKLIBERR_FILEEXISTS);
      }
   }
   return DISKLIBERR_SUCCESS;
}

// Copies count sectors from start in the source to the same start in the target. Unlike a clone,
// each sector is written, whether zero or not, and both disks must already be large enough.
DiskLibError
DiskLib_CopyData(DiskHandle source, DiskHandle target, SectorType start, SectorType count,
                 DiskLibProgressFunc progress, void *progressData)
{
   if (!DiskLibIsInitialized()) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_NOINIT);
   }
   if (!DiskLibHandleIsValid(source) || !DiskLibHandleIsValid(target)) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   // An empty range succeeds, but only after the library state and both handles have been checked.
   if (count == 0) {
      return DISKLIBERR_SUCCESS;
   }
   DiskLibInfo *si = NULL, *ti = NULL;
   DiskLibError err = DiskLib_GetInfo(source, &si);
   if (DiskLib_IsSuccess(err)) {
      err = DiskLib_GetInfo(target, &ti);
   }
   if (DiskLib_IsSuccess(err)) {
      /* Written so that a start near the top of the range cannot wrap. */
      if (start > si->capacity || count > si->capacity - start || start > ti->capacity ||
          count > ti->capacity - start) {
         Log("DISKLIB-LIB   : CopyData: End of copied region beyond source or dest size.\n");
         err = DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
      }
   }
   DiskLib_FreeInfo(si);
   DiskLib_FreeInfo(ti);

   if (DiskLib_IsSuccess(err)) {
      SectorType chunk = defaultDiskLibMiscOptions.flatFillChunk;
      AlignedBuffer buf((size_t)(chunk * 512));
      // Full chunks go through the loop and the rest is copied once after it. A count of 300 with
      // chunks of 128 gives 2 full chunks and a rest of 44 that starts at start + 256.
      SectorType whole = count / chunk;
      uint64 total = count * 512;
      for (SectorType i = 0; i < whole && DiskLib_IsSuccess(err); i++) {
         SectorType s = start + i * chunk;
         err = DiskLib_Read(source, s, chunk, buf.p, NULL, NULL);
         if (DiskLib_IsSuccess(err)) {
            err = DiskLib_Write(target, s, chunk, buf.p, NULL, NULL);
         }
         // The callback gets the bytes of this chunk, not the sum so far, together with the total.
         // When it returns false the loop ends with CANCELLED; chunks already written stay in the
         // target.
         if (DiskLib_IsSuccess(err) && progress != NULL &&
             !progress(progressData, chunk * 512, total)) {
            err = DISKLIB_MAKE_ERROR(DISKLIBERR_CANCELLED);
         }
      }
      SectorType rest = count % chunk;
      if (DiskLib_IsSuccess(err) && rest != 0) {
         SectorType s = start + whole * chunk;
         err = DiskLib_Read(source, s, rest, buf.p, NULL, NULL);
         if (DiskLib_IsSuccess(err)) {
            err = DiskLib_Write(target, s, rest, buf.p, NULL, NULL);
         }
      }
   }
   if (DiskLib_IsFailure(err)) {
      Log("DISKLIB-LIB   : DiskLib_CopyData failed with %s.\n", DiskLib_Err2String(err));
   }
   return err;
}

// Works in stages: read the disk's layout, build the full list of moves, check that all new names
// are free, write the record, move the files, and tell the descriptor its new names. Nothing on
// disk changes before the record exists, and a later failure moves the files back.
DiskLibError
DiskLib_Rename(const char *path, const char *newPath, KeySafeUserRing *ring)
{
   if (!DiskLibIsInitialized()) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_NOINIT);
   }
   if (path == NULL || newPath == NULL) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   if (File_Exists(newPath)) {
      Log("DISKLIB-LIB   : DiskLib_Rename(): The destination disk %s already exists.\n",
          newPath);
      return DISKLIB_MAKE_ERROR(DISKLIBERR_FILEEXISTS);
   }

   DiskHandle h = NULL;
   DiskLibError err = DiskLib_Open(path, DISKLIB_OPEN_NOIO | DISKLIB_OPEN_LOCK, ring, &h);
   ChainInfoHolder ci;
   if (DiskLib_IsSuccess(err)) {
      err = h->chain->ops->getInfo(h->chain, &ci.info);
      // Only a disk of a single link can be renamed; an opened chain of several links is refused.
      if (DiskLib_IsSuccess(err) && ci.info->numLinks != 1) {
         err = DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
      }
      // The disk is closed before its files move. The chain info stays valid on its own in ci and
      // is used for the rest of the method.
      DiskLib_Close(h);
   }
   if (DiskLib_IsFailure(err)) {
      Log("DISKLIB-LIB   : Failed to replace '%s' : %d.\n", path, (int)err);
      return err;
   }

   const DiskLinkInfo *link = ci.info->linkInfo[0];
   std::string oldDesc = link->descriptorFileName;
   std::string newDesc = newPath;
   DiskLibCreateType type = link->createType;
   std::vector<FileMove> moves;
   // One entry per extent, empty at first; an entry left empty tells the rewrite to keep that
   // extent's name.
   std::vector<std::string> newNames(link->numExtents);
   RenameRewrite rewrite = NO_REWRITE;
   bool descriptorMoves = true;

   auto extentName = [&](uint32 i) -> std::string {
      const char *n = link->extentInfo[i]->fileName;
      return n != nullptr ? n : "";
   };
   switch (type) {
   case CREATETYPE_MONOLITHIC_SPARSE:
   case CREATETYPE_STREAM_OPTIMIZED:
      /* The descriptor lives inside the single file: moving the file moves both. */
      descriptorMoves = false;
      moves.push_back({oldDesc, newDesc});
      // A sealed embedded descriptor cannot be edited as text, so no rewrite is planned for it.
      rewrite = link->descriptorEncrypted ? NO_REWRITE : REWRITE_EMBEDDED;
      break;
   case CREATETYPE_MONOLITHIC_FLAT:
   case CREATETYPE_GRELT:
   case CREATETYPE_GRELT_SPARSE:
   case CREATETYPE_GRELT_RDM:
   case CREATETYPE_GRELT_RDMP:
   case CREATETYPE_GRELT_FLAT_DELTA:
      // These types have one data file, extent 0. Its new name gets no number (index -1), only the
      // tag for the type.
      if (link->numExtents > 0) {
         std::string n = Owned(DiskLibExtentName(newPath, -1, GreltTag(type)));
         moves.push_back({extentName(0), n});
         newNames[0] = DiskLibBaseOf(n);
      }
      rewrite = REWRITE_TEXT;
      break;
   case CREATETYPE_LEGACY_SPARSE:
      // Only the extent files move; there is no separate descriptor move, so the pivot is the
      // first extent.
      descriptorMoves = false;
      for (uint32 i = 0; i < link->numExtents; i++) {
         moves.push_back({extentName(i), Owned(DiskLibLegacyExtentName(newPath, i))});
      }
      break;
   case CREATETYPE_TWOGBMAX_SPARSE:
   case CREATETYPE_TWOGBMAX_FLAT: {
      const char *tag = type == CREATETYPE_TWOGBMAX_SPARSE ? "s" : "f";
      for (uint32 i = 0; i < link->numExtents; i++) {
         // New names follow the extent's index in the chain, whatever number the old file carried.
         std::string n = Owned(DiskLibExtentName(newPath, (int)i, tag));
         moves.push_back({extentName(i), n});
         newNames[i] = DiskLibBaseOf(n);
      }
      rewrite = REWRITE_TEXT;
      break;
   }
   case CREATETYPE_PARTITIONED_DEVICE: {
      std::string oldPt = Owned(DiskLibExtentName(oldDesc.c_str(), -1, "pt"));
      std::string newPt = Owned(DiskLibExtentName(newPath, -1, "pt"));
      // The partition file is found by its full path, because the descriptor may spell the name in
      // another way than the one built here.
      char *oldPtFull = File_FullPath(oldPt.c_str());
      std::string oldPtPath = Owned(oldPtFull);
      for (uint32 i = 0; i < link->numExtents; i++) {
         char *full = link->extentInfo[i]->fileName != NULL
                         ? File_FullPath(link->extentInfo[i]->fileName) : NULL;
         // Extents that do not name the partition file, such as those on the device itself, are
         // left with an empty entry and keep their names.
         if (full != NULL && oldPtPath == full) {
            newNames[i] = DiskLibBaseOf(newPt);
         }
         free(full);
      }
      moves.push_back({oldPt, newPt});
      rewrite = REWRITE_TEXT;
      break;
   }
   case CREATETYPE_CUSTOM:
      /*
       * Caller-chosen extent names have no rule to follow the disk, except the numbered
       * names a conversion gives ("-c001" ...): those are renamed with it.
       */
      for (uint32 i = 0; DiskLib_IsSuccess(err) && i < link->numExtents; i++) {
         std::string have = Owned(File_FullPath(extentName(i).c_str()));
         // The numbers start at 1 while the extents are counted from 0, so extent 0 is expected
         // under the name ending in -c001. One extent with any other name refuses the whole
         // rename, and nothing has been moved yet.
         std::string numbered = Owned(DiskLibConvertExtentName(oldDesc.c_str(), i + 1));
         if (have.empty() || have != Owned(File_FullPath(numbered.c_str()))) {
            err = DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
            break;
         }
         std::string n = Owned(DiskLibConvertExtentName(newPath, i + 1));
         moves.push_back({extentName(i), n});
         newNames[i] = DiskLibBaseOf(n);
      }
      rewrite = REWRITE_TEXT;
      break;
   default:
      // For the remaining types only the descriptor moves, along with the tracking and generation
      // files if the disk has them.
      break;
   }

   /* The change-tracking file follows the disk's name. */
   std::string ctkName;
   if (DiskLib_IsSuccess(err) && link->changeTrackPath != NULL) {
      std::string ctk = link->changeTrackPath;
      // A recorded path without a leading slash lies beside the old descriptor: disk-ctk.vmdk of
      // /d/disk.vmdk becomes /d/disk-ctk.vmdk.
      if (ctk[0] != '/') {
         ctk = DiskLibDirOf(oldDesc) + "/" + ctk;
      }
      std::string newCtk = Owned(ChangeTracker_PathForDisk(newPath));
      moves.push_back({ctk, newCtk});
      ctkName = DiskLibBaseOf(newCtk);
      // A type that needed no rewrite so far needs one now, since its stand-alone descriptor names
      // the tracking file.
      if (rewrite == NO_REWRITE && descriptorMoves) {
         rewrite = REWRITE_TEXT;
      }
   }
   /* So does the generation file, which the descriptor names beside itself. */
   std::string genName;
   if (DiskLib_IsSuccess(err) && link->genFileName != NULL) {
      if (rewrite == NO_REWRITE && !descriptorMoves) {
         /* A sealed embedded descriptor cannot be told the new name. */
         Log("DISKLIB-LIB   : Cannot rename the generation file of '%s'.\n", path);
         err = DISKLIB_MAKE_ERROR(DISKLIBERR_NOTSUPPORTED);
      } else {
         std::string newGen = Owned(DiskLinkGenFileName(newPath));
         moves.push_back({link->genFileName, newGen});
         genName = DiskLibBaseOf(newGen);
         // The descriptor names the generation file too, so a type without a planned rewrite gets
         // one.
         if (rewrite == NO_REWRITE) {
            rewrite = REWRITE_TEXT;
         }
      }
   }
   if (DiskLib_IsSuccess(err) && descriptorMoves) {
      /* Last: until the descriptor moves, the disk is whole under its old name. */
      moves.push_back({oldDesc, newDesc});
   }
   if (DiskLib_IsSuccess(err)) {
      std::vector<const char *> targets;
      for (const FileMove &m : moves) {
         targets.push_back(m.to.c_str());
      }
      // All new names are tested before the first move. MoveAll depends on this: after a failed
      // move it deletes whatever lies under the new name.
      err = DiskLibCheckTargetsFree((uint32)targets.size(), targets.data());
   }
   std::vector<std::string> sealedNew, sealedOld;
   RenameActive active;
   RenameRecord record;
   record.oldDesc = oldDesc;
   record.newDesc = newDesc;
   record.moves = moves;
   record.pivot = descriptorMoves ? moves.size() - 1 : 0;
   record.ctkName = ctkName;
   record.genName = genName;
   record.newNames = newNames;
   bool recorded = false;
   // A sealed stand-alone descriptor takes its names before the moves, while it can still be
   // opened under its old path. The other cases move first and rewrite afterwards.
   if (DiskLib_IsSuccess(err) && rewrite == REWRITE_TEXT && link->descriptorEncrypted) {
      if (!genName.empty()) {
         Log("DISKLIB-LIB   : Cannot rename the generation file of '%s'.\n", path);
         err = DISKLIB_MAKE_ERROR(DISKLIBERR_NOTSUPPORTED);
      }
      std::string dir = DiskLibDirOf(newPath);
      for (uint32 i = 0; i < link->numExtents && i < newNames.size(); i++) {
         // The opened disk is given paths in the new directory, not bare names. The list of old
         // names has gaps at the same places, so undoing touches the same extents.
         sealedNew.push_back(newNames[i].empty() ? "" : dir + "/" + newNames[i]);
         sealedOld.push_back(newNames[i].empty() ? "" : extentName(i));
      }
      // The record says that no rewrite follows the moves, but that the old names must be sealed
      // back if the rename is rolled back.
      record.rewrite = NO_REWRITE;
      record.sealed = true;
      record.sealedOld = sealedOld;
      if (DiskLib_IsSuccess(err) && !moves.empty()) {
         // Written before the descriptor is changed: if the process dies between sealing and
         // moving, the recovery knows the old names to put back.
         err = WriteRecord(record);
         recorded = DiskLib_IsSuccess(err);
      }
      if (DiskLib_IsSuccess(err)) {
         err = RenameSealedExtents(oldDesc, sealedNew, ctkName, ring);
      }
      // The names are already in the descriptor, so the rewrite step further down must not run.
      rewrite = NO_REWRITE;
      if (DiskLib_IsSuccess(err)) {
         err = MoveAll(moves);
         if (DiskLib_IsFailure(err)) {
            // MoveAll has put the files back under their old names, so the descriptor has to name
            // those again.
            RenameSealedExtents(oldDesc, sealedOld, std::string(), ring);
         }
      }
   } else if (DiskLib_IsSuccess(err)) {
      record.rewrite = rewrite;
      if (!moves.empty()) {
         err = WriteRecord(record);
         recorded = DiskLib_IsSuccess(err);
      }
      if (DiskLib_IsSuccess(err)) {
         err = MoveAll(moves);
      }
   }
   if (DiskLib_IsSuccess(err) && rewrite != NO_REWRITE) {
      Step((uint32)moves.size());
      // The same choice as in RewriteNames, which makes it after an interruption.
      err = rewrite == REWRITE_TEXT
               ? RewriteDescriptorNames(newDesc, newNames, ctkName, genName)
               : RewriteEmbeddedDescriptor(newDesc, ctkName, genName, ring);
      if (DiskLib_IsFailure(err)) {
         Log("DISKLIB-LIB   : Could not rewrite the descriptor of '%s': %s.\n", newPath,
             DiskLib_Err2String(err));
         // The files are all in place but the descriptor does not name them, so every move is
         // reversed, the descriptor's included.
         UndoMoves(moves, moves.size());
      }
   }
   if (recorded) {
      /* Done or undone in full: the record has nothing left to tell. */
      Step((uint32)moves.size() + 1);
      DropRecord(record);
   }
   if (DiskLib_IsFailure(err)) {
      Log("DISKLIB-LIB   : Failed to replace '%s' : %d.\n", path, (int)err);
   }
   return err;
}

// With three moves and a rewrite after them, a hook set here is called with 0, 1 and 2 before the
// moves, 3 before the rewrite and 4 before the records are removed. While it is NULL, nothing is
// called.
void (*diskLibRenameStepHook)(uint32 step) = NULL;

// Checks the format of a record without touching any file. The size is passed on, so a NUL inside
// the text is seen and refused rather than taken as its end.
Bool
DiskLibRenameRecordParse(const char *text, size_t size)
{
   RenameRecord r;
   return text != NULL && ParseRecord(std::string(text, size), &r);
}

// Finishes or rolls back a rename that was cut off, starting from either the old or the new name.
// Which way it goes depends only on where the pivot file lies now. Every move is tested before it
// is made, so a recovery that was itself interrupted can be run again.
void
DiskLibRenameRecover(const char *path, KeySafeUserRing *ring)
{
   // During a rename on this thread the record belongs to running work and must be left alone.
   if (renameActive || path == NULL) {
      return;
   }
   /* A record cut short while being written: its rename had not begun. */
   std::string partial = RecordName(path) + ".tmp";
   if (Present(partial)) {
      unlink(partial.c_str());
   }
   if (!Present(RecordName(path))) {
      return;
   }
   // Set before the names are rewritten or sealed, since both open the disk and must not start a
   // second recovery.
   RenameActive active;
   RenameRecord r;
   // The record must also name the path it was found beside. A copied or misplaced record is
   // ignored and stays where it is.
   if (!ReadRecord(RecordName(path), &r) || (r.oldDesc != path && r.newDesc != path)) {
      Log("DISKLIB-LIB   : Ignoring the unreadable rename record beside '%s'.\n", path);
      return;
   }
   // ParseRecord has checked that the pivot lies within the list.
   const FileMove &pivot = r.moves[r.pivot];
   // Forward only if the pivot file is gone from its old name and present under the new one. If
   // both exist, as after a move between file systems cut off while copying, the original is still
   // there and the rename is rolled back.
   bool forward = !Present(pivot.from) && Present(pivot.to);
   DiskLibError err = DISKLIBERR_SUCCESS;
   if (forward) {
      /* The disk already answers to its new name: move the rest and name them. */
      for (const FileMove &m : r.moves) {
         // A file is moved only if it is still under its old name and the new one is free, so
         // moves that were already done are passed over.
         if (Present(m.from) && !Present(m.to) && !File_Move(m.from.c_str(), m.to.c_str())) {
            err = MoveError(errno);
         }
      }
      if (DiskLib_IsSuccess(err)) {
         // The descriptor may or may not have been rewritten before the interruption; writing the
         // same names again gives the same result.
         err = RewriteNames(r, ring);
      }
   } else {
      // Newest move first, as in UndoMoves. The test i-- > 0 counts an unsigned index down to 0
      // without wrapping.
      for (size_t i = r.moves.size(); i-- > 0;) {
         const FileMove &m = r.moves[i];
         if (Present(m.to) && !Present(m.from) && !File_Move(m.to.c_str(), m.from.c_str())) {
            err = MoveError(errno);
         }
      }
      // The new names may have been sealed in before the first move, so the old ones are sealed
      // back once the files are in place.
      if (DiskLib_IsSuccess(err) && r.sealed) {
         err = RenameSealedExtents(r.oldDesc, r.sealedOld, std::string(), ring);
      }
   }
   // The record is kept after a failure, so that the next call can try again.
   if (DiskLib_IsFailure(err)) {
      Log("DISKLIB-LIB   : Could not %s the interrupted rename of '%s' to '%s': %s.\n",
          forward ? "finish" : "roll back", r.oldDesc.c_str(), r.newDesc.c_str(),
          DiskLib_Err2String(err));
      return;
   }
   DropRecord(r);
   Log("DISKLIB-LIB   : %s the interrupted rename of '%s' to '%s'.\n",
       forward ? "Finished" : "Rolled back", r.oldDesc.c_str(), r.newDesc.c_str());
}

} // extern "C"

extern "C" {

// The common body of all clones. It checks the request, creates an empty target, opens it, copies
// the data and lets DiskLibCloneFinish complete and close it. With wholeChain the source's links
// are merged into one new disk; otherwise only the top link is cloned, as a child of the same
// parent. keepCapacity leaves the size in params alone, and encRec and enc go to the creation of a
// whole-chain target.
DiskLibError
DiskLibCloneInt(DiskHandle source, DiskLibCreateParams *params, DiskLibProgressFunc pf,
                void *pd, Bool keepCapacity, Bool wholeChain, Bool encRec, int32 enc)
{
   if (!DiskLibIsInitialized()) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_NOINIT);
   }
   DiskLibLogCreateParams(params, FALSE);
   if (!DiskLibHandleIsValid(source) || params == NULL) {
      Log("DISKLIB-LIB   : Invalid handle\n");
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   DiskLibCreateType t = params->createType;
   if (t < 1 || t > 23) {
      Log("DISKLIB-LIB   : Invalid type (%d)\n", t);
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }

   DiskLibInfo *si = NULL;
   DiskLibError err = DiskLib_GetInfo(source, &si);
   if (DiskLib_IsFailure(err)) {
      Log("DISKLIB-LIB   : Failed to clone : %s (%d).\n", DiskLib_Err2String(err), (int)err);
      return err;
   }
   // Frees the source's info on every return below.
   std::unique_ptr<DiskLibInfo, void (*)(DiskLibInfo *)> sourceInfo(si, DiskLib_FreeInfo);
   /* A chain without its base first: a child opened alone has one link too. */
   if (si->parentCID != DISKLINK_NO_PARENT_CID) {
      err = DISKLIB_MAKE_ERROR(DISKLIBERR_PARTIALCHAIN);
   } else if (!wholeChain && si->numLinks < 2) {
      Log("DISKLIB-LIB   : Cannot CloneChild a link with no parent!\n");
      err = DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   if (DiskLib_IsSuccess(err)) {
      uint32 adapter = 0;
      // The source's adapter type, if it is known and not 0, takes the place of the caller's.
      if (DiskLib_IsSuccess(DiskLib_GetAdapterType(source, &adapter)) && adapter != 0) {
         params->adapterType = adapter;
      }
      switch (t) {
      // Types that a clone cannot produce.
      case CREATETYPE_LEGACY_PLAIN: case CREATETYPE_LEGACY_SAFE_RAW:
      case CREATETYPE_FULL_DEVICE: case CREATETYPE_PARTITIONED_DEVICE:
      case CREATETYPE_VPC_FLAT: case CREATETYPE_VPC_SPARSE: case CREATETYPE_PARALLELS:
         Log("DISKLIB-LIB   : Invalid type (%d)\n", t);
         err = DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
         break;
      case CREATETYPE_CUSTOM: {
         SectorType sum = 0;
         for (uint32 i = 0; params->u.custom.extents != NULL && i < params->size.numExtents;
              i++) {
            // For a custom disk the extents decide the size, so their lengths must add up to
            // exactly the source's capacity: 100 + 50 sectors fit a source of 150 only.
            sum += params->u.custom.extents[i].length;
         }
         if (sum != si->capacity) {
            Log("DISKLIB-LIB   : The total capacity of your disk is different than the "
                "source.\n");
            err = DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
         }
         break;
      }
      default:
         // A clone normally has the source's size, whatever the caller put in. GrowMonoSparse asks
         // to keep its own larger value.
         if (!keepCapacity) {
            params->size.capacity = si->capacity;
         }
         break;
      }
   }
   // Saved because the field in params is overwritten for the creation and put back after it.
   uint32 request = params->changeTracking;
   if (DiskLib_IsSuccess(err) && request > DISKLIB_CTK_COPY) {
      Log("DISKLIB-LIB   : Requested change tracking type %d is not supported\n", request);
      err = DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   if (DiskLib_IsSuccess(err) && (request == DISKLIB_CTK_NEW || request == DISKLIB_CTK_COPY) &&
       !DiskLibTypeSupportsChangeTracking(t)) {
      Log("DISKLIB-LIB   : Change tracking not supported for disk type %d\n", t);
      err = DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   if (DiskLib_IsFailure(err)) {
      Log("DISKLIB-LIB   : Failed to clone : %s (%d).\n", DiskLib_Err2String(err), (int)err);
      return err;
   }

   DiskLibTwoPhaseProgress tp;
   memset(&tp, 0, sizeof tp);
   tp.progressFunc = pf;
   tp.progressData = pd;
   // Creating the target is the first phase and copying the data the second, so one progress
   // callback covers both.
   tp.phaseOne = TRUE;
   KeySafeUserRing *ring = params->encParams != NULL ? params->encParams->userRing : NULL;

   /* The target is made untracked; the tracking asked for is given once the data is in. */
   params->changeTracking = DISKLIB_CTK_NONE;
   if (wholeChain) {
      err = DiskLibCreateInt(params, TRUE, encRec, enc, TwoPhaseCB, &tp);
   } else {
      DiskHandle parent = NULL;
      // Link 0 is the source's top and link 1 its parent, which becomes the new child's parent as
      // well. The earlier test for at least two links makes this entry exist. The parent is only
      // read and is closed as soon as the child is made.
      err = DiskLib_Open(si->linkFileNames[1], DISKLIB_OPEN_NOIO | DISKLIB_OPEN_RDONLY, ring,
                         &parent);
      if (DiskLib_IsSuccess(err)) {
         err = DiskLib_CreateChild(parent, params, TwoPhaseCB, &tp);
         DiskLib_Close(parent);
      }
   }
   // params belongs to the caller, so its request is restored before any return, on failure too.
   params->changeTracking = request;
   if (DiskLib_IsFailure(err)) {
      Log("DISKLIB-LIB   : Failed to clone : %s (%d).\n", DiskLib_Err2String(err), (int)err);
      return err;
   }

   /* From here on a failure removes the new disk. */
   std::string targetPath;
   // A custom disk may come without a file name of its own; it is then opened and, if need be,
   // removed through its first extent's file.
   if (params->fileName != NULL) {
      targetPath = params->fileName;
   } else if (t == CREATETYPE_CUSTOM && params->u.custom.extents != NULL &&
              params->u.custom.extents[0].backingFile != NULL) {
      targetPath = params->u.custom.extents[0].backingFile;
   }
   DiskHandle target = NULL;
   uint32 flags = (diskLibMiscOptions.libFlags & 1) ? DISKLIB_OPEN_BUFFERED : 0;
   if (!wholeChain) {
      // A child must be opened with its parents, because CopyChunks compares the source with what
      // the target reads through them.
      flags |= DISKLIB_OPEN_FOLLOW_PARENT;
   }
   err = DiskLib_Open(targetPath.c_str(), flags, ring, &target);
   DiskLibInfo *ti = NULL;
   if (DiskLib_IsSuccess(err)) {
      err = DiskLib_GetInfo(target, &ti);
   }
   // The created disk may differ in size from the request, so its real capacity is compared with
   // the source's before any data is written.
   if (DiskLib_IsSuccess(err) && ti->capacity < si->capacity) {
      Log("DISKLIB-LIB   : The destination disk isn't large enough: %llu < %llu\n",
          (unsigned long long)ti->capacity, (unsigned long long)si->capacity);
      err = DISKLIB_MAKE_ERROR(DISKLIBERR_RAWTOOSMALL);
   }
   // The type of the disk as opened, which decides whether the ends of flat files have to be
   // written; the requested type is the fallback.
   DiskLibCreateType targetType = ti != NULL ? ti->createType : t;
   DiskLib_FreeInfo(ti);
   if (DiskLib_IsSuccess(err)) {
      err = DiskLib_SetIOMode(target, 1);
   }
   if (DiskLib_IsSuccess(err)) {
      err = target->chain->ops->setIOMode(target->chain, 5);
   }
   // The disk database is copied only into a whole-chain clone.
   if (DiskLib_IsSuccess(err) && wholeChain) {
      err = DiskLibCopyDDB(source, target);
   }
   if (DiskLib_IsSuccess(err) && wholeChain &&
       ((t == CREATETYPE_MONOLITHIC_FLAT &&
         params->u.flat.allocType == FLAT_ZERO_PRE_ALLOCATE) ||
        (t == CREATETYPE_TWOGBMAX_FLAT && params->u.split.allocate))) {
      /*
       * Preallocated flat files this clone just made were filled with zeros to their full
       * size, so what the source does not hold is not written a second time.
       */
      target->chain->readsZero = TRUE;
   }

   if (DiskLib_IsSuccess(err)) {
      CloneFinisher *f = new CloneFinisher();
      f->target = target;
      f->sourceCID = si->cid;
      f->changeTracking = request;
      f->sourceTracker = source->changeTracker;
      f->sourceCapacity = si->capacity;
      f->ring = ring;
      target = NULL;                    /* the finisher closes it */
      // The chain's own copy is used only if neither disk is of a grelt type and the source's
      // chain offers one. The other cases go through CopyChunks.
      bool grelt = DiskLibTypeIsGrelt(si->createType) || DiskLibTypeIsGrelt(t);
      if (!grelt && source->chain->ops->copy != NULL) {
         DiskLibError result = DISKLIBERR_ASYNC;
         f->callback = StoreCB;
         f->callbackData = &result;
         DiskHandle tgt = f->target;
         tp.phaseOne = FALSE;
         DiskLib_SetIOMode(source, 3);
         DiskLib_SetIOMode(tgt, 3);
         /*
          * The chain's completion only records the copy's result: the target is finished
          * and closed once the chain has returned and both disks are idle, never from
          * inside the chain's own completion path.
          */
         DiskLibError copied = DISKLIBERR_ASYNC;
         // There are two ways to learn the result. With a return of ASYNC it arrives through
         // StoreCB in copied, so both disks are waited for. With any other return and no callback
         // made, the return value is the result.
         DiskLibError r = source->chain->ops->copy(source->chain, tgt->chain, TwoPhaseCB, &tp,
                                                   StoreCB, &copied, wholeChain);
         if (r == DISKLIBERR_ASYNC) {
            DiskLib_WaitIdle(source);
            DiskLib_WaitIdle(tgt);
         } else if (copied == DISKLIBERR_ASYNC) {
            copied = r;
         }
         // Still unset although both disks are idle: no result ever came, so the copy counts as
         // failed.
         if (copied == DISKLIBERR_ASYNC) {
            Log("DISKLIB-LIB   : The disk copy did not complete.\n");
            copied = DISKLIB_MAKE_ERROR(DISKLIBERR_IOMGR);
         }
         DiskLib_SetIOMode(source, 0);
         // This call runs the callback before it returns, so result holds the final outcome on the
         // next line, errors from setting the content ID, the tracking and the close included.
         DiskLibCloneFinish(f, copied);
         err = result;
      } else {
         tp.phaseOne = FALSE;
         DiskLibError result = DISKLIBERR_ASYNC;
         f->callback = StoreCB;
         f->callbackData = &result;
         // The copy's own error goes into the finisher, which adds its own steps and reports the
         // first failure through result.
         err = CopyChunks(source, f->target, si->capacity, !wholeChain,
                          DiskLibTypeIsFlat(targetType), &tp);
         DiskLibCloneFinish(f, err);
         err = result;
      }
   }
   // Still set only when a step failed before the finisher took over; it must be closed before the
   // files are removed.
   if (target != NULL) {
      DiskLib_Close(target);
   }
   if (DiskLib_IsFailure(err)) {
      // A failure here is only logged. The caller gets the error that stopped the clone.
      DiskLibError uerr = DiskLib_Unlink(targetPath.c_str(), ring);
      if (DiskLib_IsFailure(uerr)) {
         Log("DISKLIB-LIB   : Could not remove the partial clone '%s': %s.\n",
             targetPath.c_str(), DiskLib_Err2String(uerr));
      }
      Log("DISKLIB-LIB   : Failed to clone : %s (%d).\n", DiskLib_Err2String(err), (int)err);
   }
   return err;
}

// Both public clone calls pass through here to take the text encoding from the source, so that the
// new disk can record the same one. The name in what serves only the log.
static DiskLibError
CloneEntry(const char *what, DiskHandle source, DiskLibCreateParams *params,
           DiskLibProgressFunc pf, void *pd, Bool wholeChain)
{
   if (!DiskLibIsInitialized()) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_NOINIT);
   }
   if (!DiskLibHandleIsValid(source)) {
      Log("DISKLIB-LIB   : Invalid handle\n");
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   DiskLibInfo *si = NULL;
   DiskLibError err = DiskLib_GetInfo(source, &si);
   if (DiskLib_IsFailure(err)) {
      Log("DISKLIB-LIB   : %s Failed to get lib info : %s (%d).\n", what,
          DiskLib_Err2String(err), (int)err);
      return err;
   }
   Bool encRec = si->encodingRecorded;
   int32 enc = si->encoding;
   DiskLib_FreeInfo(si);
   return DiskLibCloneInt(source, params, pf, pd, FALSE, wholeChain, encRec, enc);
}

// Clones everything the source reads, all links merged, into one disk that has no parent.
DiskLibError
DiskLib_Clone(DiskHandle source, DiskLibCreateParams *params, DiskLibProgressFunc progress,
              void *progressData)
{
   return CloneEntry("DiskLib_Clone", source, params, progress, progressData, TRUE);
}

// Clones the top link only. The source needs at least two links and a complete chain down to its
// base.
DiskLibError
DiskLib_CloneChild(DiskHandle source, DiskLibCreateParams *params,
                   DiskLibProgressFunc progress, void *progressData)
{
   return CloneEntry("DiskLib_CloneChild", source, params, progress, progressData, FALSE);
}

// Fills out with suggested settings for a clone of source and creates nothing. A legacy disk gives
// legacy sparse; a monolithic one gives a single sparse file if the target's file system can hold
// it; the rest give a split sparse disk.
DiskLibError
DiskLib_GetCloneCreateParams(DiskHandle source, const char *targetPath,
                             DiskLibCreateParams *out)
{
   DiskLibInfo *si = NULL;
   DiskLibError err = DiskLib_GetInfo(source, &si);
   if (DiskLib_IsFailure(err)) {
      return err;
   }
   memset(out, 0, sizeof *out);
   // The path is borrowed, not copied, so targetPath must live as long as the caller uses out.
   out->fileName = const_cast<char *>(targetPath);
   out->encParams = NULL;
   uint64 grain = diskLibMiscOptions.cloneGrainSize;
   DiskLibCreateType t = si->createType;
   if (DiskLibTypeIsLegacy(t)) {
      out->createType = CREATETYPE_LEGACY_SPARSE;
      out->u.legacy.dynamicAllocGT = FALSE;
   } else if (DiskLibTypeIsMonolithic(t)) {
      /* The data plus two four-sector grain tables for every 512 grains. */
      SectorType cap = si->capacity;
      // Rounded up to whole tables. With 128-sector grains a table covers 512 * 128 = 65536
      // sectors, so a disk of 2097152 sectors needs 32 pairs, or 8 * 32 = 256 sectors. A grain
      // size of 0 would divide by zero and counts as no tables.
      uint64 tables = grain != 0 ? 8 * ((cap + 512 * grain - 1) / (512 * grain)) : 0;
      // The largest size the file could reach is tested, not the space in use now, because a
      // sparse file can later fill up completely.
      out->createType = File_SupportsFileSize(targetPath, (cap + tables) * 512)
                           ? CREATETYPE_MONOLITHIC_SPARSE : CREATETYPE_TWOGBMAX_SPARSE;
   } else {
      out->createType = CREATETYPE_TWOGBMAX_SPARSE;
   }
   if (out->createType != CREATETYPE_LEGACY_SPARSE) {
      out->u.sparse.grainSize = grain;
   }
   DiskLib_FreeInfo(si);
   return DISKLIBERR_SUCCESS;
}

} // extern "C"

namespace {

/* The disk database read before a grow, written back after it. */
struct SavedDB {
   std::vector<std::pair<std::string, std::string>> entries;
};

// Collects each name with its value. Names without a readable value are left out, and a missing
// name list gives an empty result. The list, its names and the values are heap blocks freed here.
void
SaveDB(DiskHandle h, SavedDB *db)
{
   char **names = DiskLib_DBGetNames(h);
   for (char **p = names; p != NULL && *p != NULL; p++) {
      char *value = NULL;
      if (DiskLib_IsSuccess(h->chain->ops->dbGet(h->chain, *p, &value, FALSE)) &&
          value != NULL) {
         db->entries.emplace_back(*p, value);
      }
      free(value);
      free(*p);
   }
   free(names);
}

std::string
SizeText(SectorType sectors)
{
   return Owned(StrUtil_FormatSizeInBytes(sectors * 512));
}

/*
 * A single-file sparse disk grows by a clone at the new size beside it. The original
 * stays as it is until the grown copy replaces it in one rename.
 */
DiskLibError
GrowMonoSparse(DiskHandle *hp, const std::string &path, SectorType newCapacity,
               uint32 adapter, const DiskLibInfo *info, KeySafeUserRing *ring)
{
   // On an early failure the handle in *hp stays open for the caller to close. Once the clone has
   // succeeded, the handle is closed here and *hp set to NULL, whether or not the steps after it
   // succeed.
   DiskHandle h = *hp;
   std::string tmp = path + (diskLibMiscOptions.tmpSuffix != NULL ? diskLibMiscOptions.tmpSuffix
                                                                 : ".tmp");
   // For a while both copies exist, so the file system needs room for the data in use plus a
   // reserve given in sectors. A negative result means that the free space is unknown and counts
   // as too little.
   int64 freeBytes = File_GetFreeSpace(DiskLibDirOf(tmp).c_str());
   uint64 need = info->allocatedBytes + diskLibMiscOptions.freeSpaceReserve * 512;
   if (freeBytes < 0 || (uint64)freeBytes < need) {
      Log("DISKLIB-LIB   : Not enough space to grow '%s': %llu bytes needed.\n", path.c_str(),
          (unsigned long long)need);
      return DISKLIB_MAKE_ERROR(DISKLIBERR_NOSPACE);
   }
   DiskLibCreateParams p;
   memset(&p, 0, sizeof p);
   p.adapterType = adapter;
   p.createType = CREATETYPE_MONOLITHIC_SPARSE;
   // The recorded changes are carried over to the grown disk rather than started afresh.
   p.changeTracking = h->changeTracker != NULL ? DISKLIB_CTK_COPY : DISKLIB_CTK_NONE;
   p.fileName = const_cast<char *>(tmp.c_str());
   p.size.capacity = newCapacity;
   // The source's grain size is kept; a disk that reports none gets 128 sectors.
   p.u.sparse.grainSize = info->firstExtentGrainSize != 0 ? info->firstExtentGrainSize : 128;
   p.u.sparse.compression = info->compression;
   // The first TRUE keeps the new capacity in p, which would otherwise be replaced by the
   // source's; the second clones the whole chain. No progress is reported for this kind of grow.
   DiskLibError err = DiskLibCloneInt(h, &p, NULL, NULL, TRUE, TRUE, info->encodingRecorded,
                                      info->encoding);
   if (DiskLib_IsFailure(err)) {
      return err;
   }
   std::string tmpCtk = Owned(ChangeTracker_PathForDisk(tmp.c_str()));
   std::string ctk = Owned(ChangeTracker_PathForDisk(path.c_str()));
   // Found out while the old disk is still open, since the tracker is reached through its handle.
   bool tracked = h->changeTracker != NULL && File_Exists(tmpCtk.c_str());
   /*
    * The generation file stays where it is and goes on for the grown disk: the copy was
    * made without one, and its numbers of the old chunks still hold.
    */
   std::string genName;
   {
      ChainInfoHolder ci;
      if (DiskLib_IsSuccess(h->chain->ops->getInfo(h->chain, &ci.info)) &&
          ci.info->linkInfo[0]->genFileName != NULL) {
         genName = DiskLibBaseOf(ci.info->linkInfo[0]->genFileName);
      }
   }
   // The original is closed before its file is replaced.
   DiskLib_Close(h);
   *hp = NULL;

   /* rename(2) replaces the original at once; a copy over it could leave it half written. */
   if (Posix_Rename(tmp.c_str(), path.c_str()) != 0) {
      // The original disk is untouched at this point, so only the grown copy is removed and the
      // disk keeps its old size.
      err = MoveError(errno);
      Log("Failed to rename temporary disk: %s (%d).\n", DiskLib_Err2String(err), (int)err);
      if (DiskLib_IsFailure(DiskLib_Unlink(tmp.c_str(), ring))) {
         Log("DISKLIB-LIB   : The temporary disk '%s' is left behind.\n", tmp.c_str());
      }
      return err;
   }
   // A tracking file that cannot be moved is only a warning, because the grown disk has already
   // replaced the original.
   if (tracked && Posix_Rename(tmpCtk.c_str(), ctk.c_str()) != 0) {
      Log("DISKLIB-LIB   :Warning: Could not move the change tracking file '%s'.\n",
          tmpCtk.c_str());
   }
   // The clone was made under the temporary name, so the descriptor inside it has to be given the
   // final names.
   return RewriteEmbeddedDescriptor(path, tracked ? DiskLibBaseOf(ctk) : "", genName, ring);
}

/* The extents that grow a disk in place by its type, with the names they own. */
struct GrowExtents {
   // The backingFile of each entry points into the string with the same index in names. The two
   // vectors have to be kept together, and names must not change once the pointers are set.
   std::vector<DiskLibExtentCreateParam> params;
   std::vector<std::string> names;
   // TRUE when the entry describes the existing extent at its full new size; FALSE when the
   // entries are added after those the disk has.
   Bool replace = FALSE;
};

DiskLibError
MakeGrowExtents(const std::string &path, DiskLibCreateType type, const DiskChainInfo *ci,
                const DiskLibInfo *info, SectorType newCapacity, bool thin, GrowExtents *g)
{
   const DiskLinkInfo *link = ci->linkInfo[0];
   // The caller has already made sure that the new capacity is larger, so this does not wrap.
   SectorType added = newCapacity - info->capacity;
   // Adds a zeroed entry and returns a pointer to it. The pointer holds only until the next call,
   // which may move the vector's contents.
   auto add = [&](std::string name, uint32 extType, SectorType length) {
      g->names.push_back(std::move(name));
      DiskLibExtentCreateParam p;
      memset(&p, 0, sizeof p);
      p.perm = EXTENT_ACCESS_RW;
      p.length = length;
      p.type = extType;
      g->params.push_back(p);
      return &g->params.back();
   };
   switch (type) {
   case CREATETYPE_MONOLITHIC_FLAT:
   case CREATETYPE_GRELT: {
      std::string name = Owned(DiskLibExtentName(path.c_str(), -1, "flat"));
      // The length is the whole new capacity, not just the added part, since this entry replaces
      // the old one.
      DiskLibExtentCreateParam *p =
         add(name, type == CREATETYPE_GRELT ? EXTENT_GRELT : EXTENT_FLAT, newCapacity);
      /*
       * The existing file, not created; it is zero-filled from its current end. The
       * offset of the data in the file stays 0: the old size only says where filling
       * starts, which the flat extent finds out by itself.
       */
      if (type == CREATETYPE_GRELT) {
         // A thin disk stays thin: the new part is allocated when it is first written.
         p->u.grelt.allocateOnDemand = thin ? 1 : 0;
      } else {
         p->u.flat.allocate = FLAT_ZERO_PRE_ALLOCATE;
      }
      g->replace = TRUE;
      break;
   }
   case CREATETYPE_TWOGBMAX_SPARSE:
   case CREATETYPE_TWOGBMAX_FLAT: {
      bool sparse = type == CREATETYPE_TWOGBMAX_SPARSE;
      SectorType split = sparse ? diskLibMiscOptions.sparseSplitSize
                                : diskLibMiscOptions.flatSplitSize;
      // New files continue the numbering of those the disk has. With 3 extents, 10 sectors to add
      // and a split size of 4, extents 3, 4 and 5 get 4, 4 and 2 sectors. The last existing extent
      // is not enlarged.
      uint32 first = link->numExtents;
      for (uint32 i = 0; added > 0; i++) {
         SectorType n = MIN(added, split);
         DiskLibExtentCreateParam *p =
            add(Owned(DiskLibExtentName(path.c_str(), (int)(first + i), sparse ? "s" : "f")),
                sparse ? EXTENT_SPARSE : EXTENT_FLAT, n);
         if (sparse) {
            // The added extents take the grain size and the compression of the disk's first one.
            p->u.sparse.grainSize = link->firstExtentWord;
            p->u.sparse.compression = link->numExtents > 0
                                         ? link->extentInfo[0]->compression : 0;
            p->u.sparse.sparseLegacyType = 1;
         } else {
            p->u.flat.create = TRUE;
            p->u.flat.allocate = FLAT_ZERO_PRE_ALLOCATE;
         }
         added -= n;
      }
      break;
   }
   default:
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   // Done only now that all names are in: adding another string could move the earlier ones and
   // leave their pointers dangling.
   for (size_t i = 0; i < g->params.size(); i++) {
      g->params[i].backingFile = const_cast<char *>(g->names[i].c_str());
   }
   return DISKLIBERR_SUCCESS;
}

// Grows the types that can take larger or further extents without a copy. The caller keeps the
// handle and closes it in either case.
DiskLibError
GrowInPlace(DiskHandle h, const std::string &path, DiskLibCreateType type, uint32 adapter,
            const DiskLibInfo *info, SectorType newCapacity, DiskLibProgressFunc pf, void *pd)
{
   ChainInfoHolder ci;
   DiskLibError err = h->chain->ops->getInfo(h->chain, &ci.info);
   if (DiskLib_IsFailure(err)) {
      return err;
   }
   GrowExtents g;
   err = MakeGrowExtents(path, type, ci.info, info, newCapacity,
                         type == CREATETYPE_GRELT && DiskLibIsThinProvisioned(h) == TRUE, &g);
   if (DiskLib_IsFailure(err)) {
      return err;
   }
   // This request is only used to check the space; it holds the same extents that are handed to
   // the chain below.
   DiskLinkCreateParams req;
   memset(&req, 0, sizeof req);
   req.adapterType = adapter;
   req.version = 1;
   req.numExtents = (uint32)g.params.size();
   req.extents = g.params.data();
   err = DiskLibCheckSpace(&req);
   if (DiskLib_IsFailure(err)) {
      return err;
   }
   err = h->chain->ops->addExtents(h->chain, g.params.data(), (uint32)g.params.size(), type,
                                   g.replace, pf, pd);
   // The tracker must cover the new size too. If it cannot be resized the disk has grown all the
   // same, so this is a warning and not an error.
   if (DiskLib_IsSuccess(err) && h->changeTracker != NULL) {
      uint32 terr = ChangeTracker_Resize(h->changeTracker, newCapacity);
      if (terr != 0) {
         Log("DISKLIB-LIB   :Warning: Could not resize the change tracking info: %s.\n",
             ChangeTracker_ErrorString(terr));
      }
   }
   return err;
}

} // namespace

extern "C" {

// Opens the disk, saves its database, grows it either through a copy or in place, closes it, and
// opens it again to restore its identity, its database and, on request, its geometry. Progress is
// reported only for the growth in place.
DiskLibError
DiskLib_Grow(const char *path, KeySafeUserRing *ring, SectorType newCapacity,
             Bool updateGeometry, DiskLibProgressFunc progress, void *progressData)
{
   if (!DiskLibIsInitialized()) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_NOINIT);
   }
   if (path == NULL) {
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   DiskHandle h = NULL;
   DiskLibError err = DiskLib_Open(path, DISKLIB_OPEN_LOCK | DISKLIB_OPEN_BUFFERED, ring, &h);
   if (DiskLib_IsFailure(err)) {
      Log("DISKLIB-LIB   : Unable to open disk '%s' : %s (%d).\n", path,
          DiskLib_Err2String(err), (int)err);
      Log("DISKLIB-LIB   : Failed to grow disk '%s' : %s (%d).\n", path,
          DiskLib_Err2String(err), (int)err);
      return err;
   }
   DiskLibInfo *info = NULL;
   uint32 adapter = 0;
   SavedDB saved;
   DiskLibCreateType type = CREATETYPE_NONE;
   char *typeName = NULL;
   // Tells whether the grow itself was started; the steps after reopening depend on it.
   bool growStep = false;

   err = DiskLib_GetInfo(h, &info);
   if (DiskLib_IsFailure(err)) {
      Log("DISKLIB-LIB   : Unable to get information for '%s' : %s (%d).\n", path,
          DiskLib_Err2String(err), (int)err);
   } else if (info->numLinks > 1 || info->parentCID != DISKLINK_NO_PARENT_CID) {
      // A disk that has a parent, opened with it or alone, is refused.
      Log("DISKLIB-LIB   : Cannot grow child disk.\n");
      err = DISKLIB_MAKE_ERROR(DISKLIBERR_PARTIALCHAIN);
   }
   if (DiskLib_IsSuccess(err)) {
      type = info->createType;
      typeName = DiskLib_CreateTypeToString(type);
      err = DiskLib_GetAdapterType(h, &adapter);
      if (DiskLib_IsFailure(err)) {
         Log("DISKLIB-LIB   : Unable to get adaptertype for '%s' : %s (%d)\n", path,
             DiskLib_Err2String(err), (int)err);
      }
   }
   if (DiskLib_IsSuccess(err) && !DiskLibTypeIsGrowable(type)) {
      Log("DISKLIB-LIB   : Grow operation not implemented for createType = %s\n",
          typeName != NULL ? typeName : "");
      err = DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   if (DiskLib_IsSuccess(err)) {
      // Read while the old disk is open; a grow through a clone closes that handle.
      SaveDB(h, &saved);
      Log("DISKLIB-LIB   : Growing disk '%s' : createType = %s\n", path, typeName);
      Log("DISKLIB-LIB   : Growing disk '%s' : capacity = %llu sectors - %s\n", path,
          (unsigned long long)info->capacity, SizeText(info->capacity).c_str());
      Log("DISKLIB-LIB   : Growing disk '%s' : new capacity = %llu sectors - %s\n", path,
          (unsigned long long)newCapacity, SizeText(newCapacity).c_str());
      // The size as requested must be larger. This is tested before rounding, so a request for the
      // present size is not rounded up into a grow.
      if (newCapacity <= info->capacity) {
         Log("DISKLIB-LIB   : capacity needs to be bigger than : %llu (%llu)\n.",
             (unsigned long long)info->capacity, (unsigned long long)newCapacity);
         err = DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
      } else if (DiskLibTypeIsSparse(type) && info->firstExtentGrainSize != 0) {
         uint64 g = info->firstExtentGrainSize;
         // Rounded up to whole grains: a request for 1000 sectors with a grain of 128 becomes 1127
         // / 128 = 8 grains, or 1024 sectors.
         newCapacity = (newCapacity + g - 1) / g * g;
      }
   }
   if (DiskLib_IsSuccess(err)) {
      growStep = true;
      std::string p = path;
      if (type == CREATETYPE_MONOLITHIC_SPARSE) {
         // The handle is passed by address because the copy replaces the file and closes it; h is
         // NULL afterwards if that happened.
         err = GrowMonoSparse(&h, p, newCapacity, adapter, info, ring);
      } else {
         err = GrowInPlace(h, p, type, adapter, info, newCapacity, progress, progressData);
      }
      if (DiskLib_IsFailure(err)) {
         Log("DISKLIB-LIB   : Unable to grow disk '%s' : %s (%d).\n", path,
             DiskLib_Err2String(err), (int)err);
      }
   }
   // The disk is closed before it is opened again below without data I/O.
   if (h != NULL) {
      DiskLib_Close(h);
      h = NULL;
   }

   if (DiskLib_IsSuccess(err) && growStep) {
      err = DiskLib_Open(path, DISKLIB_OPEN_NOIO | DISKLIB_OPEN_LOCK, ring, &h);
      if (DiskLib_IsFailure(err)) {
         Log("DISKLIB-LIB   : Unable to open disk '%s' : %s (%d).\n", path,
             DiskLib_Err2String(err), (int)err);
      }
      DiskLibInfo *now = NULL;
      if (DiskLib_IsSuccess(err)) {
         err = DiskLib_GetInfo(h, &now);
      }
      if (DiskLib_IsSuccess(err)) {
         /* The disk keeps its identity: type and content IDs as before the grow. */
         now->createType = info->createType;
         now->cid = info->cid;
         now->parentCID = info->parentCID;
         err = DiskLib_SetInfo(h, now);
         if (DiskLib_IsFailure(err)) {
            Log("DISKLIB-LIB   : Unable to set info '%s' : %s (%d).\n", path,
                DiskLib_Err2String(err), (int)err);
         }
      }
      // The capacity reported by the reopened disk is used for the geometry; the requested one
      // only stands in if no info could be read.
      SectorType capacity = now != NULL ? now->capacity : newCapacity;
      DiskLib_FreeInfo(now);
      bool dbFailed = false;
      for (size_t i = 0; DiskLib_IsSuccess(err) && i < saved.entries.size(); i++) {
         // Every saved entry is written back in its old order, and the first failure ends the loop
         // and becomes the result.
         DiskLibError e = h->chain->ops->dbSet(h->chain, saved.entries[i].first.c_str(),
                                               saved.entries[i].second.c_str(), FALSE);
         if (DiskLib_IsFailure(e)) {
            Log("DISKLIB-LIB   : Failed to set DDB %s (%d).\n",
                saved.entries[i].first.c_str(), (int)e);
            dbFailed = true;
            err = e;
         }
      }
      // Comes after the saved entries, so that an older geometry among them cannot overwrite the
      // new one.
      if (DiskLib_IsSuccess(err) && !dbFailed && updateGeometry) {
         DiskGeometry geo;
         // Derived from the adapter type and the new capacity; a capacity for which none can be
         // worked out fails the call, although the disk has already grown.
         if (!DiskGeo_GetGeometry(adapter, capacity, &geo)) {
            Log("DISKLIB-LIB   : Invalid disk size of %llu sectors specified\n",
                (unsigned long long)capacity);
            err = DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
         } else {
            err = DiskLibSetGeometry(h, &geo, FALSE);
            if (DiskLib_IsFailure(err)) {
               Log("DISKLIB-LIB   : Unable to set geometry '%s' : %s (%d).\n", path,
                   DiskLib_Err2String(err), (int)err);
            }
         }
      }
      if (h != NULL) {
         // An error from closing is reported only if nothing failed before it.
         DiskLibError cerr = DiskLib_Close(h);
         if (DiskLib_IsSuccess(err)) {
            err = cerr;
         }
      }
   }
   if (DiskLib_IsFailure(err)) {
      Log("DISKLIB-LIB   : Failed to grow disk '%s' : %s (%d).\n", path,
          DiskLib_Err2String(err), (int)err);
   }
   free(typeName);
   DiskLib_FreeInfo(info);
   return err;
}

} // extern "C"
