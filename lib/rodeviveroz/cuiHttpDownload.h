/*
 * cui::http::Download: fetches one http or https address into a file, asynchronously on
 * the main loop. The body goes to a temporary file beside the target, which is renamed
 * over the target only once the whole response has arrived with status 200; a failed,
 * cut or oversized download leaves the old file as it was. Exactly one of the two slots
 * runs, later, from the main loop; an empty slot is simply not called.
 *
 * A download in flight holds nothing of its caller but the two slots: a caller that can
 * go away first binds them to a sigc::trackable, so they die with it.
 */
#ifndef RODEVIVEROZ_CUI_HTTP_DOWNLOAD_H
#define RODEVIVEROZ_CUI_HTTP_DOWNLOAD_H

#include <cstdint>

#include "cuiSlots.h"
#include "utfString.h"

namespace cui {
namespace http {

// maxBytes bounds the body; a longer one fails the download.
void Download(const utf::string &url, const utf::string &path, uint64_t maxBytes,
              const AbortSlot &onAbort, const EmptySlot &onDone);

} // namespace http
} // namespace cui

#endif
