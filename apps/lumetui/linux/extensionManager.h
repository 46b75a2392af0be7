/*
 * lumet::extension::Manager: the loader of the GUI's extension plug-ins. Constructed
 * empty with the application object; plug-ins are loaded later, once the view exists.
 */
#ifndef LUMET_EXTENSION_MANAGER_H
#define LUMET_EXTENSION_MANAGER_H

namespace lumet {
namespace extension {

class Manager {
public:
   Manager() = default;
   Manager(const Manager &) = delete;
   Manager &operator=(const Manager &) = delete;
};

} // namespace extension
} // namespace lumet

#endif
