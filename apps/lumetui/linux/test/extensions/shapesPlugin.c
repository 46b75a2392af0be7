/* A test plug-in whose records take the other shapes the interface allows. With
 * $LUMET_EXT_SHAPES set to "none" its Init gives no list at all; otherwise it gives an
 * action with neither a menu entry nor a button, reachable by its accelerator only
 * (its activation appends "hidden" to the file named by $LUMET_EXT_MARKER), and one
 * for the menu with an empty accelerator text. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lumetExtension.h"

static void
OnActivate(GtkAction *action, gpointer data)
{
   const char *path = getenv("LUMET_EXT_MARKER");
   FILE *f = path != NULL ? fopen(path, "a") : NULL;
   (void)action;
   (void)data;
   if (f != NULL) {
      fputs("hidden\n", f);
      fclose(f);
   }
}

static LumetExtensionAction *
Record(const char *name, int inMenu, const char *accelerator)
{
   LumetExtensionAction *a = g_new0(LumetExtensionAction, 1);
   a->action = gtk_action_new(name, name, NULL, NULL);
   a->inMenu = inMenu;
   a->inToolbar = 0;
   a->accelerator = g_strdup(accelerator);
   return a;
}

GSList *
LumetExtension_Init(int vmHandle)
{
   const char *shapes = getenv("LUMET_EXT_SHAPES");
   LumetExtensionAction *hidden;
   (void)vmHandle;
   if (shapes != NULL && strcmp(shapes, "none") == 0) {
      return NULL;
   }
   hidden = Record("ExtKeyOnly", 0, "<control><shift>y");
   g_signal_connect(hidden->action, "activate", G_CALLBACK(OnActivate), NULL);
   return g_slist_append(g_slist_append(NULL, hidden), Record("ExtNoKey", 1, ""));
}
