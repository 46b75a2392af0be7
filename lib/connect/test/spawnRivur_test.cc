// Starting the authentication daemon for one conversation: the program runs with its
// arguments on the socket pair, and the child makes no allocation between the fork and
// the program's start. The caller may have other threads (a GUI's console worker
// connects while its main loop runs); a lock one of them held at the fork stays held in
// the child for good, so a child that allocates hangs whenever that happens (seen under
// the sanitizer's allocator: the console never started). The allocator's hook sees every
// allocation, in whichever process, so the fault shows on every run, not by chance.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "cnx.h"
#include "cnxInt.h"

extern "C" int __sanitizer_install_malloc_and_free_hooks(
   void (*)(const volatile void *, size_t), void (*)(const volatile void *))
   __attribute__((weak));

namespace {

pid_t gParent;
// Shared with every child (a child closes its descriptors, not its mappings): the
// allocations made outside the parent.
volatile int *gChildAllocs;

void
OnMalloc(const volatile void *, size_t)
{
   if (gChildAllocs != nullptr && syscall(SYS_getpid) != gParent) {
      __atomic_add_fetch(gChildAllocs, 1, __ATOMIC_RELAXED);
   }
}

void
OnFree(const volatile void *)
{
}

// What the spawned program wrote until it ended; "(hung)" when it did not end in time.
std::string
Conversation(int fd)
{
   std::string out;
   for (;;) {
      struct pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 20000) <= 0) {
         return "(hung)";
      }
      char buf[256];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) {
         return out;
      }
      out.append(buf, (size_t)n);
   }
}

TEST(SpawnRivur, ChildRunsTheProgramWithoutAllocating)
{
   if (__sanitizer_install_malloc_and_free_hooks == nullptr) {
      GTEST_SKIP() << "needs the sanitizer allocator's hooks (an ASan build)";
   }
   void *shared = mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                       -1, 0);
   ASSERT_NE(shared, MAP_FAILED);
   gParent = getpid();
   gChildAllocs = static_cast<volatile int *>(shared);
   ASSERT_NE(__sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree), 0);

   static char sh[] = "/bin/sh", c[] = "-c", script[] = "echo spawned \"$0\"", arg0[] = "one";
   char *argv[] = {sh, c, script, arg0, nullptr};
   std::string said;
   // From a thread of its own, as the console's worker does it.
   std::thread([&] {
      CnxConnection *cnx = Cnx_NewConnection();
      ASSERT_NE(cnx, nullptr);
      said = CnxSpawnRivur(cnx, sh, argv) ? Conversation(cnx->sock) : "(not spawned)";
      Cnx_FreeConnection(cnx);
   }).join();
   int allocs = *gChildAllocs;
   gChildAllocs = nullptr;
   munmap(shared, sizeof(int));
   EXPECT_EQ(said, "spawned one\n");
   EXPECT_EQ(allocs, 0) << "the child allocated before the program started";
}

TEST(SpawnRivur, MissingProgramIsRefusedBeforeAnyFork)
{
   static char a0[] = "zorvik-rivur";
   char *argv[] = {a0, nullptr};
   CnxConnection *cnx = Cnx_NewConnection();
   ASSERT_NE(cnx, nullptr);
   EXPECT_FALSE(CnxSpawnRivur(cnx, "/nonexistent/zorvik-rivur", argv));
   EXPECT_NE(std::string(Cnx_GetErrorMessage(cnx)).find("does not exist"), std::string::npos);
   Cnx_FreeConnection(cnx);
}

} // namespace
