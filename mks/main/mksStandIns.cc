/*
 * The neighbours of the MKS core that later work builds, in the form that holds while
 * there is no X side: no display opens, so nothing attaches; the managers have nothing
 * to do. The module that builds one of them removes its definitions here.
 */
#include "mksInt.h"

#include "log.h"

void MKSX_LogMouseParams(int32 a, int32 b) { Log("MKS can't set mouse params (%d, %d)\n", a, b); }




void IPC_Farewell(void) {}
