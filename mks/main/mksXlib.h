/*
 * Every X header the local console's X side uses, in one place: Xlib's Bool is a macro
 * for int while the core library's Bool is a char, so the X declarations must all be
 * read before the macro goes and the core's type takes the name. Include this first.
 * X's own Bool arguments and results are spelt int by the callers.
 */
#ifndef MKS_XLIB_H
#define MKS_XLIB_H

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xvlib.h>
#include <X11/extensions/xf86vmode.h>
#undef Bool

#endif /* MKS_XLIB_H */
