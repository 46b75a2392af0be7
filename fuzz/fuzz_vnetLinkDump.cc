// The walker of an rtnetlink link dump, as the kernel's answer could arrive.
#include <stddef.h>
#include <stdint.h>

#include "vnlInt.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   VNL_HostAdapter *head = NULL, *tail = NULL;
   uint32 count = 0;
   Bool done = FALSE;
   VNLWalkLinkDump(data, size, 1, 0, &head, &tail, &count, FALSE, &done);
   VNLFreeHostAdapList(head);
   return 0;
}
