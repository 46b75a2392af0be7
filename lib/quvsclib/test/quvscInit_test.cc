// Loading the libraries: each case runs in a child process of its own (a library once
// loaded stays loaded) inside a private mount namespace, where a library is hidden by
// binding an empty file over the system's copy. A hidden library prints its line and
// fails the call; once it is back the next call succeeds; a library directory's layouts
// are used when the bare name fails.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "mgmtPeer.h"
#include "quvsclib.h"

namespace {

std::string
SystemCopy(const std::string &soname)
{
   for (const char *dir : {"/usr/lib/x86_64-linux-gnu/", "/lib/x86_64-linux-gnu/", "/usr/lib/"}) {
      char real[PATH_MAX];
      if (realpath((dir + soname).c_str(), real) != nullptr) {
         return real;
      }
   }
   return "";
}

class QuvSCInitTest : public testing::Test {
protected:
   // Runs body in a child inside a private mount namespace with standard output sent to a
   // file; returns the child's exit code (77: the machine refused the namespace).
   int InChild(const std::function<int()> &body)
   {
      fflush(stdout);
      pid_t pid = fork();
      if (pid == 0) {
         int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
         dup2(fd, 1);
         close(fd);
         if (unshare(CLONE_NEWNS) != 0 ||
             mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            _exit(77);
         }
         int rc = body();
         fflush(stdout);
         _exit(rc);
      }
      int st = 0;
      waitpid(pid, &st, 0);
      return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
   }

   static bool Hide(const std::string &file, const std::string &empty)
   {
      return mount(empty.c_str(), file.c_str(), nullptr, MS_BIND, nullptr) == 0;
   }

   void SetUp() override
   {
      empty = dir.File("empty");
      out = dir.File("stdout");
      ASSERT_TRUE(mgmtpeer::WriteFile(empty, ""));
   }

   mgmtpeer::TempDir dir;
   std::string empty;
   std::string out;
};

TEST_F(QuvSCInitTest, HiddenLibraryFailsUntilItIsBack)
{
   struct Case {
      const char *soname;
      const char *line;
   } cases[] = {
      {"libcurl.so.4", "Could not load curl lib \n"},
      {"libxmlrpc_xmltok.so.3", "Could not load xmlrpc-c xml tok lib\n"},
      {"libxmlrpc_xmlparse.so.3", "Could not load xmlrpc-c xml parse lib\n"},
      {"libxmlrpc_client.so.3", "Could not load xmlrpc-c client lib\n"},
      // The parser needs the util library and the client needs the core library: a hidden
      // dependency fails the first library of the order that needs it.
      {"libxmlrpc_util.so.3", "Could not load xmlrpc-c xml parse lib\n"},
      {"libxmlrpc.so.3", "Could not load xmlrpc-c client lib\n"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.soname);
      std::string file = SystemCopy(c.soname);
      ASSERT_FALSE(file.empty());
      std::string e = empty;
      int rc = InChild([&] {
         if (!Hide(file, e)) {
            return 77;
         }
         if (QuvSC_Init(nullptr)) {
            return 1;
         }
         umount(file.c_str());
         if (!QuvSC_Init(nullptr)) {
            return 2;
         }
         // Loaded once, the table stays: hidden again, nothing is opened any more.
         Hide(file, e);
         return QuvSC_Init(nullptr) ? 0 : 3;
      });
      if (rc == 77) {
         GTEST_SKIP() << "this machine refuses a private mount namespace";
      }
      EXPECT_EQ(0, rc);
      EXPECT_EQ(c.line, mgmtpeer::ReadFile(out));
   }
}

TEST_F(QuvSCInitTest, LibraryDirectoryLayouts)
{
   // The first XML-RPC library opened: nothing loaded before it depends on it.
   const std::string name = "libxmlrpc_xmltok.so.3";
   std::string file = SystemCopy(name);
   ASSERT_FALSE(file.empty());
   const std::string layouts[] = {"/lib/" + name + "-i386/" + name, "/lib/" + name + "/" + name,
                                  "/lib/" + name};
   for (const std::string &layout : layouts) {
      SCOPED_TRACE(layout);
      std::string libDir = dir.File("libdir");
      oracle::Shell("rm -rf '" + libDir + "'");
      std::string target = libDir + layout;
      oracle::Shell("mkdir -p \"$(dirname '" + target + "')\" && cp '" + file + "' '" + target +
                    "'");
      std::string e = empty;
      int rc = InChild([&] {
         if (!Hide(file, e)) {
            return 77;
         }
         if (QuvSC_Init(nullptr)) {
            return 1;   // the bare name must fail here
         }
         return QuvSC_Init(libDir.c_str()) ? 0 : 2;
      });
      if (rc == 77) {
         GTEST_SKIP() << "this machine refuses a private mount namespace";
      }
      EXPECT_EQ(0, rc);
      EXPECT_EQ("Could not load xmlrpc-c xml tok lib\n", mgmtpeer::ReadFile(out));
   }
}

} // namespace
