#include "gfyromi.h"

#include <atomic>

#include "log.h"

namespace {
std::atomic<bool> initialized{false};
}

namespace gfyromi {

void
InitGFyromi()
{
   if (!initialized.exchange(true)) {
      Log("gfyromi: object-model client ready\n");
   }
}

bool
IsInitialized()
{
   return initialized.load();
}

} // namespace gfyromi

extern "C" void
gfyromi_shutdown(void)
{
   // The GUI stops its log before this library: nothing is logged here.
   initialized.store(false);
}
