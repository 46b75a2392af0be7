// The result codes' texts, word for word: a text that changes would change every message
// that quotes it, in logs and on the connection protocol alike.
#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <string>

#include "vmdb.h"

namespace {

// Checks the lookup from result code to text against a complete expected table. Texts() builds
// that table on its first call and hands both tests the same constant map. One test walks the map
// and compares each entry; the other uses it in reverse, to pick out the codes that must get the
// fallback text. An added code therefore needs a new entry here and a new count, or both tests
// will disagree with the lookup. Texts may repeat, as for 2 and -2, so a text doesn't identify its
// code.
const std::map<int, std::string> &
Texts()
{
   static const std::map<int, std::string> texts = {
      {0, "OK"},
      {1, "False"},
      {2, "Schema path not found"},
      {3, "The master of a snapshot has changed"},
      {-1, "VMDB failure"},
      {-2, "Schema path not found"},
      {-3, "Not implemented"},
      {-4, "Illegal operation occurred at the root node"},
      {-5, "File or directory already exists"},
      {-6, "Invalid argument"},
      {-7, "Not enough memory"},
      {-8, "Already subscribed"},
      {-9, "Invalid pointer"},
      {-10, "Invalid type"},
      {-11, "Type mismatch"},
      {-12, "The master of a snapshot has changed"},
      {-13, "Schema mismatch"},
      {-14, "Pipe connection has been broken"},
      {-15, "Not a local path"},
      {-16, "Invalid path"},
      {-17, "Nested cross reference"},
      {-18, "Null cross reference"},
      {-19, "A one-of constraint has been violated"},
      {-20, "Stale data"},
      {-21, "Transaction is already in progress"},
      {-22, "Circular cross reference"},
      {-23, "The supplied buffer is too small"},
      {-24, "Not in transaction"},
      {-26, "Pipe: Would block"},
      {-27, "Pipe: End of message"},
      {-28, "Pipe: Bad version"},
      {-29, "Pipe: Bad token"},
      {-30, "Cannot commit across distributed paths"},
      {-31, "Pipe: Write failed"},
      {-32, "Pipe: Read failed"},
      {-33, "Pipe: Read error"},
      {-34, "VMDB: Null poll"},
      {-35, "VMDB: Null"},
      {-36, "VMDB: Not null"},
      {-37, "No permission to perform this operation"},
      {-38, "Invalid subject SID"},
      {-39, "Invalid object SID"},
      {-40, "A needed callback function was not provided"},
      {-41, "The operation has timed out"},
      {-42, "The provided shared memory was not formatted"},
      {-43, "Operation inconsistent with current state"},
      {-44, "Message"},
      {-45, "Failed to connect to peer process"},
      {-46, "Failed to launch peer process"},
      {-47, "No security sub-policy for the given path"},
      {-48, "Operation cancelled"},
      {-49, "Method called from the wrong process"},
      {-50, "The requested operation is already in progress"},
      {-51, "Cannot find a valid peer process to connect to"},
      {-52, "Bad subscription path or no longer subscribed"},
      {-53, "The virtual device can only be used on the host"},
      {-54, "A needed key was not supplied"},
      {-55, "File not found"},
      {-56, "An asynchronous commit has yet to complete"},
      {-57, "Message has already been displayed"},
      {-58, "KYRN file is corrupt"},
      {-60, "The virtual machine appears to be in use"},
      {-61, "The roaming virtual machine has a session conflict."},
      {-62, "The roaming virtual machine has a corrupt cache."},
      {-63, "The roaming virtual machine has a cache conflict."},
      {-64, "The virtual machine path is too long."},
   };
   return texts;
}

const char kUnknown[] = "Unrecognized VMDB error code";

TEST(VmdbErrorTexts, EveryCodeHasItsTextWordForWord)
{
   // The codes run from -64 to 3, which is 68 values, less the holes -25 and -59. A map silently
   // drops a second entry with the same key, so a mistyped duplicate code would show up here as a
   // short count.
   ASSERT_EQ(Texts().size(), 66u);
   for (const auto &t : Texts()) {
      // EXPECT lets the loop go on, so one run lists all the texts that differ.
      EXPECT_EQ(std::string(Vmdb_GetErrorText(t.first)), t.second) << "code " << t.first;
   }
}

// The two holes in the range, its neighbours and far values all share one text.
TEST(VmdbErrorTexts, CodesOutsideTheTableAreUnrecognized)
{
   // Covers 601 codes, of which the 66 in the table are skipped and 535 are checked.
   for (int code = -300; code <= 300; code++) {
      if (Texts().count(code) == 0) {
         EXPECT_STREQ(Vmdb_GetErrorText(code), kUnknown) << "code " << code;
      }
   }
   // The ends of the int range catch index arithmetic that overflows: INT_MIN has no positive
   // counterpart, while INT_MIN + 1 negates to INT_MAX. The low 16 bits of 65536 and -65536 are
   // zero, so a lookup that narrowed the code would answer "OK".
   for (int code : {INT_MIN, INT_MIN + 1, -65536, 65536, INT_MAX}) {
      EXPECT_STREQ(Vmdb_GetErrorText(code), kUnknown) << "code " << code;
   }
}

} // namespace
