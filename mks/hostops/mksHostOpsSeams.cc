/*
 * The outputs and helpers that later work builds, answered as "not available" until
 * then: the X side's display queries. Each
 * constructor's NULL makes its add entry answer NULL and change nothing else. The
 * module that builds one of them removes its definition here.
 */
#include "mksHostOpsInt.h"

Bool
MKSHostOpsDisplayHasExtension(const char *)
{
   return FALSE;
}
