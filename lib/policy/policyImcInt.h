/*
 * Inside image customisation: the placeholder scan and its resolvers, the support steps
 * they share (truncation, local encoding, random strings, the host's time zone) and the
 * paths of the customisation data. The request handlers, the data accessors and the
 * resolvers live in separate files and meet here.
 */
#ifndef POLICY_IMC_INT_H
#define POLICY_IMC_INT_H

#include <string>
#include <vector>

#include "policyImc.h"
#include "policyInt.h"

#define POLICY_IMC_DATA "metadata/imgCustData/"

namespace policyimc {

/* One placeholder found in a template: [start, end] includes both "%". */
struct Placeholder {
   uint32 start;
   uint32 end;
   int resolver;          /* index into the resolver table */
   bool hasArg;
   std::string arg;       /* up to its first NUL */
};

/* The placeholders of a template in the order of the scan. */
void Scan(const char *text, uint32 length, std::vector<Placeholder> *out);

/*
 * The template with every placeholder replaced by its value. On a resolver failure
 * FALSE with *reason its code (1 for success without a value).
 */
bool ResolveTemplate(PolicyState *state, const char *text, uint32 length, std::string *out,
                     int *reason);

/* The resolver's key at index (NULL past the end). */
const char *ResolverKey(int index);

/* Characters drawn uniformly from alphabet with the kernel's random bytes. */
bool RandomString(const char *alphabet, size_t n, std::string *out);

/* The host's standard-time offset in seconds west of UTC. */
long HostTimeZoneOffset(void);
/* Index and name of the table row for an offset; FALSE outside the table. */
bool TimeZoneFor(long offset, unsigned *index, const char **name);

/* Cuts value after limit UTF-16 code units when 0 < limit < its byte length. */
void Truncate(std::string *value, const char *limitArg);
/* Converts a value for an older guest to the host's current code set. */
bool LocalEncode(PolicyState *state, std::string *value);

/* Typed reads that tell a failed read apart from an unset value. */
bool ReadBool(PolicyState *state, const char *path, Bool *value);
/* TRUE with *value NULL when unset or empty. */
bool ReadString(PolicyState *state, const char *path, char **value);

} // namespace policyimc

#endif /* POLICY_IMC_INT_H */
