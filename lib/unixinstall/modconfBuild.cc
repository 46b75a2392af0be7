/*
 * Kernel-module library, second half: whether a module is present for the running
 * kernel, pre-built sets that fit it, building a module from its source archive with
 * the chosen compiler, and the test-load and installation under
 * /lib/modules/<release>/misc. Every value that goes into a shell command is quoted.
 */
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "file.h"
#include "installerdb.h"
#include "log.h"
#include "modconfInt.h"
#include "posix.h"
#include "safeAlloc.h"
#include "str.h"

namespace {

// Holds the last path made by ModConfCandidateObject. Each call overwrites it, so a caller must
// use or copy the path before asking for another, and two threads must not do so at once.
char candidateBuffer[4096];

/* The located program, shell-quoted; "" when it is not in PATH. */
std::string
ModConfProgram(const char *name)
{
   const char *p = ModConfFindProgram(name);
   if (p == NULL) {
      return "";
   }
   char *q = ModConfShellQuote(p);
   std::string s = q;
   free(q);
   return s;
}

std::string
Q(const std::string &text)
{
   char *q = ModConfShellQuote(text.c_str());
   std::string s = q;
   free(q);
   return s;
}

// Success means an exit status of zero. A command that fails, is killed by a signal or cannot be
// started counts as failure, with no way to tell these apart.
bool
ModConfRun(const std::string &cmd)
{
   return Posix_System(cmd.c_str()) == 0;
}

// Has no result, so a missing or failing depmod does not turn a finished module installation into
// a failure.
void
ModConfDepmod(void)
{
   std::string depmod = ModConfProgram("depmod");
   if (depmod.empty()) {
      Log("Unable to locate depmod\n");
      return;
   }
   ModConfRun(depmod);
}

std::string
ModConfMiscDir(void)
{
   char *p = ModConfSystemPath("/lib/modules/%s/misc", modConfState.release);
   std::string s = p;
   free(p);
   return s;
}

std::string
ModConfBuildPath(const char *fmt, ...)
{
   va_list ap;
   va_start(ap, fmt);
   char *p = Str_SafeVasprintf(NULL, fmt, ap);
   va_end(ap);
   std::string s = p;
   free(p);
   return s;
}

// Searches each line of /proc/modules for the name as a substring, so a mention anywhere in the
// line counts, not just in the first column. An unreadable file gives the same answer as an absent
// module.
bool
ModConfProcModulesHas(const char *name)
{
   char *path = ModConfSystemPath("/proc/modules");
   char **lines = Grep_File(path, name, "\n");
   free(path);
   bool has = lines != NULL;
   Grep_FreeResult(lines);
   return has;
}

/* The kernels on which the networking is left running while kyrnnet is replaced. */
bool
ModConfKeepsNetworking(void)
{
   static const struct {
      uint32 code;
      const char *text;
   } kernels[] = {
      {0x020402, NULL},
      {0x020409, NULL},
      {0x020600, "-test"},
      {0x020600, "-test5_2"},
      {0x020610, ".13-4-default"},
      {0x020608, "-1"},
   };
   for (const auto &k : kernels) {
      // Both parts must fit. A NULL text accepts every release with that version code, otherwise
      // the text may stand anywhere in the release string.
      if (k.code == modConfState.versionCode &&
          (k.text == NULL || strstr(modConfState.release, k.text) != NULL)) {
         return true;
      }
   }
   return false;
}

// Takes the network down so that the drivers are no longer in use and can be unloaded. The caller
// gets no result and carries on whether or not this worked.
void
ModConfStopNetworking(void)
{
   std::string script = ModConfBuildPath("%s/network", modConfState.initScriptDir);
   if (!File_Exists(script.c_str())) {
      script = ModConfBuildPath("%s/networking", modConfState.initScriptDir);
      if (!File_Exists(script.c_str())) {
         Log("Could not locate network init script.\n");
         return;
      }
   }
   if (ModConfKeepsNetworking()) {
      return;
   }
   std::string rmmod = ModConfProgram("rmmod");
   if (rmmod.empty()) {
      return;
   }
   std::string stop = Q(script) + " stop >/dev/null 2>&1";
   if (ModConfProcModulesHas("pcnet32")) {
      Log("Stopping networking services and unloading pcnet32.\n");
      // The stop command must come first, since rmmod refuses a module that is in use. When either
      // step fails for pcnet32, kyrnnet is left untouched.
      if (!ModConfRun(stop) || !ModConfRun(rmmod + " pcnet32 >/dev/null 2>&1")) {
         Log("Failed to stop networking services/pcnet32.\n");
         return;
      }
   }
   if (ModConfProcModulesHas("kyrnnet")) {
      Log("Stopping networking services and unloading kyrnnet.\n");
      if (!ModConfRun(stop) || !ModConfRun(rmmod + " kyrnnet >/dev/null 2>&1")) {
         Log("Failed to stop networking services/kyrnnet.\n");
      }
   }
}

/* The word after the key's blank up to the next blank or the line end is "yes". */
bool
ModConfYes(const std::string &value)
{
   // Without a blank, find gives npos and substr takes the whole value. So "yes" and "yes 1" are
   // accepted, while "yesterday" and an empty value are not.
   return value.substr(0, value.find(' ')) == "yes";
}

// A blank value becomes an empty string rather than NULL, which keeps a key present without a
// value distinct from a key that is missing.
char *
ModConfDupOrNull(const std::string &s)
{
   return Util_SafeStrdup(s.c_str());
}

} // namespace

extern "C" {

// Reads lines of the form "key value" and ignores unknown keys. Keys not found stay NULL or false.
// The structure is cleared without freeing, so it must not own strings on entry; release it later
// with ModConfFreeProperties.
void
ModConfParseProperties(const char *text, ModConfProperties *props)
{
   memset(props, 0, sizeof *props);
   const char *p = text;
   while (*p != '\0') {
      const char *nl = strchr(p, '\n');
      std::string line = nl != NULL ? std::string(p, nl - p) : std::string(p);
      // For a last line without a newline this lands on the terminating zero, which ends the loop.
      p = nl != NULL ? nl + 1 : p + line.size();
      // Only the first blank separates, so "UtsVersion #1 SMP Mon" gives the value "#1 SMP Mon".
      size_t blank = line.find(' ');
      if (blank == std::string::npos) {
         continue;
      }
      std::string key = line.substr(0, blank);
      std::string value = line.substr(blank + 1);
      char **slot = NULL;
      if (key == "UtsRelease") {
         slot = &props->utsRelease;
      } else if (key == "UtsVersion") {
         slot = &props->utsVersion;
      } else if (key == "UtsMachine") {
         slot = &props->utsMachine;
      } else if (key == "PageOffset") {
         slot = &props->pageOffset;
      } else if (key == "SMP") {
         props->smp = ModConfYes(value);
      } else if (key == "ModVersion") {
         props->modVersion = ModConfYes(value);
      }
      if (slot != NULL) {
         // When a key is repeated the last line wins, and the earlier copy is released here.
         free(*slot);
         *slot = ModConfDupOrNull(value);
      }
   }
}

void
ModConfFreeProperties(ModConfProperties *props)
{
   free(props->utsRelease);
   free(props->utsVersion);
   free(props->utsMachine);
   free(props->pageOffset);
   // Clearing the pointers makes a second call on the same structure harmless.
   memset(props, 0, sizeof *props);
}

// Relies on modinfo's exit status for the name. If modinfo is not in PATH the answer is FALSE, the
// same as for a module that is absent.
Bool
ModConf_IsModuleInstalled(const char *name)
{
   std::string modinfo = ModConfProgram("modinfo");
   if (modinfo.empty()) {
      Log("Unable to locate modinfo\n");
      return FALSE;
   }
   return ModConfRun(modinfo + " " + Q(name)) ? TRUE : FALSE;
}

// Loads the object by its full path under misc, so insmod does not bring in other modules it
// depends on; those must be loaded already.
Bool
ModConfLoadInstalledModule(const char *name)
{
   std::string insmod = ModConfProgram("insmod");
   if (insmod.empty()) {
      return FALSE;
   }
   std::string object = ModConfMiscDir() + "/" + name + ".o";
   return ModConfRun(insmod + "  " + Q(object) + " ") ? TRUE : FALSE;
}

Bool
ModConfUnloadModule(const char *name)
{
   std::string rmmod = ModConfProgram("rmmod");
   if (rmmod.empty()) {
      return FALSE;
   }
   return ModConfRun(rmmod + " " + Q(name) + " >/dev/null 2>&1") ? TRUE : FALSE;
}

Bool
ModConfInstallModule(const char *name, const char *object, Bool force, Bool quiet)
{
   bool ok = false;
   std::string insmod = ModConfProgram("insmod");
   // The tests run left to right, so insmod is started only when the object exists and the program
   // was found.
   if (File_Exists(object) && !insmod.empty() &&
       ModConfRun(insmod + " -p " + (force ? "-f" : "") + " " + Q(object) + " " +
                  (quiet ? ">/dev/null 2>&1" : ""))) {
      Log("The %s module loads perfectly in the running kernel.\n\n", name);
      /* The test may have loaded it. */
      ModConfUnloadModule(name);

      char *top = ModConfSystemPath("/lib/modules/%s", modConfState.release);
      bool haveTop = File_IsDirectory(top);
      free(top);
      if (!haveTop) {
         Log("Can't figure out where to install the kernel module.\n");
      } else {
         std::string misc = ModConfMiscDir();
         // The result is ignored because the directory often exists already. If it could not be
         // made, adding the file below fails and is logged.
         Posix_Mkdir(misc.c_str(), 0755);
         std::string dest = misc + "/" + name + ".o";
         std::string link = misc + "/" + name + ".ko";
         if (!InstallerDB_AddFile(object, dest.c_str())) {
            Log("Failed to install the module %s to %s.\n", object, dest.c_str());
         } else if (!InstallerDB_AddLink(TRUE, dest.c_str(), link.c_str())) {
            Log("Failed to create symlink from %s to %s.\n", dest.c_str(), link.c_str());
         } else {
            // An entry with the bare name and no suffix is removed only once the new file and link
            // are in place.
            std::string stale = misc + "/" + name;
            if (File_Exists(stale.c_str())) {
               Posix_Unlink(stale.c_str());
            }
            ok = true;
         }
      }
   }
   // Reached on success and failure alike.
   ModConfDepmod();
   return ok ? TRUE : FALSE;
}

// Prepares for zsock, which builds on zci: loads the installed zci so that zsock's symbols resolve
// in the test-load. With copy set it also hands over zci's Module.symvers, the list of exported
// symbols, which needs the zsock sources to be unpacked already.
void
ModConfBeforeBuild(const char *name, Bool copy)
{
   if (strcmp(name, "zsock") != 0) {
      return;
   }
   ModConfLoadInstalledModule("zci");
   if (copy) {
      std::string from = ModConfBuildPath("%s/Module.symvers", modConfState.buildDir);
      std::string to = ModConfBuildPath("%s/zsock-only/Module.symvers", modConfState.buildDir);
      // A failed copy is only a warning; the build is still tried.
      if (!File_CopyFromNameToName(from.c_str(), to.c_str(), 1)) {
         Warning("Could NOT copy Module.symvers file from zci!\n\n");
      }
   }
}

// Counterpart of ModConfBeforeBuild. After zci it saves the symbol list one level up, where a
// later zsock build picks it up; after zsock it unloads the zci that was loaded for the test.
void
ModConfAfterBuild(const char *name, Bool copy)
{
   if (strcmp(name, "zci") == 0 && copy) {
      std::string from = ModConfBuildPath("%s/zci-only/Module.symvers", modConfState.buildDir);
      std::string to = ModConfBuildPath("%s/Module.symvers", modConfState.buildDir);
      if (!File_CopyFromNameToName(from.c_str(), to.c_str(), 1)) {
         Warning("Copying Module.symvers from the zci build failed.\n\n");
      }
   } else if (strcmp(name, "zsock") == 0) {
      ModConfUnloadModule("zci");
   }
}

// Unpacks the source archive, runs make in <name>-only and passes the object to
// ModConfInstallModule. Asking for zsock first builds zci by one recursive call, and if that fails
// zsock is not attempted.
Bool
ModConf_BuildModule(const char *name, const char *gccPath, const char *includeDir)
{
   ModConfState *s = &modConfState;
   if (strcmp(name, "zsock") == 0 && !s->zciBuilt) {
      if (!ModConf_BuildModule("zci", gccPath, includeDir)) {
         return FALSE;
      }
      s->zciBuilt = TRUE;
   } else if (strcmp(name, "zci") == 0 && s->zciBuilt) {
      // zci was already built and installed since the state was set up, so the work is not
      // repeated.
      return TRUE;
   }

   // Only success is remembered, so after a failure the next call searches again.
   if (!s->toolsFound) {
      bool all = true;
      for (const char *t : {"make", "echo", "tar", "grep", "rmmod", "insmod"}) {
         if (ModConfFindProgram(t) == NULL) {
            all = false;
         }
      }
      if (!all) {
         Log("Can't get required utilities make, tar, echo, grep, rmmod, insmod\n");
         // From here on each way out passes through ModConfAfterBuild, so a zsock attempt ends
         // with a request to unload zci.
         ModConfAfterBuild(name, TRUE);
         return FALSE;
      }
      s->toolsFound = TRUE;
   }

   std::string source = ModConfBuildPath("%s/modules/source/%s.tar", s->libDir, name);
   if (!File_Exists(source.c_str())) {
      Log("Source file does not exist at %s\n", source.c_str());
      ModConfAfterBuild(name, TRUE);
      return FALSE;
   }
   Log("Extracting the sources of the %s module.\n", name);
   if (!ModConfRun(ModConfProgram("tar") + " -C " + Q(s->buildDir) + " -xopf " + Q(source))) {
      ModConfAfterBuild(name, TRUE);
      return FALSE;
   }
   // Must follow the extraction, because the symbol list is copied into the directory that tar has
   // just created.
   ModConfBeforeBuild(name, TRUE);

   char *ccVersion = ModConf_GetGccVersion(gccPath);
   /*
    * A clang kernel's modules are built with the LLVM tools: LLVM=1 names the plain ones
    * (clang, ld.lld, llvm-ar), and a versioned clang-N takes the tools of its own
    * version through the suffix form LLVM=-N.
    */
   std::string llvm;
   if (ModConf_GetKernelCompiler(NULL) == MODCONF_COMPILER_CLANG) {
      const char *base = strrchr(gccPath, '/');
      base = base != NULL ? base + 1 : gccPath;
      int n = 0;
      char rest = 0;
      // sscanf returns 1 only when a number follows and nothing comes after it. "clang-15" gives
      // LLVM=-15, while "clang-15.0" returns 2 and plain "clang" matches no number, so both give
      // LLVM=1.
      llvm = sscanf(base, "clang-%d%c", &n, &rest) == 1 ? " LLVM=-" + std::to_string(n)
                                                         : std::string(" LLVM=1");
   }
   // SUPPORT_SMP is passed only for an SMP kernel. An unknown compiler version goes in as an empty
   // VMCCVER instead of stopping the build.
   std::string cmd = ModConfProgram("make") + " -C " +
                     Q(ModConfBuildPath("%s/%s-only", s->buildDir, name)) + " auto-build " +
                     (s->smp ? "SUPPORT_SMP=1" : "") +
                     " HEADER_DIR=" + Q(includeDir) + " CC=" + Q(gccPath) +
                     " GREP=" + ModConfProgram("grep") +
                     " IS_GCC_3=" + (s->gccMajor == 3 ? "yes" : "no") +
                     " VMCCVER=" + Q(ccVersion != NULL ? ccVersion : "") + llvm;
   free(ccVersion);
   Log("Building module with command: %s\n", cmd.c_str());
   if (!ModConfRun(cmd)) {
      ModConfAfterBuild(name, TRUE);
      return FALSE;
   }

   // make runs in <buildDir>/<name>-only, but the finished object is expected one level up: for
   // zci, <buildDir>/zci.o.
   std::string object = ModConfBuildPath("%s/%s.o", s->buildDir, name);
   Bool ok = ModConfInstallModule(name, object.c_str(), FALSE, FALSE);
   // Must come after the installation, since the test-load of zsock needs zci to be still loaded.
   ModConfAfterBuild(name, TRUE);
   if (ok && strcmp(name, "zci") == 0) {
      s->zciBuilt = TRUE;
   }
   return ok;
}

const char *
ModConfCandidateObject(const char *prebuiltDir, const ModConfCandidate *c, const char *name)
{
   Str_Snprintf(candidateBuffer, sizeof candidateBuffer, "%s/%s/objects/%s.o", prebuiltDir,
                c->dir, name);
   return candidateBuffer;
}

// The tail pointers refer to nodes of the same list and own nothing, so following next frees
// everything.
void
ModConfFreeCandidates(ModConfCandidate *list)
{
   while (list != NULL) {
      ModConfCandidate *next = list->next;
      free(list->dir);
      free(list);
      list = next;
   }
}

// Lists the pre-built sets whose properties fit the running kernel, in name order, each marked
// exact or compatible. The caller frees the list with ModConfFreeCandidates; NULL means that
// nothing fits or the directory gave no entries.
ModConfCandidate *
ModConfReadCandidates(const char *prebuiltDir)
{
   ModConfState *s = &modConfState;
   char **names = NULL;
   int n = File_ListDirectory(prebuiltDir, &names);
   if (n <= 0) {
      free(names);
      return NULL;
   }
   /* Sets are tried in name order, not in whatever order the file system lists them. */
   std::sort(names, names + n, [](const char *a, const char *b) { return strcmp(a, b) < 0; });
   char *running = ModConfNormalizeRelease(s->release);
   ModConfCandidate *head = NULL;
   for (int i = 0; i < n; i++) {
      std::string props = ModConfBuildPath("%s/%s/properties", prebuiltDir, names[i]);
      gchar *text = NULL;
      if (!g_file_get_contents(props.c_str(), &text, NULL, NULL)) {
         Log("Unable to process %s\n", props.c_str());
         continue;
      }
      ModConfProperties p;
      ModConfParseProperties(text, &p);
      g_free(text);

      int kind = 0;
      // SMP must agree and a release must be given. The page offset counts only when the running
      // kernel's is known; then a set without one is refused. Case is ignored, so "C0000000"
      // equals "c0000000".
      bool reject = p.smp != (s->smp != 0) || p.utsRelease == NULL ||
                    (s->pageOffset != NULL &&
                     (p.pageOffset == NULL || strcasecmp(p.pageOffset, s->pageOffset) != 0));
      if (!reject) {
         char *theirs = ModConfNormalizeRelease(p.utsRelease);
         // Tested first, so a set with module versions is marked compatible even when its release
         // text is identical. The exact match below needs the unnormalized release to be equal
         // and, if the set gives one, the kernel version string too.
         if (p.modVersion && strcmp(theirs, running) == 0) {
            kind = MODCONF_MATCH_COMPATIBLE;
         } else if (strcmp(p.utsRelease, s->release) == 0 &&
                    (p.utsVersion == NULL || strcmp(p.utsVersion, s->version) == 0)) {
            kind = MODCONF_MATCH_EXACT;
         }
         free(theirs);
      }
      if (kind != 0) {
         ModConfCandidate *c = (ModConfCandidate *)Util_SafeMalloc(sizeof *c);
         c->dir = Util_SafeStrdup(names[i]);
         c->modVersion = p.modVersion;
         c->next = NULL;
         // Only the head's tail is kept up to date, which lets a set be appended without walking
         // the list.
         c->tail = c;
         c->kind = (ModConfMatchKind)kind;
         if (head == NULL) {
            head = c;
         } else {
            head->tail->next = c;
            head->tail = c;
         }
         Log("Got candidate %s\n", names[i]);
      }
      ModConfFreeProperties(&p);
   }
   free(running);
   for (int i = 0; i < n; i++) {
      free(names[i]);
   }
   free(names);
   return head;
}

// Checks only that a fitting set contains the object file. Nothing is test-loaded, so installation
// may still fail after TRUE.
Bool
ModConf_HasPrebuiltModule(const char *name)
{
   std::string dir = ModConfBuildPath("%s/modules/binary", modConfState.libDir);
   ModConfCandidate *list = ModConfReadCandidates(dir.c_str());
   bool found = false;
   for (int kind : {MODCONF_MATCH_EXACT, MODCONF_MATCH_COMPATIBLE}) {
      for (ModConfCandidate *c = list; c != NULL && !found; c = c->next) {
         if (c->kind == kind && File_Exists(ModConfCandidateObject(dir.c_str(), c, name))) {
            found = true;
         }
      }
   }
   ModConfFreeCandidates(list);
   return found ? TRUE : FALSE;
}

// Tries the fitting sets until one passes the test-load and is installed, exact matches before
// compatible ones. For zsock, zci is loaded beforehand and unloaded afterwards, without copying
// symbol lists, since nothing is compiled.
Bool
ModConf_InstallPrebuiltModule(const char *name)
{
   ModConfState *s = &modConfState;
   std::string dir = ModConfBuildPath("%s/modules/binary", s->libDir);
   ModConfBeforeBuild(name, FALSE);
   // Done before the search, so the network may be stopped even when no set turns out to fit.
   if (strcmp(name, "kyrnnet") == 0 && strcmp(s->machine, "i386") != 0) {
      ModConfStopNetworking();
   }
   Log("Trying to find a suitable %s module for your running kernel.\n\n", name);
   ModConfCandidate *list = ModConfReadCandidates(dir.c_str());
   bool ok = false;
   for (int kind : {MODCONF_MATCH_EXACT, MODCONF_MATCH_COMPATIBLE}) {
      for (ModConfCandidate *c = list; c != NULL && !ok; c = c->next) {
         if (c->kind != kind) {
            continue;
         }
         Log(kind == MODCONF_MATCH_EXACT ? "Trying module %s from %s.\n"
                                         : "Trying COMPATIBLE module %s from %s.\n",
             name, c->dir);
         // Copied into a string of its own, since the returned path lies in the shared buffer.
         std::string object = ModConfCandidateObject(dir.c_str(), c, name);
         ok = ModConfInstallModule(name, object.c_str(), FALSE, FALSE);
      }
   }
   ModConfFreeCandidates(list);
   ModConfAfterBuild(name, FALSE);
   return ok ? TRUE : FALSE;
}

} // extern "C"
