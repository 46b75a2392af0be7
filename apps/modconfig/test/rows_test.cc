// The window's requirement rows and their checks, in-process on an Xvfb of the test's
// own against the private root: which row shows when the compiler or the headers are
// missing, the texts of the rows and of the error boxes, the minor-version question and
// its remembered yes, where Browse starts, the frame's title and mnemonic, and the
// window's width and intro for compiled and pre-built modules.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <gdk/gdkkeysyms.h>
#include <glibmm/markup.h>
#include <glibmm/miscutils.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>

#include "errorBox.h"
#include "luiFrame.h"
#include "modConfig.h"
#include "modconfRoot.h"
#include "requirement.h"

using namespace modconfTest;

namespace {

// Answers every visible message box of the title with the response; counts them.
class BoxAnswer {
public:
   BoxAnswer(const char *title, int response) : title_(title), response_(response)
   {
      source_ = g_timeout_add(20, &BoxAnswer::Tick, this);
   }
   ~BoxAnswer() { g_source_remove(source_); }
   int Seen() const { return seen_; }
   const std::string &Text() const { return text_; }

private:
   static gboolean Tick(gpointer data)
   {
      auto *self = static_cast<BoxAnswer *>(data);
      for (Gtk::Window *w : Gtk::Window::list_toplevels()) {
         auto *box = dynamic_cast<Gtk::MessageDialog *>(w);
         if (box != nullptr && box->is_visible() && box->get_title() == self->title_) {
            gchar *text = nullptr;
            g_object_get(G_OBJECT(box->gobj()), "text", &text, nullptr);
            self->text_ = text != nullptr ? text : "";
            g_free(text);
            self->seen_++;
            box->response(self->response_);
         }
      }
      return TRUE;
   }
   std::string title_;
   int response_;
   guint source_ = 0;
   int seen_ = 0;
   std::string text_;
};

class ModconfRows : public Root {
protected:
   void SetUp() override
   {
      Root::SetUp();
      std::string why;
      if (!StartGtk(why)) {
         GTEST_SKIP() << why;
      }
      FILE *p = popen("gcc -dumpfullversion 2>/dev/null", "r");
      char buf[64] = {};
      if (p == nullptr || fgets(buf, sizeof buf, p) == nullptr) {
         GTEST_SKIP() << "no gcc";
      }
      pclose(p);
      gccVersion_ = buf;
      gccVersion_.erase(gccVersion_.find_last_not_of("\n") + 1);
      WriteFile(LibDir() + "/modules/modules.xml",
                "<modules><module name=\"zci\" required=\"true\" description=\"C\"/>"
                "</modules>");
   }

   void KernelGcc(const std::string &version)
   {
      WriteFile(root_ + "/proc/version", "Linux version " + release_ +
                " (b@h) (gcc version " + version + " (Debian)) #1 SMP\n");
   }

   // A gcc first in PATH that reports the version and otherwise is the machine's.
   void FakeGcc(const std::string &version)
   {
      WriteFile(root_ + "/bin/gcc",
                "#!/bin/sh\ncase \"$1\" in\n-dumpversion|-dumpfullversion) printf '%s\\n' '" +
                   version + "' ;;\n*) exec /usr/bin/gcc \"$@\" ;;\nesac\n",
                0755);
   }

   std::string HeaderTree()
   {
      std::string top = ModulesDir() + "/build", inc = top + "/include";
      EXPECT_TRUE(Sh("mkdir -p " + Quote(inc + "/linux")));
      WriteFile(inc + "/linux/version.h", "#define LINUX_VERSION_CODE 132626\n");
      WriteFile(inc + "/linux/utsrelease.h", "#define UTS_RELEASE \"" + release_ + "\"\n");
      WriteFile(inc + "/linux/autoconf.h", "#define CONFIG_SMP 1\n");
      WriteFile(top + "/Makefile", "all:\n");
      WriteFile(top + "/.config", "CONFIG_SMP=y\n");
      return inc;
   }

   modconfig::ModuleList Modules()
   {
      modconfig::ModuleList m;
      EXPECT_TRUE(modconfig::LoadModuleList(m, LibDir() + "/modules/modules.xml"));
      return m;
   }

   std::string gccVersion_;
};

const char kNoGcc[] = "GCC was not found.  Refer to your distribution's documentation for "
                      "installation instructions.";

TEST_F(ModconfRows, NoCompilerShowsTheCompilerRowOnly)
{
   KernelGcc("4.1.2");  // the machine's gcc is of another major version
   HeaderTree();
   ASSERT_TRUE(Open());
   modconfig::ModuleList mods = Modules();
   ErrorBoxWatch watch;
   modconfig::ModConfig window("", "", "Zorvik", "R", false, &mods);
   window.GetGCC().WaitProbed();
   // The construction check asks nothing.
   EXPECT_EQ(watch.Seen(), 0);
   EXPECT_TRUE(window.GetGCC().is_visible());
   EXPECT_FALSE(window.GetHeaders().is_visible());
   EXPECT_EQ(window.GetGCC().GetPath(), "");
   EXPECT_EQ(window.GetGCC().GetError(), kNoGcc);
   int w = 0, h = 0;
   window.get_default_size(w, h);
   EXPECT_EQ(w, 500);
   // Install holds the focus even with the compiler row's entry before it.
   auto *focus = dynamic_cast<Gtk::Button *>(window.get_focus());
   ASSERT_NE(focus, nullptr);
   EXPECT_EQ(focus->get_label(), "_Install");

   EXPECT_EQ(window.CheckRequirements(true), 2);
   EXPECT_EQ(watch.Seen(), 1);
   // The box takes markup: what the row says arrives escaped.
   EXPECT_EQ(watch.Text(), Glib::Markup::escape_text(kNoGcc));
   // The header row is not checked after a failed compiler.
   EXPECT_FALSE(window.GetHeaders().is_visible());
   EXPECT_EQ(window.Install(), 2);
   EXPECT_EQ(window.GetResult(), -1);
}

TEST_F(ModconfRows, MissingHeadersShowTheirRowOverTheWindow)
{
   KernelGcc(gccVersion_);
   ASSERT_TRUE(Open());
   modconfig::ModuleList mods = Modules();
   ErrorBoxWatch watch;
   modconfig::ModConfig window("", "/nowhere", "Zorvik", "R", false, &mods);
   window.GetGCC().WaitProbed();
   EXPECT_FALSE(window.GetGCC().is_visible());
   EXPECT_TRUE(window.GetHeaders().is_visible());
   EXPECT_EQ(window.GetHeaders().GetPath(), "/nowhere");
   EXPECT_EQ(window.CheckRequirements(true), 2);
   EXPECT_EQ(watch.Seen(), 1);
   EXPECT_EQ(watch.TransientFor(), &window);
   EXPECT_EQ(watch.Text(), Glib::Markup::escape_text(
                              "C header files matching your running kernel were not found.  "
                              "Refer to your distribution's documentation for installation "
                              "instructions."));

   // A tree where the library looks replaces the typed path at the next check.
   std::string inc = HeaderTree();
   EXPECT_EQ(window.CheckRequirements(true), 0);
   EXPECT_EQ(window.GetHeaders().GetPath(), inc);
   EXPECT_EQ(window.GetHeaders().GetError(), "");
   EXPECT_EQ(watch.Seen(), 1);
}

TEST_F(ModconfRows, MinorDifferenceAsksUntilYes)
{
   KernelGcc(gccVersion_);
   std::string major = gccVersion_.substr(0, gccVersion_.find('.'));
   std::string minor = major + ".99.0";
   FakeGcc(minor);
   HeaderTree();
   ASSERT_TRUE(Open());
   modconfig::ModuleList mods = Modules();
   ErrorBoxWatch errors;
   {
      modconfig::ModConfig window("", "", "Zorvik", "R", false, &mods);
      window.GetGCC().WaitProbed();
      EXPECT_EQ(window.GetGCC().GetPath(), root_ + "/bin/gcc");
      // Another minor version is not valid for Browse, but no failure for the window.
      EXPECT_FALSE(window.GetGCC().IsValid());
      EXPECT_EQ(window.GetGCC().GetBrowseFolder(), "/usr/bin");
      EXPECT_FALSE(window.GetGCC().is_visible());
      {
         BoxAnswer no("Question", Gtk::RESPONSE_NO);
         EXPECT_EQ(window.CheckRequirements(true), 2);
         EXPECT_EQ(no.Seen(), 1);
         EXPECT_EQ(no.Text(), "Your kernel was compiled with gcc version " + gccVersion_ +
                                 " while the version located is " + minor +
                                 ".  Compiling kernel modules with this version is not "
                                 "recommended.\n\nWould you like to install anyway?");
         EXPECT_TRUE(window.GetGCC().is_visible());
         EXPECT_FALSE(window.GetGCC().GetIgnoreMinor());
      }
      BoxAnswer yes("Question", Gtk::RESPONSE_YES);
      EXPECT_EQ(window.CheckRequirements(true), 0);
      EXPECT_EQ(window.CheckRequirements(true), 0);
      EXPECT_EQ(yes.Seen(), 1);
      EXPECT_TRUE(window.GetGCC().GetIgnoreMinor());
   }
   // Started with --gcc-ignore-minor: no question at all.
   BoxAnswer any("Question", Gtk::RESPONSE_NO);
   modconfig::ModConfig window("", "", "Zorvik", "R", true, &mods);
   EXPECT_EQ(window.CheckRequirements(true), 0);
   EXPECT_EQ(any.Seen(), 0);
   EXPECT_EQ(errors.Seen(), 0) << errors.Text();
}

TEST_F(ModconfRows, BrowseStartsWhereThePathIs)
{
   KernelGcc(gccVersion_);
   std::string inc = HeaderTree();
   ASSERT_TRUE(Open());
   modconfig::GCC gcc;
   modconfig::Headers headers;
   gcc.WaitProbed();
   ASSERT_TRUE(gcc.IsValid());
   EXPECT_EQ(gcc.GetBrowseFolder(), Glib::path_get_dirname(gcc.GetPath()));
   ASSERT_TRUE(headers.IsValid());
   EXPECT_EQ(headers.GetBrowseFolder(), inc);
   // Not valid: the default folder, even where the path is an existing directory.
   headers.SetPath(root_);
   EXPECT_FALSE(headers.IsValid());
   EXPECT_EQ(headers.GetBrowseFolder(), "/usr/src");
   gcc.SetPath(root_);
   // Typing asks again: until the answer, the path does not count as valid.
   EXPECT_FALSE(gcc.IsValid());
   gcc.WaitProbed();
   EXPECT_EQ(gcc.GetBrowseFolder(), "/usr/bin");
   EXPECT_EQ(gcc.GetError(), kNoGcc);
}

TEST_F(ModconfRows, TitlesAndTheirMnemonics)
{
   KernelGcc("4.1.2");
   ASSERT_TRUE(Open());
   modconfig::ModuleList mods = Modules();
   modconfig::ModConfig window("", "", "Zorvik", "R", false, &mods);
   window.GetGCC().WaitProbed();
   window.show();
   auto labels = [](Gtk::Widget &w) {
      std::vector<std::string> out;
      std::function<void(Gtk::Widget &)> walk = [&](Gtk::Widget &x) {
         if (auto *l = dynamic_cast<Gtk::Label *>(&x)) {
            out.push_back(l->get_text());
         }
         if (auto *c = dynamic_cast<Gtk::Container *>(&x)) {
            for (Gtk::Widget *child : c->get_children()) {
               walk(*child);
            }
         }
      };
      walk(w);
      return out;
   };
   std::vector<std::string> gccLabels = labels(window.GetGCC());
   ASSERT_FALSE(gccLabels.empty());
   EXPECT_EQ(gccLabels[0], "GCC 4.1.2");
   EXPECT_EQ(labels(window.GetHeaders())[0], "Kernel Headers " + release_);
   // The row's mnemonic moves the focus to its entry.
   EXPECT_TRUE(window.mnemonic_activate(GDK_g, Gdk::MOD1_MASK));
   Gtk::Widget *focus = window.get_focus();
   ASSERT_NE(focus, nullptr);
   EXPECT_NE(dynamic_cast<Gtk::Entry *>(focus), nullptr);
   EXPECT_TRUE(focus->is_ancestor(window.GetGCC()));

   // Markup characters in a frame's title show as typed; the underscore stays a mnemonic.
   lui::Frame frame("_Path <a & b>");
   EXPECT_EQ(labels(frame)[0], "Path <a & b>");
}

/*
 * A clang-built kernel: the row is clang's, with the version the kernel names; without a
 * clang of that major version it says which one is needed, and one put in PATH is found
 * by Refresh and accepted.
 */
TEST_F(ModconfRows, ClangKernelAsksForClang)
{
   WriteFile(root_ + "/proc/version", "Linux version " + release_ +
             " (builder@localhost) (clang version 31.1.0, LLD 31.1.0) #1 SMP\n");
   HeaderTree();
   ASSERT_TRUE(Open());
   modconfig::ModuleList mods = Modules();
   ErrorBoxWatch watch;
   modconfig::ModConfig window("", "", "Zorvik", "R", false, &mods);
   modconfig::GCC &row = window.GetGCC();
   row.WaitProbed();
   EXPECT_TRUE(row.is_visible());
   EXPECT_EQ(row.GetPath(), "");
   EXPECT_EQ(row.GetError(), "Clang was not found.  Refer to your distribution's "
                             "documentation for installation instructions.");
   std::vector<std::string> texts;
   std::function<void(Gtk::Widget &)> walk = [&](Gtk::Widget &x) {
      if (auto *l = dynamic_cast<Gtk::Label *>(&x)) {
         texts.push_back(l->get_text());
      }
      if (auto *c = dynamic_cast<Gtk::Container *>(&x)) {
         for (Gtk::Widget *child : c->get_children()) {
            walk(*child);
         }
      }
   };
   walk(row);
   ASSERT_GE(texts.size(), 2u);
   EXPECT_EQ(texts[0], "Clang 31.1.0");
   EXPECT_EQ(texts[1], "The running kernel was built with clang version 31.1.0: its modules "
                       "are built with clang 31 (clang-31 or clang), which was not found.  "
                       "If you installed it in a non-default path you can specify the path "
                       "below.  Otherwise refer to your distribution's documentation for "
                       "installation instructions and click Refresh to search again in "
                       "default locations.");
   // The machine's gcc typed in is still no clang.
   row.SetPath(ModConfFindProgram("gcc"));
   EXPECT_EQ(window.CheckRequirements(true), 2);
   EXPECT_EQ(row.GetError(), "This compiler is not a clang of the major version the running "
                             "kernel was built with.");
   EXPECT_EQ(watch.Seen(), 1);

   WriteFile(root_ + "/bin/clang-31", "#!/bin/sh\ncase \"$1\" in\n--version) echo 'clang "
             "version 31.1.0' ;;\n*) echo 31.1.0 ;;\nesac\n", 0755);
   row.Refresh();
   row.WaitProbed();
   EXPECT_EQ(row.GetPath(), root_ + "/bin/clang-31");
   EXPECT_TRUE(row.IsValid());
   EXPECT_EQ(window.CheckRequirements(true), 0);
   EXPECT_EQ(watch.Seen(), 1);
}

TEST_F(ModconfRows, PrebuiltNeedsNoRow)
{
   KernelGcc("4.1.2");
   std::string set = LibDir() + "/modules/binary/exact";
   ASSERT_TRUE(Sh("mkdir -p " + Quote(set + "/objects")));
   WriteFile(set + "/properties", "UtsRelease " + release_ + "\nUtsVersion " + version_ +
                                     "\nSMP " + (smp_ ? "yes" : "no") + "\n");
   WriteFile(set + "/objects/zci.o", "object");
   ASSERT_TRUE(Open());
   modconfig::ModuleList mods = Modules();
   ErrorBoxWatch watch;
   modconfig::ModConfig window("/bin/gcc", "/h", "Zorvik", "R", true, &mods);
   EXPECT_FALSE(window.GetGCC().is_visible());
   EXPECT_FALSE(window.GetHeaders().is_visible());
   EXPECT_EQ(window.CheckRequirements(true), 0);
   EXPECT_EQ(watch.Seen(), 0);
   // The options are not applied.
   EXPECT_NE(window.GetHeaders().GetPath(), "/h");
   EXPECT_FALSE(window.GetGCC().GetIgnoreMinor());
   int w = 0, h = 0;
   window.get_default_size(w, h);
   EXPECT_EQ(w, 325);
}

} // namespace
