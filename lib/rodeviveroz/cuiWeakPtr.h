/*
 * cui::WeakPtr: a pointer to an object it does not own (a single-instance dialog, a
 * widget) that clears itself when the object is destroyed. The object must be a
 * sigc::trackable, as every GTK widget and UI class object is. Reading through an empty
 * weak pointer throws cui::NullPointerError.
 */
#ifndef RODEVIVEROZ_CUI_WEAK_PTR_H
#define RODEVIVEROZ_CUI_WEAK_PTR_H

#include <sigc++/trackable.h>

#include "cuiError.h"

namespace cui {

template <typename T>
class WeakPtr {
public:
   WeakPtr() = default;
   WeakPtr(T *p) { Attach(p); }
   WeakPtr(const WeakPtr &o) { Attach(o.p_); }
   WeakPtr &operator=(const WeakPtr &o)
   {
      if (this != &o) {
         Attach(o.p_);
      }
      return *this;
   }
   WeakPtr &operator=(T *p)
   {
      Attach(p);
      return *this;
   }
   ~WeakPtr() { Detach(); }

   T *Get() const { return p_; }
   T *operator->() const { return &Checked(); }
   T &operator*() const { return Checked(); }
   explicit operator bool() const { return p_ != nullptr; }
   bool operator==(const T *p) const { return p_ == p; }

private:
   static void *OnDestroyed(void *self)
   {
      static_cast<WeakPtr *>(self)->p_ = nullptr;
      return nullptr;
   }
   T &Checked() const
   {
      if (p_ == nullptr) {
         throw NullPointerError();
      }
      return *p_;
   }
   void Attach(T *p)
   {
      Detach();
      p_ = p;
      if (p_ != nullptr) {
         static_cast<const sigc::trackable *>(p_)->add_destroy_notify_callback(this, OnDestroyed);
      }
   }
   void Detach()
   {
      if (p_ != nullptr) {
         static_cast<const sigc::trackable *>(p_)->remove_destroy_notify_callback(this);
         p_ = nullptr;
      }
   }

   T *p_ = nullptr;
};

} // namespace cui

#endif
