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
   if (initialized.exchange(false)) {
      Log("gfyromi: object-model client shut down\n");
   }
}
