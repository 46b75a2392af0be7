/*
 * The object-model client library's start and stop: InitGFyromi readies the library for
 * the process (once; later calls do nothing), gfyromi_shutdown releases what it holds.
 * The GUI calls the pair around its whole life; nothing here is owned by the caller.
 */
#ifndef REREDORUVE_GFYROMI_H
#define REREDORUVE_GFYROMI_H

#ifdef __cplusplus
namespace gfyromi {
void InitGFyromi();
bool IsInitialized();
} // namespace gfyromi

extern "C" {
#endif

void gfyromi_shutdown(void);

#ifdef __cplusplus
}
#endif

#endif
