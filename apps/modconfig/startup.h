/*
 * The module tool's start-up pieces: a library start and stop held as one object, so
 * the stops run in reverse order on every way out, the error a failed start becomes,
 * and the status icons of the build tasks (stale logs go through lui::Utils::CleanTmpLogs).
 */
#ifndef MODCONFIG_STARTUP_H
#define MODCONFIG_STARTUP_H

#include <stdexcept>
#include <string>

#include <glibmm/ustring.h>
#include <sigc++/slot.h>

namespace modconfig {

class InitializeError : public std::runtime_error {
public:
   explicit InitializeError(const Glib::ustring &text) : std::runtime_error(text) {}
};

/* Exists only when init reported success; its destruction runs exit once. */
class Initializer {
public:
   Initializer(const sigc::slot<bool> &init, const sigc::slot<void> &exit,
               const Glib::ustring &text);
   virtual ~Initializer();
   Initializer(const Initializer &) = delete;
   Initializer &operator=(const Initializer &) = delete;

private:
   sigc::slot<bool> mInit;
   sigc::slot<void> mExit;
};

/* The default window icon by theme name, and the status icons' stock fallbacks. */
void InitIcons(const Glib::ustring &iconName);
void RegisterStatusIcons();

} // namespace modconfig

#endif /* MODCONFIG_STARTUP_H */
