// Kernel and compiler checks: the release parsers, the page offset, Grep_File against
// grep -F, the compiler picked for the kernel, and kernel include directories checked
// with the real preprocessor.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/utsname.h>

#include <chrono>

#include "modconfRoot.h"
#include "oracle.h"

using namespace modconfTest;

namespace {

// Builds the uname answer that OpenWith hands to the library. Fields not set here stay empty
// strings because the struct is zeroed first. The default version text has " SMP " between blanks,
// so a caller gets an SMP kernel unless it passes another version.
struct utsname
Uts(const char *release, const char *version = "#1 SMP Mon Jan 1 00:00:00 UTC 2007",
    const char *machine = "x86_64")
{
   struct utsname u = {};
   snprintf(u.release, sizeof u.release, "%s", release);
   snprintf(u.version, sizeof u.version, "%s", version);
   snprintf(u.machine, sizeof u.machine, "%s", machine);
   return u;
}

// Fixture for everything that needs a root directory. Its helpers plant the inputs the library
// reads (programs in root_/bin, /proc/version, kernel build trees), so a test sets up files first
// and then asks the library what it makes of them.
class ModconfChecks : public Root {
protected:
   bool OpenWith(const struct utsname &u)
   {
      // Preferences are closed and started again on each call, which lets one test open the
      // library many times with different kernels. If InstallerDB_Init fails, ModConfInitWith is
      // not reached and the result is false. Callers pair a successful open with ModConf_Exit.
      Preference_Exit();
      Preference_IDontWantPoll();
      Preference_Init();
      return InstallerDB_Init() && ModConfInitWith(&u);
   }

   // Writes a shell script that answers by its first argument alone. Both answers are printed
   // exactly as given, so a caller adds the newline itself, and they sit between single quotes, so
   // they must not contain one. An empty full makes -dumpfullversion succeed while printing
   // nothing.
   std::string FakeCompiler(const std::string &name, const std::string &dump,
                            const std::string &full = "")
   {
      std::string path = root_ + "/bin/" + name;
      WriteFile(path, "#!/bin/sh\ncase \"$1\" in\n-dumpversion) printf '%s' '" + dump +
                "' ;;\n-dumpfullversion) printf '%s' '" + full + "' ;;\nesac\n", 0755);
      return path;
   }

   // Asks for -dumpfullversion because -dumpversion may give only the major number, depending on
   // how gcc was configured. The trailing newline is cut so that the text can be compared with the
   // library's strings.
   std::string RealGccVersion()
   {
      std::string v;
      EXPECT_TRUE(oracle::Run({"gcc", "-dumpfullversion"}, &v));
      while (!v.empty() && v.back() == '\n') {
         v.pop_back();
      }
      return v;
   }

   // Writes the older style of /proc/version, the one with the "gcc version " marker. Whatever the
   // caller appends after the number, such as " 20230101", lands between the version and the rest
   // of the line.
   void KernelCompiler(const std::string &version)
   {
      WriteFile(root_ + "/proc/version", "Linux version " + release_ +
                " (b@h) (gcc version " + version + " (Debian)) #1 SMP\n");
   }

   // A kernel build tree: include/ with the headers the check reads, ../Makefile and
   // ../.config beside it.
   std::string HeaderTree(const std::string &top, const std::string &utsRelease,
                          bool smpDefined = true)
   {
      std::string inc = top + "/include";
      EXPECT_TRUE(Sh("mkdir -p " + Quote(inc + "/linux")));
      // The code is that of 2.6.18 (2 * 65536 + 6 * 256 + 18 = 132626) whatever utsRelease says.
      // OldKernelHeaderLayout expects a 2.4.20 tree carrying it to pass, so acceptance must not
      // hang on this number.
      WriteFile(inc + "/linux/version.h", "#define LINUX_VERSION_CODE 132626\n");
      WriteFile(inc + "/linux/utsrelease.h", "#define UTS_RELEASE \"" + utsRelease + "\"\n");
      // Without SMP the header still exists and only lacks CONFIG_SMP, while .config goes on
      // saying CONFIG_SMP=y. A refusal of such a tree therefore comes from the header's content,
      // not from a missing file.
      WriteFile(inc + "/linux/autoconf.h", smpDefined ? "#define CONFIG_SMP 1\n"
                                                      : "#define CONFIG_X86 1\n");
      WriteFile(top + "/Makefile", "all:\n");
      WriteFile(top + "/.config", "CONFIG_SMP=y\n");
      return inc;
   }
};

TEST_F(ModconfChecks, ReleaseParsersAndVersionCode)
{
   // The code packs one byte per number: 2.6.18 gives 0x02, 0x06 and 0x12, hence 0x020612.
   // Anything after the third number is ignored, and a release with fewer than three numbers is
   // refused, both by the parser and when opening.
   struct {
      const char *release;
      bool ok;
      uint32 code;
   } cases[] = {
      {"2.6.18", true, 0x020612},
      {"2.6.18.8-xen", true, 0x020612},
      {"2.4.2-2smp", true, 0x020402},
      {"7.3.0-fc-v793", true, 0x070300},
      {"2.6", false, 0},
      {"linux", false, 0},
   };
   for (auto &c : cases) {
      SCOPED_TRACE(c.release);
      unsigned int n[4];
      EXPECT_EQ(ModConfParseKernelVersion(c.release, n) != 0, c.ok);
      bool opened = OpenWith(Uts(c.release));
      EXPECT_EQ(opened, c.ok);
      if (opened) {
         EXPECT_EQ(modConfState.versionCode, c.code);
         char *rel = ModConf_GetKernelRelease();
         EXPECT_STREQ(rel, c.release);
         free(rel);
      }
      // Runs after a refused open as well, so ModConf_Exit has to cope with a state that was not
      // fully set up.
      ModConf_Exit();
   }

   // Normalizing drops a build number that follows the dash and ends in a dot: "-53.el5" becomes
   // "-el5". In "2.6.22-14-generic" a dash follows the 14, so it stays. Text without such a part
   // comes back unchanged, in a string the caller frees.
   struct {
      const char *release;
      const char *normalized;
   } norm[] = {
      {"2.6.18-53.el5", "2.6.18-el5"},
      {"2.6.9-42.ELsmp", "2.6.9-ELsmp"},
      {"2.6.22-14-generic", "2.6.22-14-generic"},
      {"2.6.18-8.el5xen", "2.6.18-el5xen"},
      {"2.6.18", "2.6.18"},
      {"el5", "el5"},
   };
   for (auto &c : norm) {
      char *r = ModConfNormalizeRelease(c.release);
      EXPECT_STREQ(r, c.normalized) << c.release;
      free(r);
   }

   // Both start at a value no case produces, so the successful parse must really write them. The
   // failures that follow must leave major at the 4 from "4.1.2". A lone "12" fails for want of a
   // minor number.
   uint8 major = 7;
   uint8 minor = 7;
   EXPECT_TRUE(ModConfParseGccVersion("4.1.2", &major, &minor));
   EXPECT_EQ(major, 4);
   EXPECT_EQ(minor, 1);
   for (const char *bad : {"12", "", "x.y"}) {
      EXPECT_FALSE(ModConfParseGccVersion(bad, &major, &minor)) << bad;
      EXPECT_EQ(major, 4);
   }
   EXPECT_FALSE(ModConfParseGccVersion(NULL, &major, &minor));
   EXPECT_TRUE(Logged("Unable to parse gcc version"));
}

TEST_F(ModconfChecks, StateFromUnameAndProc)
{
   // The offset is the 32-bit kernel address with its low digits cleared: c0100000 and c0123456
   // both give c0000000. Addresses of 16 digits give no offset, and neither does an empty table.
   struct {
      const char *kallsyms;
      const char *offset;
   } cases[] = {
      {"c0100000 T _text\nc0123456 T printk\n", "c0000000"},
      {"c0123456 T printk_ratelimit\nc0123400 T printk\n", "c0000000"},
      {"ffffffff81000000 T printk\n", NULL},
      {"ffffffff81000000 T _text\n", NULL},
      {"", NULL},
   };
   for (auto &c : cases) {
      SCOPED_TRACE(c.kallsyms);
      WriteFile(root_ + "/proc/kallsyms", c.kallsyms);
      ASSERT_TRUE(OpenWith(Uts("2.6.18-53.el5")));
      if (c.offset == NULL) {
         EXPECT_EQ(modConfState.pageOffset, nullptr);
      } else {
         EXPECT_STREQ(modConfState.pageOffset, c.offset);
      }
      ModConf_Exit();
   }

   // Before 2.1 the symbol table is not consulted.
   WriteFile(root_ + "/proc/kallsyms", "c0123456 T printk\n");
   ASSERT_TRUE(OpenWith(Uts("2.0.36", "#1 Mon")));
   EXPECT_EQ(modConfState.pageOffset, nullptr);
   EXPECT_FALSE(modConfState.smp);
   ModConf_Exit();

   // SMP needs blanks on both sides; the build directory is made afresh and removed.
   ASSERT_TRUE(OpenWith(Uts("2.6.18", "#1 SMPX Mon")));
   EXPECT_FALSE(modConfState.smp);
   // Copied because the path is needed after ModConf_Exit has torn the state down. The next open
   // must arrive at the same path, yet without the leftover file.
   std::string build = modConfState.buildDir;
   WriteFile(build + "/leftover", "x");
   ModConf_Exit();
   ASSERT_TRUE(OpenWith(Uts("2.6.18")));
   EXPECT_TRUE(modConfState.smp);
   EXPECT_EQ(std::string(modConfState.buildDir), build);
   EXPECT_FALSE(File_Exists((build + "/leftover").c_str()));
   ModConf_Exit();
   EXPECT_FALSE(File_Exists(build.c_str()));

   // Without the installer's answers there is no state.
   answers_.erase("initscriptdir");
   WriteAnswers();
   EXPECT_FALSE(OpenWith(Uts("2.6.18")));
}

TEST_F(ModconfChecks, GrepFileMatchesGrepF)
{
   // Lines of many lengths, across the edges of every read block, and one longer than one.
   std::string text;
   // Filler lengths climb by 7 and wrap at 1500, so line ends and the word itself fall at shifting
   // places in the file. The filler repeats one letter and cannot spell "printk" by chance. Every
   // third line matches, and every eleventh is followed by an empty line.
   for (int i = 0; i < 400; i++) {
      text += std::string(i * 7 % 1500, 'a' + i % 26);
      text += i % 3 == 0 ? " printk " : " other ";
      text += std::to_string(i);
      text += i % 11 == 0 ? "\n\n" : "\n";
      if (i == 200) {
         text += std::string(70000, 'x') + " printk longer than a read block\n";
      }
   }
   std::string file = root_ + "/tmp/lines";
   // The second pass ends the file with a matching line that has no separator, and Grep_File is
   // expected to leave it out. grep would print it, so the expected text comes from a copy without
   // the tail.
   for (const char *tail : {"", "last printk line without separator"}) {
      WriteFile(file, text + tail);
      std::string expect;
      std::string trimmed = root_ + "/tmp/trimmed";
      WriteFile(trimmed, text);
      ASSERT_TRUE(oracle::Run({"grep", "-F", "printk", trimmed}, &expect));
      char **lines = Grep_File(file.c_str(), "printk", "\n");
      ASSERT_NE(lines, nullptr);
      std::string got;
      for (char **l = lines; *l != NULL; l++) {
         // The returned lines have lost their separator, so a newline is put back to match grep's
         // output. The array ends with a NULL entry and is released as a whole by Grep_FreeResult.
         got += std::string(*l) + "\n";
      }
      Grep_FreeResult(lines);
      EXPECT_EQ(got, expect);
   }

   // Several separators; no match and a missing file give none.
   WriteFile(file, "a b;c printk;d\nprintk e");
   char **lines = Grep_File(file.c_str(), "printk", ";\n");
   ASSERT_NE(lines, nullptr);
   EXPECT_STREQ(lines[0], "c printk");
   EXPECT_EQ(lines[1], nullptr);
   Grep_FreeResult(lines);
   EXPECT_EQ(Grep_File(file.c_str(), "absent", "\n"), nullptr);
   EXPECT_EQ(Grep_File((root_ + "/none").c_str(), "a", "\n"), nullptr);
   lines = Grep_ReadLines(file.c_str(), ";\n");
   ASSERT_NE(lines, nullptr);
   EXPECT_STREQ(lines[2], "d");
   EXPECT_EQ(lines[3], nullptr);
   Grep_FreeResult(lines);
}

TEST_F(ModconfChecks, CompilerVersions)
{
   ASSERT_TRUE(Open());
   std::string real = RealGccVersion();
   const char *gcc = ModConfFindProgram("gcc");
   ASSERT_NE(gcc, nullptr);
   std::string gccPath = gcc;
   char *v = ModConf_GetGccVersion(gccPath.c_str());
   EXPECT_STREQ(v, real.c_str());
   free(v);

   // The date after the number must not become part of the version, or neither the text nor the
   // comparison with the real gcc would come out equal.
   KernelCompiler(real + " 20230101");
   char *k = ModConf_GetKernelGccVersion();
   EXPECT_STREQ(k, real.c_str());
   free(k);
   EXPECT_EQ(ModConf_CompareGccVersion(gccPath.c_str()), 2);

   // Fake compilers against a kernel built with 12.2.0.
   KernelCompiler("12.2.0");
   // The comparison gives 2 for the same version, 3 for the same major but another minor (12.99
   // against 12.2), 1 for another major and 0 when either side is unknown. A bare "12" is still
   // returned as text, but without a minor number it compares as 0; a full answer of 12.2.0 takes
   // its place.
   struct {
      const char *dump;
      const char *full;
      const char *text;
      int compare;
   } cases[] = {
      {"12.99.0\n", "", "12.99.0", 3},
      {"4.1.2\n", "", "4.1.2", 1},
      {"", "", NULL, 0},
      {"12\n", "12.2.0\n", "12.2.0", 2},
      {"12\n", "", "12", 0},
   };
   for (auto &c : cases) {
      SCOPED_TRACE(c.dump);
      // The script is rewritten under the same path for each case, so an answer remembered by path
      // alone would fail from the second case on.
      std::string fake = FakeCompiler("fakecc", c.dump, c.full);
      v = ModConf_GetGccVersion(fake.c_str());
      if (c.text == NULL) {
         EXPECT_EQ(v, nullptr);
      } else {
         EXPECT_STREQ(v, c.text);
      }
      free(v);
      EXPECT_EQ(ModConf_CompareGccVersion(fake.c_str()), c.compare);
   }
   EXPECT_EQ(ModConf_GetGccVersion((root_ + "/bin/missing").c_str()), nullptr);

   // A compiler that refuses "-dumpfullversion" beside "-dumpversion" is asked the
   // latter alone.
   std::string strict = root_ + "/bin/strictcc";
   WriteFile(strict, "#!/bin/sh\n[ $# -eq 1 ] && [ \"$1\" = -dumpversion ] || exit 1\n"
                     "echo 12.2.0\n", 0755);
   v = ModConf_GetGccVersion(strict.c_str());
   EXPECT_STREQ(v, "12.2.0");
   free(v);
   EXPECT_EQ(ModConf_CompareGccVersion(strict.c_str()), 2);

   // The kernel's compiler from /proc/version.
   struct {
      const char *text;
      const char *version;
   } kernels[] = {
      {"Linux version 2.6.18 (gcc version 4.1.1 20070105 (Red Hat)) #1", "4.1.1"},
      {"Linux version 2.2.14 (gcc version egcs-2.91.66 19990314) #1", "2.91.66"},
      {"Linux version 7.3.0 (clang version 16.0.6) #1 SMP", "16.0.6"},
      {"Linux version 6.1.0-18-amd64 (debian-kernel@lists.debian.org) (gcc-12 (Debian "
       "12.2.0-14) 12.2.0, GNU ld (GNU Binutils for Debian) 2.40) #1 SMP", NULL},
      {"Linux version 2.6.18 (gcc version 4.1.1", NULL},
   };
   for (auto &c : kernels) {
      WriteFile(root_ + "/proc/version", c.text);
      k = ModConf_GetKernelGccVersion();
      if (c.version == NULL) {
         EXPECT_EQ(k, nullptr) << c.text;
      } else {
         EXPECT_STREQ(k, c.version) << c.text;
      }
      free(k);
   }
   // /proc/version still holds the last case, which names no usable version, so even the real gcc
   // compares as unknown.
   EXPECT_EQ(ModConf_CompareGccVersion(gccPath.c_str()), 0);
}

/*
 * The kernel's compiler, kind and version: /proc/version's "gcc version " marker, else
 * its "clang version " one, else CONFIG_CC_VERSION_TEXT in the kernel's configuration
 * (the build tree's .config, then /boot's copy, then the running kernel's
 * /proc/config.gz, which gzip makes here). A clang kernel is never taken for a gcc one.
 */
TEST_F(ModconfChecks, KernelCompilerFromItsConfiguration)
{
   const std::string buildConfig = ModulesDir() + "/build/.config";
   const std::string bootConfig = root_ + "/boot/config-" + release_;
   const std::string procConfig = root_ + "/proc/config.gz";
   ASSERT_TRUE(Sh("mkdir -p " + Quote(ModulesDir() + "/build") + " " + Quote(root_ + "/boot")));
   const std::string noMarker = "Linux version " + release_ +
                                " (b@h) (gcc-12 (Debian 12.2.0-14) 12.2.0, GNU ld 2.40) #1 SMP\n";
   auto config = [](const std::string &text) {
      return "CONFIG_X86=y\nCONFIG_CC_VERSION_TEXT=\"" + text + "\"\nCONFIG_SMP=y\n";
   };
   const ModConfCompilerKind G = MODCONF_COMPILER_GCC, C = MODCONF_COMPILER_CLANG,
                             U = MODCONF_COMPILER_UNKNOWN;
   // An empty build, boot or gz means that the file does not exist. The cases fix the order of the
   // sources, and also that a source can answer in part: a clang marker without a number settles
   // the kind, while the version comes from the configuration.
   struct Case {
      const char *what;
      std::string proc, build, boot, gz;
      ModConfCompilerKind kind;
      const char *version;
   } cases[] = {
      {"gcc in the build tree", noMarker, config("gcc (Debian 12.2.0-14) 12.2.0"), "", "", G,
       "12.2.0"},
      {"clang in /boot", noMarker, "", config("Debian clang version 14.0.6"), "", C, "14.0.6"},
      {"the running kernel's copy", noMarker, "", "", config("clang version 23.1.0"), C,
       "23.1.0"},
      {"the build tree before /boot", noMarker, config("gcc (GCC) 13.2.1"),
       config("gcc (GCC) 11.4.0"), "", G, "13.2.1"},
      {"a text that names no version", noMarker, config("some compiler"),
       config("gcc (GCC) 11.4.0"), "", G, "11.4.0"},
      {"no configuration at all", noMarker, "", "", "", U, NULL},
      {"the gcc marker first", "Linux version 2.6.18 (gcc version 4.1.1 (Red Hat)) #1\n",
       config("clang version 16.0.6"), "", "", G, "4.1.1"},
      {"a clang marker", "Linux version " + release_ +
                            " (builder@localhost) (clang version 23.1.0, LLD 23.1.0) #1 SMP\n",
       config("gcc (GCC) 13.2.1"), "", "", C, "23.1.0"},
      {"a distribution's clang marker", "Linux version 6.1 (b@h) (Debian clang version "
                                        "14.0.6 (15), LLD 14.0.6) #1 SMP\n", "", "", "", C,
       "14.0.6"},
      {"a clang marker without a number", "Linux version 6.1 (b@h) (clang version x) #1\n",
       "", "", config("clang version 17.0.1"), C, "17.0.1"},
   };
   for (const Case &c : cases) {
      WriteFile(root_ + "/proc/version", c.proc);
      // All three copies are removed before each case; otherwise one left by an earlier case could
      // answer in place of the source being checked.
      unlink(buildConfig.c_str());
      unlink(bootConfig.c_str());
      unlink(procConfig.c_str());
      if (!c.build.empty()) {
         WriteFile(buildConfig, c.build);
      }
      if (!c.boot.empty()) {
         WriteFile(bootConfig, c.boot);
      }
      if (!c.gz.empty()) {
         WriteFile(root_ + "/config.txt", c.gz);
         ASSERT_TRUE(Sh("gzip -c " + Quote(root_ + "/config.txt") + " > " + Quote(procConfig)));
      }
      char *v = nullptr;
      EXPECT_EQ(ModConf_GetKernelCompiler(&v), c.kind) << c.what;
      if (c.version == NULL) {
         EXPECT_EQ(v, nullptr) << c.what;
      } else {
         EXPECT_STREQ(v, c.version) << c.what;
      }
      free(v);
      // ModConf_GetKernelGccVersion must give the same version as ModConf_GetKernelCompiler for
      // either kind, so a caller that needs to know whether it is gcc has to use the latter.
      char *k = ModConf_GetKernelGccVersion();
      EXPECT_STREQ(k, c.version) << c.what;
      free(k);
   }
}

/*
 * On this machine's own kernel the compiler it was built with is found, kind and
 * version, as the kernel states them in other lines of its configuration than the one
 * the library reads: CONFIG_CC_IS_CLANG or CONFIG_CC_IS_GCC, and the number
 * CONFIG_CLANG_VERSION or CONFIG_GCC_VERSION (major * 10000 + minor * 100 + patch).
 */
TEST_F(ModconfChecks, TheRunningKernelsCompilerIsFound)
{
   std::string config;
   // Takes the first place that yields any of the four lines. Errors are discarded, so a missing
   // file simply gives empty output and the next place is tried.
   for (const std::string &cmd :
        {"cat /lib/modules/" + release_ + "/build/.config", "cat /boot/config-" + release_,
         std::string("zcat /proc/config.gz")}) {
      config = oracle::Shell(cmd + " 2>/dev/null | grep -E "
                                   "'^CONFIG_(CC_IS_CLANG|CC_IS_GCC|CLANG_VERSION|GCC_VERSION)='");
      if (!config.empty()) {
         break;
      }
   }
   // Returns the text between "KEY=" and the end of its line, or an empty string if the key is
   // absent. On a last line without a newline, find gives npos; the length is then far too large
   // and substr cuts it at the end of the string.
   auto value = [&](const std::string &key) {
      size_t at = config.find(key + "=");
      return at == std::string::npos
                ? std::string()
                : config.substr(at + key.size() + 1,
                                config.find('\n', at) - at - key.size() - 1);
   };
   ModConfCompilerKind kind;
   std::string number;
   if (value("CONFIG_CC_IS_CLANG") == "y") {
      kind = MODCONF_COMPILER_CLANG;
      number = value("CONFIG_CLANG_VERSION");
   } else if (value("CONFIG_CC_IS_GCC") == "y") {
      kind = MODCONF_COMPILER_GCC;
      number = value("CONFIG_GCC_VERSION");
   } else {
      GTEST_SKIP() << "this kernel's configuration does not say which compiler built it";
   }
   ASSERT_FALSE(number.empty());
   unsigned long n = strtoul(number.c_str(), NULL, 10);
   // The test root is lifted so that the library reads this machine's own files. It is put back
   // before any assertion can leave the test, so later code does not run against the real system.
   ModConfSetTestRoot(NULL);
   char *k = nullptr;
   ModConfCompilerKind found = ModConf_GetKernelCompiler(&k);
   ModConfSetTestRoot(root_.c_str());
   EXPECT_EQ(found, kind);
   ASSERT_NE(k, nullptr);
   unsigned major = 0, minor = 0;
   ASSERT_EQ(sscanf(k, "%u.%u", &major, &minor), 2) << k;
   // For 120200, 120200 / 10000 is 12 and 120200 / 100 % 100 is 2, to be compared with "12.2". The
   // patch level is not checked.
   EXPECT_EQ(major, n / 10000) << k;
   EXPECT_EQ(minor, n / 100 % 100) << k;
   free(k);
}

TEST_F(ModconfChecks, FindGccForTheKernel)
{
   ASSERT_TRUE(Open());
   std::string real = RealGccVersion();
   std::string gccPath = ModConfFindProgram("gcc");
   KernelCompiler(real + " x");

   // CC naming a missing program falls back to gcc; CC naming a fake one takes it.
   Save("CC", root_ + "/bin/no-such-cc");
   char *found = ModConf_FindGcc();
   EXPECT_STREQ(found, gccPath.c_str());
   free(found);
   std::string fake = FakeCompiler("mycc", real + "\n");
   // CC is a bare name this time, and the full path of the program is expected back. The fake one
   // reports the real gcc's version, so it suits the kernel and is taken before gcc.
   Save("CC", "mycc");
   found = ModConf_FindGcc();
   EXPECT_STREQ(found, fake.c_str());
   free(found);
   unsetenv("CC");

   // A kernel built with 3.4: gcc-3.4 is looked for.
   KernelCompiler("3.4.6");
   EXPECT_EQ(ModConf_FindGcc(), nullptr);
   EXPECT_EQ(ModConf_CompareGccVersion(gccPath.c_str()), 1);
   std::string old = FakeCompiler("gcc-3.4", "3.4.6\n");
   found = ModConf_FindGcc();
   EXPECT_STREQ(found, old.c_str());
   free(found);
   EXPECT_EQ(modConfState.gccMajor, 3);
   EXPECT_EQ(modConfState.gccMinor, 4);
   EXPECT_TRUE(Logged("Kernel compiled with: GCC 3.4"));

   // A gcc-3.4 that is really another major version is not taken.
   FakeCompiler("gcc-3.4", "4.1.2\n");
   EXPECT_EQ(ModConf_FindGcc(), nullptr);
}

/*
 * A clang kernel: the compiler is a clang of the kernel's major version (CC, clang-N,
 * then clang), never a gcc, whatever its version number says.
 */
TEST_F(ModconfChecks, FindClangForAClangKernel)
{
   ASSERT_TRUE(Open());
   WriteFile(root_ + "/proc/version", "Linux version " + release_ +
             " (builder@localhost) (clang version 31.1.0, LLD 31.1.0) #1 SMP\n");
   // A fake clang gives its banner for --version and the bare number for any other option, so it
   // answers version questions in both forms.
   auto clang = [&](const std::string &name, const std::string &version) {
      std::string path = root_ + "/bin/" + name;
      WriteFile(path, "#!/bin/sh\ncase \"$1\" in\n--version) echo 'clang version " + version +
                "'; echo 'Target: x86_64-pc-linux-gnu' ;;\n*) echo " + version + " ;;\nesac\n",
                0755);
      return path;
   };
   // Reports the kernel's exact version number but prints nothing for --version. Only the missing
   // clang banner tells it apart, so a check by number alone would accept it.
   std::string gccLike = FakeCompiler("gcc31", "31.1.0\n", "31.1.0\n");
   std::string other = clang("oldclang", "14.0.6");

   // No clang of version 31: none, and the log says which one is needed.
   EXPECT_EQ(ModConf_FindGcc(), nullptr);
   EXPECT_TRUE(Logged("Can't locate clang 31 (clang-31 or clang) for a kernel built with "
                      "clang 31.1.0."));
   std::string versioned = clang("clang-31", "31.1.0");
   // A clang of 31.4.0 is accepted for a kernel built with 31.1.0, since only the major version
   // has to agree. An unsuitable CC does not end the search; it goes on to clang-31.
   struct {
      const char *what;
      std::string cc;
      std::string expected;
   } finds[] = {
      {"clang-N before clang", "", versioned},
      {"CC first", clang("myclang", "31.4.0"), root_ + "/bin/myclang"},
      {"CC of another version passed over", other, versioned},
      {"CC that is a gcc of the same number passed over", gccLike, versioned},
   };
   for (auto &f : finds) {
      if (f.cc.empty()) {
         unsetenv("CC");
      } else {
         Save("CC", f.cc);
      }
      char *found = ModConf_FindGcc();
      EXPECT_STREQ(found, f.expected.c_str()) << f.what;
      free(found);
   }
   unsetenv("CC");
   EXPECT_EQ(modConfState.gccMajor, 31);
   // With clang-31 gone, the search has to go on to plain "clang". The table below writes clang-31
   // again for the comparisons.
   unlink(versioned.c_str());
   std::string plain = clang("clang", "31.4.0");
   char *found = ModConf_FindGcc();
   EXPECT_STREQ(found, plain.c_str());
   free(found);

   // Same scale as for gcc: 31.4.0 gives 3, 31.1.0 gives 2 and 14.0.6 gives 1. The gcc with the
   // kernel's own number also gives 1, as a different kind counts like a different major version.
   struct {
      std::string path;
      int compare;
   } compares[] = {
      {plain, 3}, {clang("clang-31", "31.1.0"), 2}, {other, 1}, {gccLike, 1},
      {root_ + "/bin/missing", 0},
   };
   for (auto &c : compares) {
      EXPECT_EQ(ModConf_CompareGccVersion(c.path.c_str()), c.compare) << c.path;
   }
}

/*
 * A compiler that never answers is stopped at the bound, with whatever it started, and
 * its version counts as unknown; it is asked only once.
 */
TEST_F(ModconfChecks, AHangingCompilerIsStoppedAtTheBound)
{
   KernelCompiler("12.2.0");
   std::string hang = root_ + "/bin/hangcc";
   // Each start adds a line to runs, which counts the calls. The pid goes to a temporary name and
   // is then renamed, so the pid file is complete whenever it exists. The sleep is a child of the
   // script, so stopping the script alone would leave it running.
   WriteFile(hang, "#!/bin/sh\necho run >> " + Quote(root_ + "/runs") + "\necho $$ > " +
                   Quote(root_ + "/pid.tmp") + "\nmv " + Quote(root_ + "/pid.tmp") + " " +
                   Quote(root_ + "/pid") + "\nsleep 600\n",
             0755);
   auto start = std::chrono::steady_clock::now();
   EXPECT_EQ(ModConf_CompareGccVersion(hang.c_str()), 0);
   double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
   // The lower limit shows that the compiler was given its full time, the upper one that the wait
   // happened about once. A single "run" means that no second option is tried after a timeout,
   // unlike with strictcc, which refuses and is asked again.
   EXPECT_GE(took, MODCONF_PROGRAM_TIMEOUT_MS / 1000.0 - 0.5);
   EXPECT_LT(took, MODCONF_PROGRAM_TIMEOUT_MS / 1000.0 + 5);
   EXPECT_EQ(ReadFile(root_ + "/runs"), "run\n");
   pid_t pid = atoi(ReadFile(root_ + "/pid").c_str());
   ASSERT_GT(pid, 0);
   // The script and its sleep: nothing of the group runs any more (its sleep may wait a
   // moment as a zombie for whoever reaps orphans).
   std::string live = oracle::Shell("ps -eo pgid=,stat= | awk '$1 == " + std::to_string(pid) +
                                    " && $2 !~ /^Z/'");
   EXPECT_EQ(live, "");
   EXPECT_TRUE(Logged(hang + " did not end within"));
}

TEST_F(ModconfChecks, HeaderDirectories)
{
   ASSERT_TRUE(Open());
   ASSERT_TRUE(smp_) << "the fixtures assume an SMP kernel";
   std::string good = HeaderTree(root_ + "/trees/good", release_);
   EXPECT_TRUE(ModConf_ValidateHeaderDir(good.c_str()));

   std::string off = release_;
   // Changes only the last character, to one that surely differs, so the length stays the same.
   // The "longer" tree below covers the opposite slip: a comparison that stops at the end of the
   // running release would accept it.
   off.back() = off.back() == 'x' ? 'y' : 'x';
   EXPECT_FALSE(ModConf_ValidateHeaderDir(HeaderTree(root_ + "/trees/off", off).c_str()));
   EXPECT_FALSE(ModConf_ValidateHeaderDir(
      HeaderTree(root_ + "/trees/longer", release_ + "1").c_str()));
   EXPECT_FALSE(ModConf_ValidateHeaderDir(
      HeaderTree(root_ + "/trees/nosmp", release_, false).c_str()));
   std::string noConf = HeaderTree(root_ + "/trees/noconf", release_);
   unlink((noConf + "/linux/autoconf.h").c_str());
   EXPECT_FALSE(ModConf_ValidateHeaderDir(noConf.c_str()));
   std::string noMake = HeaderTree(root_ + "/trees/nomake", release_);
   // Despite the tree's name, the Makefile stays and .config is what goes missing; its absence
   // alone must be enough for a refusal.
   unlink((root_ + "/trees/nomake/.config").c_str());
   EXPECT_FALSE(ModConf_ValidateHeaderDir(noMake.c_str()));
   EXPECT_FALSE(ModConf_ValidateHeaderDir((root_ + "/trees/none").c_str()));

   // Directory names the shell would act on are only names.
   char cwd[4096];
   ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
   // A command run by mistake would create "pwned" in the current directory. Moving below root_
   // puts that file where the find afterwards looks.
   ASSERT_EQ(chdir((root_ + "/tmp").c_str()), 0);
   for (const char *name : {"with blank", "$(touch pwned)", "quote'd`touch pwned`"}) {
      std::string inc = HeaderTree(root_ + "/trees/" + name, release_);
      EXPECT_TRUE(ModConf_ValidateHeaderDir(inc.c_str())) << name;
   }
   std::string none;
   EXPECT_TRUE(oracle::Run({"find", root_, "-name", "pwned"}, &none));
   EXPECT_EQ(none, "");
   ASSERT_EQ(chdir(cwd), 0);

   // "preferred" comes first; the release's own tree next.
   EXPECT_EQ(ModConf_GetHeaderDir(), nullptr);
   std::string mine = HeaderTree(ModulesDir() + "/build", release_);
   char *dir = ModConf_GetHeaderDir();
   EXPECT_STREQ(dir, mine.c_str());
   free(dir);
   std::string preferred = HeaderTree(root_ + "/lib/modules/preferred/build", release_);
   dir = ModConf_GetHeaderDir();
   EXPECT_STREQ(dir, preferred.c_str());
   free(dir);
}

TEST_F(ModconfChecks, OldKernelHeaderLayout)
{
   // 2.0 to 2.5 trees need asm/ and net/, and asm/page.h's page offset.
   WriteFile(root_ + "/proc/kallsyms", "c0123456 T printk\n");
   // This kernel is not SMP, which is why the tree is built without CONFIG_SMP. The symbol table
   // above gives it the page offset c0000000.
   ASSERT_TRUE(OpenWith(Uts("2.4.20", "#1 Mon")));
   std::string inc = HeaderTree(root_ + "/trees/old", "2.4.20", false);
   EXPECT_FALSE(ModConf_ValidateHeaderDir(inc.c_str()));
   ASSERT_TRUE(Sh("mkdir -p " + Quote(inc + "/asm") + " " + Quote(inc + "/net")));
   // With the directories in place, only the offset can still cause the refusal: "(0xC0000000)" is
   // not the plain digits the state holds. The quoted form below passes although its C is a
   // capital, so the comparison ignores case.
   WriteFile(inc + "/asm/page.h", "#define __PAGE_OFFSET (0xC0000000)\n");
   EXPECT_FALSE(ModConf_ValidateHeaderDir(inc.c_str()));
   WriteFile(inc + "/asm/page.h", "#define __PAGE_OFFSET \"C0000000\"\n");
   EXPECT_TRUE(ModConf_ValidateHeaderDir(inc.c_str()));
}

TEST(ModconfMacroLine, PreprocessorOutputLines)
{
   // Lines as the preprocessor prints them, with VM_CHECK marking the one of interest. Quotes are
   // removed from the value. An undefined macro is left as its own name, hence "CONFIG_SMP" as a
   // value. An unclosed quote still counts as a marked line but has no value, while a bare marker
   // has an empty one.
   struct {
      const char *line;
      bool carries;
      const char *value;
   } cases[] = {
      {"VM_CHECK \"2.6.18\"\n", true, "2.6.18"},
      {"VM_CHECK 1\n", true, "1"},
      {"VM_CHECK CONFIG_SMP\n", true, "CONFIG_SMP"},
      {"VM_CHECK \"open\n", true, NULL},
      {"VM_CHECK", true, ""},
      {"# 1 \"<stdin>\"\n", false, NULL},
      {"", false, NULL},
   };
   for (auto &c : cases) {
      // Starts at a literal so that a value left unwritten shows up in the comparison, even where
      // NULL is expected. It is freed only when the line carries the marker, since otherwise it
      // may still point at the literal.
      char *v = (char *)"unset";
      EXPECT_EQ(ModConfMacroFromLine(c.line, &v) != 0, c.carries) << c.line;
      if (c.carries) {
         if (c.value == NULL) {
            EXPECT_EQ(v, nullptr);
         } else {
            EXPECT_STREQ(v, c.value);
         }
         free(v);
      }
   }
}

} // namespace
