/*
 * Parallels 3.x bundle descriptors: "DiskDescriptor.xml" read through libxml2, which is
 * loaded by file name the first time a bundle is parsed, and the descriptor of a bundle
 * member built from it.
 *
 * The XML comes from whoever made the bundle, so it is parsed without network access and
 * without substituting entities, and an image file it names must stay inside the bundle
 * directory.
 */
#define ZV_SOURCE_FILE "lib/disklib/parallelsBundle"

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "diskLibPending.h"
#include "log.h"
#include "parallelsBundle.h"
#include "safeAlloc.h"
#include "str.h"
#include "strutil.h"
#include "util.h"
#include "vm_assert.h"

namespace {

/*
 * The leading fields of libxml2's node, node-set and XPath result records, which are
 * part of its stable binary interface; only these are read.
 */
struct XmlNode {
   // Not read, like last, parent, prev, doc and ns, but each of these keeps the fields after it at
   // libxml2's offsets. Records are used only through pointers that the library returns, as its
   // own node is longer than this.
   void *priv;
   int type;
   const unsigned char *name;
   XmlNode *children;
   XmlNode *last;
   XmlNode *parent;
   XmlNode *next;
   XmlNode *prev;
   void *doc;
   void *ns;
   unsigned char *content;
};

struct XmlNodeSet {
   int nodeNr;
   int nodeMax;
   XmlNode **nodeTab;
};

struct XmlXPathObject {
   int type;
   // Meaningful only when type is XPATH_NODESET, and may still be null; Query checks both.
   XmlNodeSet *nodesetval;
};

constexpr int XML_ELEMENT_NODE = 1;
constexpr int XML_TEXT_NODE = 3;
constexpr int XML_CDATA_SECTION_NODE = 4;
constexpr int XPATH_NODESET = 1;

/* Parser options: no network, no error or warning output; entities stay unsubstituted. */
constexpr int XML_PARSE_NOERROR = 1 << 5;
constexpr int XML_PARSE_NOWARNING = 1 << 6;
constexpr int XML_PARSE_NONET = 1 << 11;

// The libxml2 entry points, looked up at run time so that the program starts without the library.
struct XmlLib {
   // Non-null means that every pointer below is filled in; LoadXml relies on this to skip the
   // loading.
   void *handle = nullptr;
   void (*setGenericErrorFunc)(void *, void (*)(void *, const char *, ...));
   void *(*readFile)(const char *, const char *, int);
   void *(*xpathNewContext)(void *);
   XmlXPathObject *(*xpathEval)(const unsigned char *, void *);
   void (*xpathFreeContext)(void *);
   void (*xpathFreeObject)(XmlXPathObject *);
   void (*freeDoc)(void *);
   void (*cleanupParser)(void);
   int (*strEqual)(const unsigned char *, const unsigned char *);
};

// Guards xmlLib and xmlNames. Child and the Read functions use xmlLib without locking, so they may
// run only inside ParallelsParser_Parse, which holds this throughout.
std::mutex xmlLock;
XmlLib xmlLib;
// Tried in order. The plain name often exists only where development files are installed, so the
// versioned name is the fallback.
std::vector<std::string> xmlNames = {"libxml2.so", "libxml2.so.2"};

// Installed in place of libxml2's default handler, which writes to stderr.
void
IgnoreXmlError(void *, const char *, ...)
{
}

/* Loads libxml2 once (under xmlLock); false when it or one of its functions is missing. */
bool
LoadXml()
{
   if (xmlLib.handle != nullptr) {
      return true;
   }
   void *h = nullptr;
   for (const std::string &name : xmlNames) {
      h = Util_Dlopen(name.c_str(), RTLD_LAZY | RTLD_GLOBAL);
      if (h != nullptr) {
         break;
      }
   }
   if (h == nullptr) {
      Log("DISKLIB-DSCPTR: libxml2 could not be loaded: Parallels bundles cannot be read.\n");
      return false;
   }
   // Filled as a local copy and published only when complete. A missing function therefore leaves
   // xmlLib.handle null, and the next parse tries again from the start.
   XmlLib lib;
   struct Sym {
      const char *name;
      void **slot;
   } syms[] = {
      {"xmlSetGenericErrorFunc", (void **)&lib.setGenericErrorFunc},
      {"xmlReadFile", (void **)&lib.readFile},
      {"xmlXPathNewContext", (void **)&lib.xpathNewContext},
      {"xmlXPathEval", (void **)&lib.xpathEval},
      {"xmlXPathFreeContext", (void **)&lib.xpathFreeContext},
      {"xmlXPathFreeObject", (void **)&lib.xpathFreeObject},
      {"xmlFreeDoc", (void **)&lib.freeDoc},
      {"xmlCleanupParser", (void **)&lib.cleanupParser},
      {"xmlStrEqual", (void **)&lib.strEqual},
   };
   for (const Sym &s : syms) {
      *s.slot = dlsym(h, s.name);
      if (*s.slot == nullptr) {
         Log("DISKLIB-DSCPTR: libxml2 lacks %s: Parallels bundles cannot be read.\n", s.name);
         dlclose(h);
         return false;
      }
   }
   lib.setGenericErrorFunc(nullptr, IgnoreXmlError);
   lib.handle = h;
   xmlLib = lib;
   return true;
}

// One image file of a storage; the GUID names the snapshot whose data it holds.
struct Image {
   std::string guid, type, file;
   // False when the Flags element is absent or has no text; the link info then carries NULL flags.
   bool hasFlags = false;
   std::string flags;
};

// A sector range of the disk, with one image per snapshot that has data for it. The end is
// exclusive: the next storage starts at that same number.
struct Storage {
   uint32 start, end, blockSize;
   std::vector<Image> images;
};

/* A bundle member name must name a file inside the bundle directory. */
bool
StaysInBundle(const std::string &name)
{
   if (name.empty() || name[0] == '/') {
      return false;
   }
   size_t pos = 0;
   // Checks one path component at a time. "a/../b" is refused at its second component, while
   // "a..b" passes because only a component that is exactly ".." counts. The <= allows for the
   // empty component after a trailing slash.
   while (pos <= name.size()) {
      size_t slash = name.find('/', pos);
      size_t end = slash == std::string::npos ? name.size() : slash;
      if (name.compare(pos, end - pos, "..") == 0 && end - pos == 2) {
         return false;
      }
      pos = end + 1;
   }
   return true;
}

/* The text of an element: the content of its first child, when that is text. */
bool
ElementText(const XmlNode *n, std::string *out)
{
   // Only the first child counts, so an empty element fails, and text that follows a comment or an
   // entity reference is not included.
   const XmlNode *c = n->children;
   if (c == nullptr || (c->type != XML_TEXT_NODE && c->type != XML_CDATA_SECTION_NODE) ||
       c->content == nullptr) {
      return false;
   }
   *out = (const char *)c->content;
   return true;
}

// Looks at direct children only and returns the first match. Text nodes, such as the line breaks
// between elements, are skipped.
const XmlNode *
Child(const XmlNode *n, const char *name)
{
   for (const XmlNode *c = n->children; c != nullptr; c = c->next) {
      if (c->type == XML_ELEMENT_NODE && xmlLib.strEqual(c->name, (const unsigned char *)name)) {
         return c;
      }
   }
   return nullptr;
}

bool
ChildText(const XmlNode *n, const char *name, std::string *out)
{
   const XmlNode *c = Child(n, name);
   return c != nullptr && ElementText(c, out);
}

/* Numbers as "123", "0x7b" or "0173"; blanks around them are allowed, nothing else. */
bool
ChildNumber(const XmlNode *n, const char *name, uint32 *out)
{
   std::string s;
   if (!ChildText(n, name, &s)) {
      return false;
   }
   static const char blanks[] = " \t\r\n";
   size_t b = s.find_first_not_of(blanks);
   if (b == std::string::npos) {
      return false;
   }
   // Cuts the blanks from both ends: for "  123\n", b is 2 and the last non-blank is at 4, which
   // leaves the 3 characters "123".
   s = s.substr(b, s.find_last_not_of(blanks) - b + 1);
   return StrUtil_StrToUint(out, s.c_str());
}

} // namespace

// The parsed bundle. It holds its own copies of all strings, so it outlives the XML document and
// needs neither libxml2 nor xmlLock once built.
struct ParallelsDescriptor {
   uint32 diskSize = 0xFFFFFFFFu;
   uint32 cylinders = 0xFFFFFFFFu;
   uint32 heads = 0xFFFFFFFFu;
   uint32 sectors = 0xFFFFFFFFu;
   // Maps a snapshot's GUID to the GUID of its parent; a snapshot without a parent maps to
   // PARALLELS_NULL_GUID.
   std::map<std::string, std::string> parents;
   std::vector<Storage> storages;             /* the reverse of the file's order */
};

namespace {

/* Runs one query; the callback sees the node set (possibly empty) and says whether it fits. */
template <typename Fn>
bool
Query(void *ctx, const char *expr, Fn fn)
{
   // The result object is freed before returning, so the callback must copy what it needs and not
   // keep the node set.
   XmlXPathObject *obj = xmlLib.xpathEval((const unsigned char *)expr, ctx);
   if (obj == nullptr) {
      return false;
   }
   bool ok = false;
   if (obj->type == XPATH_NODESET && obj->nodesetval != nullptr) {
      ok = fn(obj->nodesetval);
   }
   xmlLib.xpathFreeObject(obj);
   return ok;
}

bool
ReadDiskParameters(void *ctx, ParallelsDescriptor *d)
{
   return Query(ctx, "//Disk_Parameters", [&](XmlNodeSet *set) {
      if (set->nodeNr < 1) {
         return false;
      }
      // Only the first Disk_Parameters element is used. All four numbers are required, and the
      // first bad one fails the parse.
      const XmlNode *n = set->nodeTab[0];
      return ChildNumber(n, "Disk_size", &d->diskSize) &&
             ChildNumber(n, "Cylinders", &d->cylinders) &&
             ChildNumber(n, "Heads", &d->heads) && ChildNumber(n, "Sectors", &d->sectors);
   });
}

bool
ReadSnapshots(void *ctx, ParallelsDescriptor *d)
{
   return Query(ctx, "//Snapshots/Shot", [&](XmlNodeSet *set) {
      if (set->nodeNr < 1) {
         return false;
      }
      for (int i = 0; i < set->nodeNr; i++) {
         std::string guid, parent;
         // A repeated GUID makes emplace report false and fails the whole parse, so each snapshot
         // has exactly one parent.
         if (!ChildText(set->nodeTab[i], "GUID", &guid) ||
             !ChildText(set->nodeTab[i], "ParentGUID", &parent) ||
             !d->parents.emplace(guid, parent).second) {
            return false;
         }
      }
      return true;
   });
}

// Start, End, Blocksize and at least one Image are required in each storage, and a bad one rejects
// the whole bundle. An empty node set is accepted here; ParallelsParserGetLinkInfo then finds no
// image and fails.
bool
ReadStorages(void *ctx, ParallelsDescriptor *d)
{
   return Query(ctx, "//StorageData/Storage", [&](XmlNodeSet *set) {
      for (int i = 0; i < set->nodeNr; i++) {
         const XmlNode *n = set->nodeTab[i];
         Storage s;
         if (!ChildNumber(n, "Start", &s.start) || !ChildNumber(n, "End", &s.end) ||
             !ChildNumber(n, "Blocksize", &s.blockSize)) {
            return false;
         }
         for (const XmlNode *c = n->children; c != nullptr; c = c->next) {
            if (c->type != XML_ELEMENT_NODE ||
                !xmlLib.strEqual(c->name, (const unsigned char *)"Image")) {
               continue;
            }
            Image img;
            if (!ChildText(c, "GUID", &img.guid) || !ChildText(c, "Type", &img.type) ||
                !ChildText(c, "File", &img.file)) {
               return false;
            }
            // Checked while reading, so every file name that reaches the descriptor has passed and
            // later code can join it to the bundle directory.
            if (!StaysInBundle(img.file)) {
               Log("DISKLIB-DSCPTR: Bundle image \"%s\" lies outside the bundle.\n",
                   img.file.c_str());
               return false;
            }
            img.hasFlags = ChildText(c, "Flags", &img.flags);
            s.images.push_back(img);
         }
         if (s.images.empty()) {
            return false;
         }
         // Inserting at the front is what reverses the order, and searches that stop at the first
         // match therefore prefer the storage latest in the file.
         d->storages.insert(d->storages.begin(), s);
      }
      return true;
   });
}

// Compares the name exactly as the XML spells it, without normalising paths.
const Image *
FindImageByFile(const ParallelsDescriptor *d, const std::string &file)
{
   for (const Storage &s : d->storages) {
      for (const Image &img : s.images) {
         if (img.file == file) {
            return &img;
         }
      }
   }
   return nullptr;
}

} // namespace

extern "C" {

// Replaces the names to try and forces a fresh load at the next parse. The strings are copied, so
// the caller's array may go away; a NULL array restores the defaults and count is ignored.
void
ParallelsParserSetLibraryNames(const char *const *names, uint32 count)
{
   std::lock_guard<std::mutex> g(xmlLock);
   xmlLib = XmlLib();           /* a loaded library stays mapped; we only forget it */
   xmlNames.clear();
   if (names == NULL) {
      xmlNames = {"libxml2.so", "libxml2.so.2"};
   } else {
      for (uint32 i = 0; i < count; i++) {
         xmlNames.push_back(names[i]);
      }
   }
}

// On success the caller owns *state and must release it with ParallelsParser_Free. On failure
// *state is NULL and there is nothing to release.
Bool
ParallelsParser_Parse(const char *path, ParallelsDescriptor **state)
{
   *state = NULL;
   std::lock_guard<std::mutex> g(xmlLock);
   if (!LoadXml()) {
      return FALSE;
   }
   ParallelsDescriptor *d = new ParallelsDescriptor;
   void *doc = xmlLib.readFile(path, NULL, XML_PARSE_NONET | XML_PARSE_NOERROR |
                                              XML_PARSE_NOWARNING);
   if (doc == NULL) {
      delete d;
      return FALSE;
   }
   bool ok = false;
   void *ctx = xmlLib.xpathNewContext(doc);
   if (ctx != NULL) {
      // The reads stop at the first failure, and the partly filled descriptor is deleted below.
      // The context is freed before the document it refers to.
      ok = ReadDiskParameters(ctx, d) && ReadSnapshots(ctx, d) && ReadStorages(ctx, d);
      xmlLib.xpathFreeContext(ctx);
   }
   xmlLib.freeDoc(doc);
   if (!ok) {
      delete d;
      return FALSE;
   }
   *state = d;
   return TRUE;
}

void
ParallelsParser_Free(ParallelsDescriptor *state)
{
   delete state;
}

void
ParallelsParserGetGeometry(const ParallelsDescriptor *d, uint32 *diskSize, uint32 *cylinders,
                           uint32 *heads, uint32 *sectors)
{
   *diskSize = d->diskSize;
   *cylinders = d->cylinders;
   *heads = d->heads;
   *sectors = d->sectors;
}

// Has three outcomes: FALSE when the GUID is unknown or its parent has no image, TRUE with a NULL
// file for a snapshot without a parent, and TRUE with a string that the caller must free.
Bool
ParallelsParserGetParent(const ParallelsDescriptor *d, const char *guid, char **parentFile)
{
   *parentFile = NULL;
   // A NULL guid is looked up as "", because a std::string cannot be built from a null pointer.
   auto it = d->parents.find(guid != NULL ? guid : "");
   if (it == d->parents.end()) {
      return FALSE;
   }
   if (it->second == PARALLELS_NULL_GUID) {
      return TRUE;
   }
   for (const Storage &s : d->storages) {
      for (const Image &img : s.images) {
         if (img.guid == it->second) {
            *parentFile = Util_SafeStrdup(img.file.c_str());
            return TRUE;
         }
      }
   }
   return FALSE;
}

void
ParallelsParser_FreeLinkInfo(ParallelsLinkInfo *list)
{
   while (list != NULL) {
      // Read before the node is freed, since the link lives inside it.
      ParallelsLinkInfo *next = list->next;
      free(list->guid);
      free(list->type);
      free(list->flags);
      free(list->fileName);
      free(list);
      list = next;
   }
}

// Lists the images that make up one snapshot, in disk order. The file name picks the snapshot, and
// the walk then follows the storages from sector 0, each starting where the last one ended. With
// ranges 0-1000 and 1000-2000 and a disk size of 2000, the list has two entries.
Bool
ParallelsParserGetLinkInfo(const ParallelsDescriptor *d, const char *fileName,
                           ParallelsLinkInfo **list, uint32 *count)
{
   *list = NULL;
   *count = 0;
   const Image *self = FindImageByFile(d, fileName != NULL ? fileName : "");
   if (self == NULL) {
      return FALSE;
   }
   // Succeeds with an empty list, so callers must check *list as well as the result.
   if (d->diskSize == 0) {
      return TRUE;
   }
   // Points at the link to fill next, first the caller's *list and then the last node's next, so
   // entries are appended without a special case for the first.
   ParallelsLinkInfo **tail = list;
   uint32 sector = 0;
   /*
    * Every step must move forward, so a storage whose end is not past its start (or a
    * cycle of them) ends the walk instead of looping.
    */
   for (size_t steps = 0; steps < d->storages.size(); steps++) {
      const Storage *found = NULL;
      for (const Storage &s : d->storages) {
         if (s.start == sector) {
            found = &s;
            break;
         }
      }
      const Image *img = NULL;
      if (found != NULL && found->end > found->start) {
         for (const Image &i : found->images) {
            // A storage without an image for this snapshot is a gap and ends the walk.
            if (i.guid == self->guid) {
               img = &i;
               break;
            }
         }
      }
      if (img == NULL) {
         break;
      }
      ParallelsLinkInfo *li = (ParallelsLinkInfo *)Util_SafeCalloc(1, sizeof *li);
      li->guid = Util_SafeStrdup(img->guid.c_str());
      li->type = Util_SafeStrdup(img->type.c_str());
      li->flags = img->hasFlags ? Util_SafeStrdup(img->flags.c_str()) : NULL;
      li->fileName = Util_SafeStrdup(img->file.c_str());
      li->start = found->start;
      li->end = found->end;
      li->blockSize = found->blockSize;
      *tail = li;
      tail = &li->next;
      (*count)++;
      sector = found->end;
      // The only success exit of the walk: the ranges have reached the end of the disk. The last
      // one may run past it.
      if (sector >= d->diskSize) {
         return TRUE;
      }
   }
   // The chain broke before the end of the disk, so the partial list is dropped and the caller
   // never sees an incomplete one.
   ParallelsParser_FreeLinkInfo(*list);
   *list = NULL;
   *count = 0;
   return FALSE;
}

// Builds the descriptor for one bundle member: finds the bundle's XML beside the file, gets the
// snapshot's images and parent, opens each image as an extent and fills in the descriptor and its
// disk database. *firstEntry is written only on success.
DiskLibError
DescriptorOpenParallels3(Descriptor *desc, uint32 flags, KeySafeUserRing *ring,
                         DiskLibEncryptionList **encList, DiskLinkExtentEntry **firstEntry)
{
   DiskLibError err = DescriptorLock(desc, flags);
   if (DiskLib_IsFailure(err)) {
      return err;
   }
   std::string path = desc->fileName;
   size_t slash = path.rfind('/');
   // "/b/x" gives "/b" and a bare "x" gives an empty string. A file in the root keeps "/", because
   // an empty dir stands for the current directory.
   std::string dir = slash == std::string::npos ? std::string()
                     : slash == 0               ? std::string("/")
                                                : path.substr(0, slash);
   std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
   std::string xml = dir.empty() ? std::string(PARALLELS_BUNDLE_DESCRIPTOR)
                                 : dir + "/" + PARALLELS_BUNDLE_DESCRIPTOR;

   ParallelsDescriptor *state = NULL;
   if (!ParallelsParser_Parse(xml.c_str(), &state)) {
      Log("DISKLIB-DSCPTR: Parsing disk descriptor %s failed.\n", xml.c_str());
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVALIDDISK);
   }
   ParallelsLinkInfo *members = NULL;
   uint32 count = 0;
   char *parent = NULL;
   if (!ParallelsParserGetLinkInfo(state, name.c_str(), &members, &count)) {
      Log("DISKLIB-DSCPTR: ParallelsParserGetLinkInfo for file %s failed.\n", name.c_str());
      ParallelsParser_Free(state);
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVALIDDISK);
   }
   if (members == NULL) {
      /* A disk of size 0: nothing to open. */
      Log("DISKLIB-DSCPTR: Parallels bundle %s describes an empty disk.\n", xml.c_str());
      ParallelsParser_Free(state);
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVALIDDISK);
   }
   // Asked before the state is freed below. The members and the parent name are separate copies,
   // so they stay valid after that.
   if (!ParallelsParserGetParent(state, members->guid, &parent)) {
      Log("DISKLIB-DSCPTR: ParallelsParserGetParent for GUID %s failed.\n", members->guid);
      ParallelsParser_FreeLinkInfo(members);
      ParallelsParser_Free(state);
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVALIDDISK);
   }
   uint32 diskSize, cylinders, heads, sectors;
   ParallelsParserGetGeometry(state, &diskSize, &cylinders, &heads, &sectors);
   ParallelsParser_Free(state);

   // The first member's type decides for the whole chain. Only the exact spelling "Compressed"
   // selects the sparse extent, which is opened read-only; anything else is opened as flat and
   // writable.
   bool compressed = strcmp(members->type, "Compressed") == 0;
   // DescriptorLock has already been given the caller's flags, so the members are opened with the
   // lock bit cleared.
   uint32 openFlags = flags & ~(uint32)DISKLIB_OPEN_LOCK;
   DiskLinkExtentEntry *head = NULL, *tail = NULL;
   int index = 0;
   for (ParallelsLinkInfo *m = members; m != NULL && DiskLib_IsSuccess(err); m = m->next, index++) {
      // The walk accepted only ranges whose end is past their start, so this cannot wrap.
      SectorType length = (uint32)(m->end - m->start);
      const DiskExtentInterface *ops = compressed ? &parallelsSparseExtentInterface
                                                  : &flatExtentInterface;
      uint32 access = compressed ? EXTENT_ACCESS_RDONLY : EXTENT_ACCESS_RW;
      uint32 type = compressed ? EXTENT_PARALLELS_SPARSE : EXTENT_FLAT;
      const char *fmt = compressed ? " \"%s%s%s\" " : " \"%s%s%s\" 0";
      // Builds the extent's text, which the open call parses and the descriptor keeps. With dir
      // "/b" and file "x", a flat member gives "/b/x" in quotes followed by 0, and a sparse one
      // has no number.
      char *text = Str_SafeAsprintf(NULL, fmt, dir.c_str(), dir.empty() ? "" : "/",
                                    m->fileName);
      DiskExtent *e = NULL;
      err = ops->open(openFlags, access, text, "", DISKLINK_EXTENT_AREA_SIZE, m->start, length,
                      NULL, &e);
      if (DiskLib_IsFailure(err)) {
         Log("DISKLIB-DSCPTR: : \"%s\" : Failed to open Parallels 3x member.\n", text);
         free(text);
         break;
      }
      DescriptorAddExtent(desc, type, access, length, text);
      // Linked before the parameters are set, so that a failure there still leaves this extent on
      // the list given to DescriptorCloseEntries.
      DescriptorLinkEntry(e, access, length, &head, &tail);
      if (!(flags & DISKLIB_OPEN_NOIO)) {
         Log("DISKLIB-DSCPTR: Opened [%d]: %s (%#x)\n", index, text, flags);
      }
      free(text);

      if (compressed && index == 0) {
         ExtentDescriptorParams p = {};
         p.numMembers = count;
         p.memberIndex = 0;
         // The parent name and the geometry share the union u, so only one is filled in, and
         // hasParent tells which.
         if (parent != NULL) {
            p.hasParent = TRUE;
            p.u.parent.parentFileName = parent;
         } else {
            p.u.geo.cylinders = cylinders;
            p.u.geo.heads = heads;
            p.u.geo.sectors = sectors;
         }
         // A failure here ends the loop through its condition and is handled together with a
         // failed open.
         err = ops->setDescriptorParams(e, &p);
      }
   }
   ParallelsParser_FreeLinkInfo(members);
   if (DiskLib_IsFailure(err)) {
      // Undoes the members opened so far. The parent name is still owned here and must be freed
      // too.
      DescriptorCloseEntries(head);
      free(parent);
      return err;
   }

   desc->cid = 0;
   desc->createType = CREATETYPE_PARALLELS;
   DDB_Set(desc->ddb, "virtualHWVersion", "1");
   DDB_Set(desc->ddb, "toolsVersion", "1");
   DDB_Set(desc->ddb, "adapterType", "buslogic");
   if (parent != NULL) {
      free(desc->parentFileNameHint);
      // Ownership of the string moves to the descriptor, so it is not freed here; the old hint is
      // released first.
      desc->parentFileNameHint = parent;
   } else {
      // Without a parent, the geometry from the XML goes into the disk database, for flat and
      // compressed members alike.
      desc->parentCID = DISKLINK_NO_PARENT_CID;
      DDB_Set(desc->ddb, "geometry.cylinders", "%u", cylinders);
      DDB_Set(desc->ddb, "geometry.heads", "%u", heads);
      DDB_Set(desc->ddb, "geometry.sectors", "%u", sectors);
   }
   *firstEntry = head;
   return DISKLIBERR_SUCCESS;
}

} // extern "C"
