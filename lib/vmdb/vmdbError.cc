/* Texts of the VM database's result codes. */
#include "vmdb.h"

// Maps a result code to a fixed English text, for log lines such as the one VmdbDecl_CheckResult
// writes. Each return is a string literal, so the caller must neither free nor change it, and the
// result is never NULL. Zero and the positive codes are outcomes that do not stop a schema
// declaration run; the negative ones are failures.
extern "C" const char *
Vmdb_GetErrorText(VmdbError code)
{
   switch (code) {
   case 0: return "OK";
   // Vmdb_CompareTree uses 1 for trees that differ, so this text can stand for an answer and not
   // an error.
   case 1: return "False";
   // Codes 2 and -2 share this text, as 3 and -12 share theirs. A log line that must tell them
   // apart needs the number as well.
   case 2: return "Schema path not found";
   case 3: return "The master of a snapshot has changed";
   case -1: return "VMDB failure";
   case -2: return "Schema path not found";
   case -3: return "Not implemented";
   case -4: return "Illegal operation occurred at the root node";
   case -5: return "File or directory already exists";
   case -6: return "Invalid argument";
   // VmdbCnxSetUser also gives -7 for a NULL user, so this text does not prove that memory ran
   // out.
   case -7: return "Not enough memory";
   case -8: return "Already subscribed";
   case -9: return "Invalid pointer";
   case -10: return "Invalid type";
   case -11: return "Type mismatch";
   case -12: return "The master of a snapshot has changed";
   case -13: return "Schema mismatch";
   case -14: return "Pipe connection has been broken";
   case -15: return "Not a local path";
   case -16: return "Invalid path";
   case -17: return "Nested cross reference";
   case -18: return "Null cross reference";
   case -19: return "A one-of constraint has been violated";
   case -20: return "Stale data";
   case -21: return "Transaction is already in progress";
   case -22: return "Circular cross reference";
   case -23: return "The supplied buffer is too small";
   case -24: return "Not in transaction";
   // The numbering has gaps: -25 and -59 have no case and get the default text.
   case -26: return "Pipe: Would block";
   case -27: return "Pipe: End of message";
   case -28: return "Pipe: Bad version";
   case -29: return "Pipe: Bad token";
   case -30: return "Cannot commit across distributed paths";
   case -31: return "Pipe: Write failed";
   case -32: return "Pipe: Read failed";
   case -33: return "Pipe: Read error";
   case -34: return "VMDB: Null poll";
   case -35: return "VMDB: Null";
   case -36: return "VMDB: Not null";
   case -37: return "No permission to perform this operation";
   case -38: return "Invalid subject SID";
   case -39: return "Invalid object SID";
   case -40: return "A needed callback function was not provided";
   case -41: return "The operation has timed out";
   case -42: return "The provided shared memory was not formatted";
   case -43: return "Operation inconsistent with current state";
   case -44: return "Message";
   case -45: return "Failed to connect to peer process";
   case -46: return "Failed to launch peer process";
   case -47: return "No security sub-policy for the given path";
   case -48: return "Operation cancelled";
   case -49: return "Method called from the wrong process";
   case -50: return "The requested operation is already in progress";
   case -51: return "Cannot find a valid peer process to connect to";
   case -52: return "Bad subscription path or no longer subscribed";
   case -53: return "The virtual device can only be used on the host";
   case -54: return "A needed key was not supplied";
   case -55: return "File not found";
   case -56: return "An asynchronous commit has yet to complete";
   case -57: return "Message has already been displayed";
   case -58: return "KYRN file is corrupt";
   case -60: return "The virtual machine appears to be in use";
   case -61: return "The roaming virtual machine has a session conflict.";
   case -62: return "The roaming virtual machine has a corrupt cache.";
   case -63: return "The roaming virtual machine has a cache conflict.";
   case -64: return "The virtual machine path is too long.";
   // Takes any code without a case, such as 4 or -65, so a new code needs its own case above to be
   // told from an unknown one.
   default: return "Unrecognized VMDB error code";
   }
}
