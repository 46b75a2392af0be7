/*
 * The outputs and helpers that later work builds, answered as "not available" until
 * then: the X11 window backend and the X side's display queries, VNC viewers, the movie
 * recorder, the thumbnail writer, plug-ins, the host cursor and the OpenGL pieces. Each
 * constructor's NULL makes its add entry answer NULL and change nothing else. The
 * module that builds one of them removes its definition here.
 */
#include "mksHostOpsInt.h"

MKSHostOpsBackend *
VNCBackendConstruct(void *)
{
   return nullptr;
}

MKSHostOpsBackend *
MovieBackendConstruct(const void *)
{
   return nullptr;
}

MKSHostOpsBackend *
ThumbnailBackendConstruct(const MKSThumbnailParams *)
{
   return nullptr;
}

MKSHostOpsBackend *
PluginBackendConstruct(const char *)
{
   return nullptr;
}

MKSHostOpsBackend *
GLChain_Create(uint32, uint32 *, void *)
{
   return nullptr;
}

MKSHostOpsBackend *
GLPrimary_Alloc(uint32)
{
   return nullptr;
}

Bool
MKSHostInstallHostCursor(Bool, const SVGACursorData *, const MKSHostOpsColor *)
{
   return FALSE;
}

Bool
MKSHostOpsDisplayHasExtension(const char *)
{
   return FALSE;
}
