// Installer database, building modules from their sources with the real tar, make and
// gcc, and installing pre-built ones, against the stand-in module tools of
// tests/support/modconfig in a private root.
#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>
#include <sys/utsname.h>

#include <algorithm>

#include "modconfRoot.h"
#include "oracle.h"

using namespace modconfTest;

namespace {

class ModconfBuild : public Root {
protected:
   void SetUp() override
   {
      Root::SetUp();
      const char *gcc = ModConfFindProgram("gcc");
      ASSERT_NE(gcc, nullptr);
      gcc_ = gcc;
      // The path has a space in it, so ZciTar's recipe fails unless the header directory reaches
      // make and its shell as one word.
      headers_ = root_ + "/hdr dir/include";
      ASSERT_TRUE(Sh("mkdir -p " + Quote(headers_)));
   }

   // A source archive whose top directory is <name>-only with a Makefile whose
   // auto-build target runs the given recipe lines.
   void SourceTar(const std::string &name, const std::vector<std::string> &recipe)
   {
      std::string stage = root_ + "/stage/" + name + "-only";
      ASSERT_TRUE(Sh("mkdir -p " + Quote(stage)));
      std::string mk = "auto-build:\n";
      for (const std::string &l : recipe) {
         // make wants a tab before each recipe line. It stops at the first line that fails, so a
         // "test" line works as a precondition for the lines after it.
         mk += "\t" + l + "\n";
      }
      WriteFile(stage + "/Makefile", mk);
      // The source includes no headers, so it compiles without a kernel tree.
      WriteFile(stage + "/" + name + ".c", "int " + name + "_entry(void) { return 1; }\n");
      // With -C the archive's entries start at <name>-only and not at the path of the stage
      // directory.
      ASSERT_TRUE(Sh("tar -C " + Quote(root_ + "/stage") + " -cf " +
                     Quote(LibDir() + "/modules/source/" + name + ".tar") + " " +
                     Quote(name + "-only")));
   }

   // The recipe runs inside zci-only, so ../zci.o lands in the build directory itself, where the
   // object is picked up for installing. Module.symvers stays beside the Makefile, and the zsock
   // build needs a copy of it.
   void ZciTar()
   {
      SourceTar("zci", {"test -d \"$(HEADER_DIR)\"", "$(CC) -c -o ../zci.o zci.c",
                        "echo '0x00000001 zci_send zci EXPORT_SYMBOL' > Module.symvers"});
   }

   // The position of the first event line equal to text after position from.
   size_t EventAt(const std::string &text, size_t from = 0)
   {
      std::vector<std::string> lines;
      std::stringstream ss(Events());
      for (std::string l; std::getline(ss, l);) {
         lines.push_back(l);
      }
      // The search includes the position from itself. When from is npos, the loop does not run and
      // the result is npos again, so in a chain of searches one missing event carries through to
      // the last result.
      for (size_t i = from; i < lines.size(); i++) {
         if (lines[i] == text) {
            return i;
         }
      }
      return std::string::npos;
   }

   std::string gcc_;
   std::string headers_;
};

TEST_F(ModconfBuild, InstallerAnswersAndInit)
{
   unsetenv("ZORVIK_INSTALLER");
   EXPECT_FALSE(Open());
   EXPECT_TRUE(Logged("ZORVIK_INSTALLER environment variable is not set"));

   Save("ZORVIK_INSTALLER", root_ + "/installer");
   answers_["bindir"] = "";
   WriteAnswers();
   ASSERT_TRUE(Open());
   char *bin = InstallerDB_GetBinDir();
   EXPECT_STREQ(bin, "");
   free(bin);
   char *lib = InstallerDB_GetLibDir();
   EXPECT_EQ(std::string(lib), LibDir());
   free(lib);
   // A name without an answer gives NULL, not an error.
   EXPECT_EQ(InstallerDB_GetAnswer("zsock"), nullptr);

   answers_.erase("bindir");
   WriteAnswers();
   // The library is closed first so that the next Open reads the changed answers. Without a bindir
   // answer it must fail.
   ModConf_Exit();
   EXPECT_FALSE(Open());
}

TEST_F(ModconfBuild, InstallerRegistersWhatItAdds)
{
   ASSERT_TRUE(Open());
   std::string src = root_ + "/tmp/src";
   WriteFile(src, "object");
   // The name holds a space, a command substitution and single quotes. A command that passed it to
   // the shell unquoted would run the touch, and the test looks for the resulting file further
   // down.
   std::string dir = root_ + "/dest $(touch pwned) 'q'";
   ASSERT_TRUE(Sh("mkdir -p " + Quote(dir)));
   std::string dest = dir + "/m.o";
   // The destination already exists and is read-only. AddFile has to replace both its content and
   // its mode, so 0444 becomes 0644.
   WriteFile(dest, "old", 0444);
   ASSERT_TRUE(InstallerDB_AddFile(src.c_str(), dest.c_str()));
   EXPECT_EQ(ReadFile(dest), "object");
   struct stat st;
   ASSERT_EQ(stat(dest.c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 07777, 0644u);
   std::string link = dir + "/m.ko";
   ASSERT_TRUE(InstallerDB_AddLink(TRUE, dest.c_str(), link.c_str()));
   // readlink does not terminate what it writes. The zeroed buffer, with one byte held back in the
   // call, keeps the target a valid string.
   char target[4096] = {};
   ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
   EXPECT_EQ(std::string(target), dest);
   // The register holds one line for each name added, in the order of the calls; the link is
   // entered as "regular" too.
   EXPECT_EQ(Register(), "zorvik-lumet regular " + dest + "\nzorvik-lumet regular " + link + "\n");
   EXPECT_TRUE(Logged("Registering file: " + root_ + "/installer/zorvik-installer "
                      "--register-file zorvik-lumet regular " + dest + "\n"));
   EXPECT_FALSE(File_Exists((root_ + "/pwned").c_str()));
   EXPECT_FALSE(InstallerDB_RemoveFile(dest.c_str()));
   EXPECT_TRUE(File_Exists(dest.c_str()));

   // A failing installer fails the operation after the file is in place.
   WriteFile(root_ + "/installer/fail", "");
   unlink(dest.c_str());
   EXPECT_FALSE(InstallerDB_AddFile(src.c_str(), dest.c_str()));
   EXPECT_TRUE(File_Exists(dest.c_str()));
   unlink((root_ + "/installer/fail").c_str());
   EXPECT_FALSE(InstallerDB_AddFile((root_ + "/tmp/none").c_str(), dest.c_str()));

   // As root, an installer program others can change is not run.
   if (geteuid() != 0) {
      GTEST_SKIP() << "the installer-program ownership check applies to root only";
   }
   chmod((root_ + "/installer/zorvik-installer").c_str(), 0775);
   ProgramLogCapture().Clear();
   EXPECT_FALSE(InstallerDB_AddFile(src.c_str(), dest.c_str()));
   EXPECT_TRUE(Logged("refusing the installer program"));
   std::string reg = Register();
   // These two lines are the file and the link from the start of the test. The three failed adds
   // since then, with a failing installer, a missing source and a refused program, have added
   // none.
   EXPECT_EQ(std::count(reg.begin(), reg.end(), '\n'), 2);
}

TEST_F(ModconfBuild, InstallerProgramOnlyRootCanChangeIsRun)
{
   if (geteuid() != 0) {
      GTEST_SKIP() << "the installer-program checks apply to root only";
   }
   ASSERT_TRUE(Open());
   const std::string dir = root_ + "/installer";
   const std::string prog = dir + "/zorvik-installer";
   // This copy serves two purposes: it is the target in the symbolic link case and the source from
   // which the program is restored. cp -p keeps mode and owner, so the target itself would pass
   // the checks and only the link can be the cause of the refusal.
   const std::string good = root_ + "/good-installer";
   ASSERT_TRUE(Sh("cp -p " + Quote(prog) + " " + Quote(good)));
   std::string src = root_ + "/tmp/src";
   WriteFile(src, "object");
   std::string dest = root_ + "/tmp/m.o";
   // Each case spoils one condition with make and restores it with undo, so the next one starts
   // from an accepted installer. logged is the message that shows which check refused it.
   struct {
      const char *name;
      std::function<void()> make, undo;
      const char *logged;
   } cases[] = {
      {"directory writable by others", [&] { chmod(dir.c_str(), 0777); },
       [&] { chmod(dir.c_str(), 0755); }, "refusing the installer directory"},
      {"directory writable by its group", [&] { chmod(dir.c_str(), 0775); },
       [&] { chmod(dir.c_str(), 0755); }, "refusing the installer directory"},
      {"directory not root's", [&] { (void)!chown(dir.c_str(), 65534, 65534); },
       [&] { (void)!chown(dir.c_str(), 0, 0); }, "refusing the installer directory"},
      {"program through a symbolic link",
       [&] { unlink(prog.c_str()); (void)!symlink(good.c_str(), prog.c_str()); },
       [&] { unlink(prog.c_str()); Sh("cp -p " + Quote(good) + " " + Quote(prog)); },
       "cannot open the installer program"},
      {"program not root's", [&] { (void)!chown(prog.c_str(), 65534, 65534); },
       [&] { (void)!chown(prog.c_str(), 0, 0); }, "refusing the installer program"},
   };
   for (auto &c : cases) {
      c.make();
      // Three cases expect the same message about the directory. Without clearing, the message of
      // an earlier case would satisfy a later one.
      ProgramLogCapture().Clear();
      EXPECT_FALSE(InstallerDB_AddFile(src.c_str(), dest.c_str())) << c.name;
      EXPECT_TRUE(Logged(c.logged)) << c.name;
      EXPECT_EQ(Register(), "") << c.name;
      c.undo();
   }
   // With everything undone the same call succeeds, which shows that the refusals came from the
   // spoiled conditions and not from the arguments.
   ASSERT_TRUE(InstallerDB_AddFile(src.c_str(), dest.c_str()));
   EXPECT_EQ(Register(), "zorvik-lumet regular " + dest + "\n");
}

TEST_F(ModconfBuild, InitScripts)
{
   // A space and single quotes in the directory check that the script's path is quoted when it is
   // run.
   std::string dir = root_ + "/init dir 'x'";
   ASSERT_TRUE(Sh("mkdir -p " + Quote(dir) + " && cp " + Quote(standins_ + "/initscript") +
                  " " + Quote(dir + "/zorvik")));
   answers_["initscriptdir"] = dir;
   WriteAnswers();
   ASSERT_TRUE(Open());

   // While this variable is set, the call reports success without running the script, so no event
   // appears.
   Save("ZORVIK_SKIP_SERVICES", "");
   EXPECT_TRUE(InstallerDB_RunInitScript("zorvik", INSTALLERDB_INIT_START));
   EXPECT_TRUE(Logged("Skipping starting/stopping services"));
   EXPECT_EQ(Events(), "");
   unsetenv("ZORVIK_SKIP_SERVICES");

   EXPECT_TRUE(InstallerDB_RunInitScript("zorvik", INSTALLERDB_INIT_START));
   EXPECT_EQ(ReadFile(dir + "/zorvik.state"), "running\n");
   EXPECT_TRUE(InstallerDB_RunInitScript("zorvik", INSTALLERDB_INIT_STOP));
   EXPECT_EQ(ReadFile(dir + "/zorvik.state"), "stopped\n");
   EXPECT_EQ(Events(), "zorvik start\nzorvik stop\n");
   // With 1 in the status file the start is reported as failed, as is a script that does not
   // exist.
   WriteFile(dir + "/zorvik.status", "1");
   EXPECT_FALSE(InstallerDB_RunInitScript("zorvik", INSTALLERDB_INIT_START));
   EXPECT_FALSE(InstallerDB_RunInitScript("absent", INSTALLERDB_INIT_START));
}

// Asks for zsock alone and expects the whole chain: zci is built and installed first, its symbol
// file is handed to the zsock build, and zci is loaded for the time of zsock's test-load.
TEST_F(ModconfBuild, ZsockBuildsZciFirst)
{
   ASSERT_TRUE(Open());
   ZciTar();
   // The first recipe line fails the build unless zci's Module.symvers was copied into zsock-only
   // before make ran.
   SourceTar("zsock", {"test -f Module.symvers", "$(CC) -c -o ../zsock.o zsock.c"});
   // An old read-only object and a stale file without extension are replaced.
   ASSERT_TRUE(Sh("mkdir -p " + Quote(MiscDir())));
   WriteFile(MiscDir() + "/zci.o", "old", 0444);
   WriteFile(MiscDir() + "/zci", "stale");
   EXPECT_EQ(ProcModules(), "");

   ASSERT_TRUE(ModConf_BuildModule("zsock", gcc_.c_str(), headers_.c_str()));

   std::string m = MiscDir();
   // The order matters here: zci comes before zsock, and each object before the link that points
   // to it.
   EXPECT_EQ(Register(), "zorvik-lumet regular " + m + "/zci.o\nzorvik-lumet regular " + m +
             "/zci.ko\nzorvik-lumet regular " + m + "/zsock.o\nzorvik-lumet regular " + m +
             "/zsock.ko\n");
   for (const char *name : {"zci", "zsock"}) {
      struct stat st;
      std::string o = m + "/" + name + ".o";
      ASSERT_EQ(stat(o.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0644u);
      // An ELF file starts with the byte 0x7f and the letters ELF, so characters 1 to 3 tell a
      // compiled object from the text "old" that was there before.
      EXPECT_EQ(ReadFile(o).substr(1, 3), "ELF");
      EXPECT_EQ(ReadFile(o), ReadFile(std::string(modConfState.buildDir) + "/" + name + ".o"));
      char target[4096] = {};
      ASSERT_GT(readlink((m + "/" + name + ".ko").c_str(), target, sizeof target - 1), 0);
      EXPECT_EQ(std::string(target), o);
   }
   EXPECT_FALSE(File_Exists((m + "/zci").c_str()));
   EXPECT_EQ(ReadFile(std::string(modConfState.buildDir) + "/zsock-only/Module.symvers"),
             "0x00000001 zci_send zci EXPORT_SYMBOL\n");

   // zci is loaded for zsock's test-load and unloaded after it; depmod ends each try.
   size_t probeZci = EventAt("probe zci");
   // Each search starts at the event before it, so the six events must come in this order and one
   // check on the last covers them all.
   size_t depmod1 = EventAt("depmod", probeZci);
   size_t load = EventAt("insmod zci", depmod1);
   size_t probeZsock = EventAt("probe zsock", load);
   size_t depmod2 = EventAt("depmod", probeZsock);
   size_t unload = EventAt("rmmod zci", depmod2);
   EXPECT_NE(unload, std::string::npos) << Events();
   EXPECT_EQ(ProcModules(), "");
   EXPECT_EQ(ReadFile(ModulesDir() + "/modules.dep"), "misc/zci.ko:\nmisc/zsock.ko:\n");
   EXPECT_TRUE(Logged("Building module with command: "));
   EXPECT_TRUE(Logged("The zsock module loads perfectly in the running kernel."));

   // Within one run zci counts as built.
   std::string before = Events();
   EXPECT_TRUE(ModConf_BuildModule("zci", gcc_.c_str(), headers_.c_str()));
   // An unchanged event log shows that the second call succeeded without another test-load or
   // depmod.
   EXPECT_EQ(Events(), before);
}

/*
 * A clang kernel's modules are built by the clang found for it with the LLVM tools:
 * LLVM=1 for a plain clang, LLVM=-N for clang-N; a gcc kernel's build names none.
 */
TEST_F(ModconfBuild, ClangKernelBuildsWithTheLLVMTools)
{
   const char *found = ModConfFindProgram("clang");
   if (found == nullptr) {
      GTEST_SKIP() << "no clang installed";
   }
   std::string clang = found;
   std::string version;
   FILE *p = popen((Quote(clang) + " -dumpversion").c_str(), "r");
   char buf[64] = {};
   if (p != nullptr && fgets(buf, sizeof buf, p) != nullptr) {
      version = buf;
   }
   if (p != nullptr) {
      pclose(p);
   }
   // Removes the newline that fgets keeps: in "14.0.6\n" the last other character is at 5, so
   // erasing starts at 6. When nothing was read, npos + 1 wraps to 0 and the string stays empty
   // for the assertion below.
   version.erase(version.find_last_not_of("\n") + 1);
   ASSERT_FALSE(version.empty());
   // "14.0.6" gives "14", so the versioned program looked for is clang-14.
   std::string major = version.substr(0, version.find('.'));
   const char *versionedFound = ModConfFindProgram(("clang-" + major).c_str());
   std::string versioned = versionedFound != nullptr ? versionedFound : "";

   ASSERT_TRUE(Open());
   // make replaces $(CC) and $(LLVM) before the shell sees the quotes, while $$ leaves a single $
   // for the shell to expand. The space between the two is written even when LLVM has no value,
   // hence the lone space expected for gcc.
   SourceTar("zci", {"echo '$(CC) $(LLVM)' > \"$$ZV_STANDIN_ROOT/used\"",
                     "$(CC) -c -o ../zci.o zci.c"});
   // llvm is the text expected after the compiler's path in the file "used", leading space
   // included.
   struct {
      const char *kernel;
      std::string compiler;
      std::string llvm;
   } cases[] = {
      {"clang version", clang, " 1"},
      {"clang version", versioned, " -" + major},
      {"gcc version", gcc_, " "},
   };
   for (auto &c : cases) {
      if (c.compiler.empty()) {
         continue;   // no versioned clang beside the plain one
      }
      SCOPED_TRACE(c.compiler);
      // The gcc case keeps clang's version number and the LLD text, so the marker "gcc version"
      // alone has to decide the kernel's compiler.
      WriteFile(root_ + "/proc/version", "Linux version " + release_ + " (b@h) (" + c.kernel +
                " " + version + " (x), LLD " + version + ") #1 SMP\n");
      // A successful build sets this flag, and later calls would then return at once. Clearing it
      // makes each case run make again.
      modConfState.zciBuilt = FALSE;
      ASSERT_TRUE(ModConf_BuildModule("zci", c.compiler.c_str(), headers_.c_str()));
      EXPECT_EQ(ReadFile(root_ + "/used"), c.compiler + c.llvm + "\n");
      EXPECT_EQ(ReadFile(MiscDir() + "/zci.o").substr(1, 3), "ELF");
   }
}

TEST_F(ModconfBuild, FailingBuilds)
{
   ASSERT_TRUE(Open());
   // No archive has been made yet, so the build stops at the missing source.
   EXPECT_FALSE(ModConf_BuildModule("zci", gcc_.c_str(), headers_.c_str()));
   EXPECT_TRUE(Logged("Source file does not exist at " + LibDir() + "/modules/source/zci.tar"));

   // A failing make fails after the after-build step (zci's copies its symbols).
   SourceTar("zci", {"exit 1"});
   ProgramLogCapture().Clear();
   EXPECT_FALSE(ModConf_BuildModule("zci", gcc_.c_str(), headers_.c_str()));
   EXPECT_TRUE(Logged("Copying Module.symvers from the zci build failed."));
   EXPECT_FALSE(File_Exists((MiscDir() + "/zci.o").c_str()));
   // zsock fails with the zci it needs.
   EXPECT_FALSE(ModConf_BuildModule("zsock", gcc_.c_str(), headers_.c_str()));

   // An object the kernel refuses is not installed, and depmod still runs.
   SourceTar("zmon", {"echo 'not an object' > ../zmon.o"});
   // make succeeds here, since the recipe only writes a text file; the failure has to come from
   // the test-load after it.
   EXPECT_FALSE(ModConf_BuildModule("zmon", gcc_.c_str(), headers_.c_str()));
   EXPECT_FALSE(File_Exists((MiscDir() + "/zmon.o").c_str()));
   EXPECT_NE(EventAt("depmod"), std::string::npos);
   // None of the failed builds in this test may have registered a file.
   EXPECT_EQ(Register(), "");
}

// Gives the library a PATH with five of the six tools it needs, tar being the one left out, and
// expects it to stop before it touches the archive.
TEST_F(ModconfBuild, MissingUtilities)
{
   ASSERT_TRUE(Open());
   ZciTar();
   std::string bin = root_ + "/onlybin";
   ASSERT_TRUE(Sh("mkdir -p " + Quote(bin)));
   for (const char *t : {"make", "echo", "grep"}) {
      // The real tools are looked up while the old PATH is still in force; afterwards only the
      // links in onlybin can be found.
      std::string real = ModConfFindProgram(t);
      ASSERT_EQ(symlink(real.c_str(), (bin + "/" + t).c_str()), 0);
   }
   for (const char *t : {"insmod", "rmmod"}) {
      ASSERT_EQ(symlink((standins_ + "/" + t).c_str(), (bin + "/" + t).c_str()), 0);
   }
   Save("PATH", bin);
   EXPECT_FALSE(ModConf_BuildModule("zci", gcc_.c_str(), headers_.c_str()));
   EXPECT_TRUE(Logged("Can't get required utilities make, tar, echo, grep, rmmod, insmod"));
   EXPECT_FALSE(Logged("Extracting the sources"));
}

// Makes a uname record for OpenWith, so that a test can pose as another kernel. Values too long
// for their field are cut and still terminated, and the fields not set here stay zero.
struct utsname
Uts(const char *release, const char *version, const char *machine = "x86_64")
{
   struct utsname u = {};
   snprintf(u.release, sizeof u.release, "%s", release);
   snprintf(u.version, sizeof u.version, "%s", version);
   snprintf(u.machine, sizeof u.machine, "%s", machine);
   return u;
}

// Adds pre-built sets to the build fixture. A set is a directory below modules/binary with a
// "properties" file, which says what kernel it fits, and an "objects" directory with one
// <module>.o per module. Set writes them, Object compiles their content, and OpenWith opens the
// library for a kernel of the test's choice.
class ModconfPrebuilt : public ModconfBuild {
protected:
   std::string Binary() const { return LibDir() + "/modules/binary"; }

   // Without a module name the set has its properties only, which is enough for tests of the
   // matching.
   void Set(const std::string &set, const std::string &properties,
            const std::string &module = "", const std::string &object = "")
   {
      std::string dir = Binary() + "/" + set;
      ASSERT_TRUE(Sh("mkdir -p " + Quote(dir + "/objects")));
      WriteFile(dir + "/properties", properties);
      if (!module.empty()) {
         WriteFile(dir + "/objects/" + module + ".o", object);
      }
   }

   // A real relocatable object whose one symbol names it.
   std::string Object(const std::string &symbol)
   {
      std::string c = root_ + "/tmp/" + symbol + ".c";
      std::string o = root_ + "/tmp/" + symbol + ".o";
      WriteFile(c, "int " + symbol + "(void) { return 0; }\n");
      // This is an EXPECT because gtest's ASSERT macros return without a value and cannot be used
      // in a function that returns one.
      EXPECT_TRUE(Sh(Quote(gcc_) + " -c -o " + Quote(o) + " " + Quote(c)));
      return ReadFile(o);
   }

   // Opens the library as if the kernel were the one in u. The preferences are started afresh,
   // then the installer database is opened, and the library is initialised only if that worked.
   bool OpenWith(const struct utsname &u)
   {
      Preference_Exit();
      Preference_IDontWantPoll();
      Preference_Init();
      return InstallerDB_Init() && ModConfInitWith(&u);
   }

   // Properties that agree with the fixture's kernel in release, version and SMP. They name no
   // PageOffset, and CandidateTable shows that such a set does not fit a kernel whose offset is
   // known.
   std::string Exact() const
   {
      return "UtsRelease " + release_ + "\nUtsVersion " + version_ + "\nSMP " +
             (smp_ ? "yes" : "no") + "\n";
   }
};

TEST_F(ModconfPrebuilt, CandidateTable)
{
   const char *version = "#1 SMP Mon Jan 1 00:00:00 UTC 2007";
   // This symbol address is what the page offset comes from: c0123456 gives the c0000000 asserted
   // below.
   WriteFile(root_ + "/proc/kallsyms", "c0123456 T printk\n");
   ASSERT_TRUE(OpenWith(Uts("2.6.18-53.el5", version)));
   ASSERT_STREQ(modConfState.pageOffset, "c0000000");
   std::string v = std::string("UtsVersion ") + version + "\n";
   // kind is 1 for an exact set, 2 for a compatible one and 0 for no candidate. SMP and page
   // offset must agree, the offset regardless of letter case, and a missing SMP line means no.
   // UtsVersion counts only when the set names one. "ModVersion yes" lets 2.6.18-8.el5 fit
   // 2.6.18-53.el5, but also makes a set of the same release merely compatible. Words after "yes"
   // are ignored, while "yesplease" is not a yes.
   struct {
      const char *set;
      std::string properties;
      int kind;
   } cases[] = {
      {"exact", "UtsRelease 2.6.18-53.el5\nSMP yes\nPageOffset C0000000\n", 1},
      {"exact-version", "UtsRelease 2.6.18-53.el5\n" + v + "SMP yes\nPageOffset c0000000\n", 1},
      {"other-version", "UtsRelease 2.6.18-53.el5\nUtsVersion #2 SMP Tue\nSMP yes\n"
                        "PageOffset C0000000\n", 0},
      {"compatible", "UtsRelease 2.6.18-8.el5\nModVersion yes\nSMP yes\nPageOffset C0000000\n", 2},
      {"no-modversion", "UtsRelease 2.6.18-8.el5\nSMP yes\nPageOffset C0000000\n", 0},
      {"same-modversion", "UtsRelease 2.6.18-53.el5\nModVersion yes extra\nSMP yes\n"
                          "PageOffset C0000000\nUtsMachine i686\n", 2},
      {"not-smp", "UtsRelease 2.6.18-53.el5\nPageOffset C0000000\n", 0},
      {"smp-word", "UtsRelease 2.6.18-53.el5\nSMP yesplease\nPageOffset C0000000\n", 0},
      {"other-offset", "UtsRelease 2.6.18-53.el5\nSMP yes\nPageOffset 80000000\n", 0},
      {"no-offset", "UtsRelease 2.6.18-53.el5\nSMP yes\n", 0},
      {"no-release", "SMP yes\nPageOffset C0000000\nModVersion yes\n", 0},
      {"other-release", "UtsRelease 2.6.18-53.el5xen\nSMP yes\nPageOffset C0000000\n", 0},
   };
   for (auto &c : cases) {
      Set(c.set, c.properties);
   }
   // A directory without a properties file is logged and passed over; it must not end the reading
   // of the others.
   ASSERT_TRUE(Sh("mkdir -p " + Quote(Binary() + "/no-properties")));

   std::map<std::string, int> got;
   ModConfCandidate *list = ModConfReadCandidates(Binary().c_str());
   for (ModConfCandidate *c = list; c != NULL; c = c->next) {
      // The map copies the directory's name, so the list can be freed before the comparison.
      got[c->dir] = c->kind;
   }
   ModConfFreeCandidates(list);
   for (auto &c : cases) {
      auto it = got.find(c.set);
      // A set absent from the list counts as 0, the table's value for no candidate.
      EXPECT_EQ(it == got.end() ? 0 : it->second, c.kind) << c.set;
   }
   EXPECT_TRUE(Logged("Unable to process " + Binary() + "/no-properties/properties"));
   EXPECT_TRUE(Logged("Got candidate exact\n"));
}

TEST_F(ModconfPrebuilt, ExactCandidatesBeforeCompatibleOnes)
{
   ASSERT_TRUE(Open());
   EXPECT_FALSE(ModConf_HasPrebuiltModule("zmon"));
   std::string good = Object("exact_good");
   std::string compat = Object("compatible_one");
   // The sets cover an exact match whose object cannot load, a compatible one, an exact one that
   // loads and one for another kernel. The compatible object has a symbol of its own, so the
   // content of the installed file tells which kind was used.
   Set("a-exact-bad", Exact(), "zmon", "not an object");
   // The added ModVersion line turns otherwise exact properties into a compatible set.
   Set("b-compat", "ModVersion yes\n" + Exact(), "zmon", compat);
   Set("c-exact-good", Exact(), "zmon", good);
   Set("d-other", "UtsRelease 1.2.3\nSMP yes\n", "zmon", good);
   EXPECT_TRUE(ModConf_HasPrebuiltModule("zmon"));
   EXPECT_FALSE(ModConf_HasPrebuiltModule("zother"));

   ASSERT_TRUE(ModConf_InstallPrebuiltModule("zmon"));
   EXPECT_EQ(ReadFile(MiscDir() + "/zmon.o"), good);
   EXPECT_TRUE(Logged("Trying module zmon from a-exact-bad."));
   EXPECT_FALSE(Logged("Trying COMPATIBLE module"));
   EXPECT_EQ(Register(), "zorvik-lumet regular " + MiscDir() + "/zmon.o\nzorvik-lumet regular " +
             MiscDir() + "/zmon.ko\n");

   // Without a good exact set the compatible one follows.
   ASSERT_TRUE(Sh("rm -rf " + Quote(Binary() + "/c-exact-good")));
   // The first install logged its own attempts; clearing them ties the next check to this one.
   ProgramLogCapture().Clear();
   ASSERT_TRUE(ModConf_InstallPrebuiltModule("zmon"));
   EXPECT_EQ(ReadFile(MiscDir() + "/zmon.o"), compat);
   EXPECT_TRUE(Logged("Trying COMPATIBLE module zmon from b-compat."));

   // An object that fails its test-load still counts as present; without it none fits.
   ASSERT_TRUE(Sh("rm -rf " + Quote(Binary() + "/b-compat")));
   EXPECT_FALSE(ModConf_InstallPrebuiltModule("zmon"));
   // The presence check looks for a matching set that holds the object and does not try to load
   // it, so it can say yes where the install fails.
   EXPECT_TRUE(ModConf_HasPrebuiltModule("zmon"));
   ASSERT_TRUE(Sh("rm -rf " + Quote(Binary() + "/a-exact-bad")));
   EXPECT_FALSE(ModConf_HasPrebuiltModule("zmon"));
}

TEST_F(ModconfPrebuilt, KyrnnetStopsTheNetworkFirst)
{
   ASSERT_TRUE(Open());
   Set("set", Exact(), "kyrnnet", Object("kyrnnet_driver"));
   // Both drivers are loaded at the start, so each has to be removed before the new kyrnnet object
   // is probed.
   WriteFile(root_ + "/proc/modules", "pcnet32 4096 0 - Live 0x0\nkyrnnet 4096 0 - Live 0x0\n");
   ASSERT_TRUE(ModConf_InstallPrebuiltModule("kyrnnet"));
   size_t stop1 = EventAt("network stop");
   size_t pcnet = EventAt("rmmod pcnet32", stop1);
   // The network is stopped once before each driver is removed. Searching from the pcnet32 removal
   // onwards leaves out the first stop, so a second one must exist.
   size_t stop2 = EventAt("network stop", pcnet);
   size_t kyrn = EventAt("rmmod kyrnnet", stop2);
   size_t probe = EventAt("probe kyrnnet", kyrn);
   EXPECT_NE(probe, std::string::npos) << Events();
   EXPECT_EQ(ReadFile(root_ + "/init.d/network.state"), "stopped\n");
   EXPECT_EQ(ProcModules(), "");

   // "networking" stands in for a missing "network"; a failed stop leaves pcnet32.
   ASSERT_EQ(rename((root_ + "/init.d/network").c_str(), (root_ + "/init.d/networking").c_str()), 0);
   WriteFile(root_ + "/init.d/networking.status", "1");
   WriteFile(root_ + "/proc/modules", "pcnet32 4096 0 - Live 0x0\n");
   // Without removing the earlier events, the pcnet32 removal from the first install would still
   // be found below.
   unlink((root_ + "/events").c_str());
   // Failing to stop the network is logged but does not fail the install; the same holds below,
   // where no init script is left at all.
   ASSERT_TRUE(ModConf_InstallPrebuiltModule("kyrnnet"));
   EXPECT_TRUE(Logged("Failed to stop networking services/pcnet32."));
   EXPECT_NE(EventAt("networking stop"), std::string::npos);
   EXPECT_EQ(EventAt("rmmod pcnet32"), std::string::npos);

   unlink((root_ + "/init.d/networking").c_str());
   ASSERT_TRUE(ModConf_InstallPrebuiltModule("kyrnnet"));
   EXPECT_TRUE(Logged("Could not locate network init script."));
}

TEST_F(ModconfPrebuilt, KernelsThatKeepTheNetwork)
{
   WriteFile(root_ + "/proc/modules", "pcnet32 4096 0 - Live 0x0\n");
   struct {
      const char *release;
      const char *machine;
      bool stops;
   } cases[] = {
      {"2.4.2", "x86_64", false},
      {"2.4.9-e.3", "x86_64", false},
      {"2.6.0-test5_2", "x86_64", false},
      {"2.6.16.13-4-default", "x86_64", false},
      {"2.6.8-1", "x86_64", false},
      {"2.6.0", "x86_64", true},
      {"2.6.16.13-4-smp", "x86_64", true},
      {"2.6.18", "i386", false},
      {"2.6.18", "i686", true},
   };
   for (auto &c : cases) {
      SCOPED_TRACE(c.release);
      unlink((root_ + "/events").c_str());
      ASSERT_TRUE(OpenWith(Uts(c.release, "#1 Mon", c.machine)));
      // There is no pre-built set here, so the install fails for every kernel. The network is
      // stopped before that is known, which is why the events can still be checked.
      EXPECT_FALSE(ModConf_InstallPrebuiltModule("kyrnnet"));
      EXPECT_EQ(EventAt("network stop") != std::string::npos, c.stops);
      ModConf_Exit();
      // Puts back the script and the loaded pcnet32, which the install may have changed, so that
      // each kernel starts from the same state.
      WriteFile(root_ + "/init.d/network", ReadFile(standins_ + "/initscript"), 0755);
      WriteFile(root_ + "/proc/modules", "pcnet32 4096 0 - Live 0x0\n");
   }
}

TEST_F(ModconfPrebuilt, InstallNeedsTheReleaseDirectory)
{
   WriteFile(root_ + "/proc/kallsyms", "");
   ASSERT_TRUE(OpenWith(Uts("2.6.18-nodir", "#1 SMP Mon")));
   // The set fits this kernel and holds a real object, so the failure comes from the missing
   // module directory of 2.6.18-nodir.
   Set("set", "UtsRelease 2.6.18-nodir\nSMP yes\n", "zmon", Object("zmon_x"));
   EXPECT_FALSE(ModConf_InstallPrebuiltModule("zmon"));
   EXPECT_TRUE(Logged("Can't figure out where to install the kernel module."));
   // depmod runs even though nothing was installed, as it does after a refused object.
   EXPECT_NE(EventAt("depmod"), std::string::npos);
}

} // namespace
