/*
 * Login tickets: a short-lived, one-time credential that lets a client log in to the
 * authentication daemon without a password and binds its connection to one VM.
 *
 * An issuer (running as root) calls Ticket_Create with the data to bind (a VM
 * configuration path) and hands the returned ticket text to the client; the daemon
 * calls Ticket_Check with the text the client sent. Tickets live as files
 * "vmtck-" + the first 16 characters of the text in the root-only directory
 * TICKET_DIR, hold the text and the data on two lines, and are valid for
 * TICKET_LIFETIME seconds. A successful check consumes the ticket: of several checks
 * racing with one ticket exactly one succeeds.
 *
 * The directory must be a real directory owned by root and closed to others; anything
 * else disables tickets (logged) and is left as it is. Ticket files are accepted only
 * as regular root-owned files of mode 0600, never through a symbolic link, and a ticket
 * text must have the dashed UUID form (8-4-4-4-12 hex digits) before a name is built
 * from it. The module keeps no state between calls; the ticket text Ticket_Create
 * returns is a heap string the caller frees.
 */
#ifndef TICKET_H
#define TICKET_H

#include <stddef.h>

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TICKET_DIR "/var/run/zorvik/tickets/"
#define TICKET_PREFIX "vmtck-"
#define TICKET_LIFETIME 120
/* Characters of the ticket text that name its file. */
#define TICKET_NAME_CHARS 16
/* Length of a ticket text (the dashed UUID form). */
#define TICKET_TEXT_LEN 36

/* Writes a new ticket carrying data; 0 and the ticket text in *ticket, or -1. */
int Ticket_Create(const char *data, char **ticket);
/* Removes tickets older than the lifetime; TRUE when every entry could be handled. */
Bool Ticket_RemoveStale(void);
/*
 * TRUE when ticket is a valid ticket, which is then used up; its data is in the buffer
 * (size at least 2), ended at its newline.
 */
Bool Ticket_Check(const char *ticket, char *data, size_t size);
/* Whether text has the dashed UUID form of a ticket (no file is looked at). */
Bool Ticket_IsWellFormed(const char *text);
/*
 * The ticket check on file contents already read: TRUE when the leading printable run
 * equals ticket (constant time); the data line is copied into the buffer as Ticket_Check
 * gives it. For the file parser's fuzz target and the check itself.
 */
Bool Ticket_MatchContents(const char *ticket, const char *contents, size_t length,
                          char *data, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* TICKET_H */
