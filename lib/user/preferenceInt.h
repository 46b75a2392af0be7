/*
 * Inside the preference module: the re-read check that the poll loop runs, for tests
 * that drive it by hand.
 */
#ifndef PREFERENCE_INT_H
#define PREFERENCE_INT_H

#ifdef __cplusplus
extern "C" {
#endif

void PreferencePollCallback(void *clientData);

#ifdef __cplusplus
}
#endif

#endif /* PREFERENCE_INT_H */
