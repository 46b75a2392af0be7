/*
 * The GUI's plug-in interface. A plug-in is a shared object in one of the two folders
 * "extensions" (in the product's library directory and in "~/.zorvik") whose name ends
 * in "so"; the GUI looks these four C entry points up by name, and any may be absent:
 *
 *   int LumetExtension_GetVersion(void);           the plug-in's interface version
 *   GSList *LumetExtension_Init(int vmHandle);     actions for the running VM, or NULL
 *   bool LumetExtension_QueryShutdown(void);       false refuses the GUI's close
 *   void LumetExtension_Shutdown(void);            the GUI closes
 *
 * LumetExtension_Init runs each time a VM's start is confirmed; vmHandle is the VM's
 * handle in the automation interface. Its list's data are LumetExtensionAction records.
 * The GUI takes the whole list over: it frees each accelerator text and each record
 * with g_free and the nodes with g_slist_free (so allocate all three with GLib), and it
 * adopts the one reference to each action. The plug-in keeps nothing of the list.
 * Only the low 8 bits of LumetExtension_QueryShutdown's result count.
 *
 * Plug-ins run inside the GUI: a folder or file that others than its owner may write,
 * or that belongs to neither the user nor root, is not loaded; neither is the user's
 * folder when the GUI runs with another effective user id.
 */
#ifndef LUMET_EXTENSION_H
#define LUMET_EXTENSION_H

#include <glib.h>
#include <gtk/gtk.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LumetExtensionAction {
   GtkAction *action;  /* the action, one reference handed over; never NULL */
   int inMenu;         /* non-zero: an entry in the first menu's extension place */
   int inToolbar;      /* non-zero: a button in the "Extensions" toolbar */
   char *accelerator;  /* GTK accelerator syntax ("<control><shift>x"), "" for none */
} LumetExtensionAction;

typedef int (*LumetExtensionGetVersionFn)(void);
typedef GSList *(*LumetExtensionInitFn)(int vmHandle);
typedef unsigned char (*LumetExtensionQueryShutdownFn)(void);
typedef void (*LumetExtensionShutdownFn)(void);

#ifdef __cplusplus
}
#endif

#endif
