// Runs a test's body in a new process of the test program, started afresh (exec'd, not
// forked): for behaviour a process settles once (a setting read on first use, a probe
// asked once, a cached host name), so the case sees it as a first use even when other
// cases ran before it in the same program. The body's failures fail the case, with the
// new process's report; a skip there skips the case.
#ifndef ZV_TEST_FRESH_PROCESS_H
#define ZV_TEST_FRESH_PROCESS_H

#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

namespace freshprocess {

constexpr int kSkipped = 77;

inline int &Status()
{
   static int status;
   return status;
}

// The new process's side: the body, its report to stderr (the new process prints none
// itself, and the case shows stderr when it fails), its outcome as the exit status.
[[noreturn]] inline void InNewProcess(const std::function<void()> &body,
                                      const std::function<void()> &after)
{
   body();
   if (after) {
      after();
   }
   const testing::TestResult *r = testing::UnitTest::GetInstance()->current_test_info()->result();
   for (int i = 0; i < r->total_part_count(); i++) {
      const testing::TestPartResult &p = r->GetTestPartResult(i);
      fprintf(stderr, "%s:%d: %s\n%s\n", p.file_name() ? p.file_name() : "?", p.line_number(),
              p.failed() ? "Failure" : "Skipped", p.message());
   }
   fflush(nullptr);
   _exit(testing::Test::HasFailure() ? 1 : testing::Test::IsSkipped() ? kSkipped : 0);
}

// after: what the new process must undo of its own set-up, as its fixture's tear-down
// (which does not run there), e.g. [&] { TearDown(); }.
inline void Run(const std::function<void()> &body, const std::function<void()> &after = {})
{
   // The "threadsafe" style runs the case again in a new program up to here.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_EXIT(InNewProcess(body, after),
               [](int st) {
                  Status() = st;
                  return WIFEXITED(st) && (WEXITSTATUS(st) == 0 || WEXITSTATUS(st) == kSkipped);
               },
               "")
      << "the case failed in its own process (its report is above)";
   if (WIFEXITED(Status()) && WEXITSTATUS(Status()) == kSkipped) {
      GTEST_SKIP() << "skipped in its own process";
   }
}

}  // namespace freshprocess

#endif
