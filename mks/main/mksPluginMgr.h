/*
 * The display plug-in manager: finds a plug-in by name, loads its library once for all
 * its instances, negotiates the interface version, and builds one instance per
 * specification text ("name" or "name,arguments"). The plug-in display backend
 * (mks/hostops) asks it to load and unload; it knows nothing of drawing.
 *
 * Names are letters and digits, found as <libdir>/mksPlugins/<name>.so. An absolute
 * name (loading <name>.so) is taken only from host-wide settings: the caller says where
 * the text came from. A library must be a regular file that only root or this user can
 * change. MKS thread only; the key and pointer functions handed to plug-ins serve calls
 * on the MKS thread and drop others.
 */
#ifndef MKS_PLUGIN_MGR_H
#define MKS_PLUGIN_MGR_H

#include "mksPlugin.h"
#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MKSPluginLib MKSPluginLib;

typedef struct MKSPlugin {
   MKSPluginLib *library;
   char *name;
   char *arguments;
   void *data;
   MKSPluginHostInterface host;
   const MKSPluginOps *ops;
} MKSPlugin;

/* From a VM's configuration or user settings: no absolute paths. */
MKSPlugin *MKSPluginMgr_Load(const char *arguments);
/* From host-wide settings: absolute paths allowed. */
MKSPlugin *MKSPluginMgr_LoadFromHost(const char *arguments);
void MKSPluginMgr_Unload(MKSPlugin *plugin);
/* Empties the library and instance lists (MKS start). */
void MKSPluginMgr_ResetLists(void);
int MKSPluginMgr_NumLibraries(void);

/* A pointer event as the role sends it: twelve 32-bit words. */
typedef struct MKSPointerEvent {
   int32 x, y, dx, dy, dz;
   int32 buttons[6];
   int32 reserved;
} MKSPointerEvent;

/*
 * Where served plug-in input goes instead of the role's send operations, which take it
 * while no sink is set (a NULL entry drops that kind).
 */
typedef struct MKSPluginInputSink {
   void (*sendPointer)(const MKSPointerEvent *event);
   void (*sendKey)(uint16 scanCode, Bool down);
} MKSPluginInputSink;
void MKSPluginMgr_SetInputSink(const MKSPluginInputSink *sink);

#ifdef __cplusplus
}
#endif

#endif /* MKS_PLUGIN_MGR_H */
