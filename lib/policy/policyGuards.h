/*
 * Owners for the engine's C results, so every path of a long operation frees what it
 * got: a heap string, a key ring, a dictionary made empty at construction or one set
 * later.
 */
#ifndef POLICY_GUARDS_H
#define POLICY_GUARDS_H

#include <stdlib.h>
#include <string.h>

#include "dictionary.h"
#include "keySafe.h"
#include "safeAlloc.h"

namespace policyguard {

/*
 * Property texts include pass phrases, recovery and instance keys: every one is wiped
 * before it is freed, so none of them needs to know which it holds.
 */
struct Str {
   char *p = nullptr;
   Str() = default;
   Str(const Str &) = delete;
   Str &operator=(const Str &) = delete;
   ~Str()
   {
      if (p != nullptr) {
         Util_Zero(p, strlen(p));
         free(p);
      }
   }
   char **operator&() { return &p; }
   bool empty() const { return p == nullptr || p[0] == '\0'; }
};

struct Ring {
   KeySafeUserRing *r = nullptr;
   Ring() = default;
   Ring(const Ring &) = delete;
   Ring &operator=(const Ring &) = delete;
   ~Ring() { KeySafeUserRing_Destroy(r); }
   KeySafeUserRing **operator&() { return &r; }
};

struct Dict {
   Dictionary *d = Dictionary_Create();
   Dict() = default;
   Dict(const Dict &) = delete;
   Dict &operator=(const Dict &) = delete;
   ~Dict() { Dictionary_Free(d); }
};

/* A dictionary the code makes, or takes, later; none is freed when none was set. */
struct OwnedDict {
   Dictionary *d = nullptr;
   OwnedDict() = default;
   OwnedDict(const OwnedDict &) = delete;
   OwnedDict &operator=(const OwnedDict &) = delete;
   ~OwnedDict() { Dictionary_Free(d); }
};

} // namespace policyguard

#endif /* POLICY_GUARDS_H */
