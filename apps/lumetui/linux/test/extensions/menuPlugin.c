/* A test plug-in with one action for the menu, the toolbar and an accelerator. Its
 * activation and the GUI's Shutdown each append a line to the file named by
 * $LUMET_EXT_MARKER. A second record breaks the interface (no accelerator text). */
#include <stdio.h>
#include <stdlib.h>

#include "lumetExtension.h"

static void
Mark(const char *what)
{
   const char *path = getenv("LUMET_EXT_MARKER");
   FILE *f = path != NULL ? fopen(path, "a") : NULL;
   if (f != NULL) {
      fprintf(f, "%s\n", what);
      fclose(f);
   }
}

static void
OnActivate(GtkAction *action, gpointer data)
{
   (void)action;
   (void)data;
   Mark("activated");
}

int
LumetExtension_GetVersion(void)
{
   return 1;
}

/* "ExtTestAction" for the first action made in the process, then "ExtTestAction2" and
 * so on: copies of this plug-in loaded side by side give actions of their own. The count
 * is kept in the process's environment, the one place all copies share. */
static char *
NewActionName(void)
{
   const char *last = g_getenv("LUMET_EXT_TEST_ACTIONS");
   int n = (last != NULL ? atoi(last) : 0) + 1;
   char text[16];
   g_snprintf(text, sizeof text, "%d", n);
   g_setenv("LUMET_EXT_TEST_ACTIONS", text, TRUE);
   return n == 1 ? g_strdup("ExtTestAction") : g_strdup_printf("ExtTestAction%d", n);
}

GSList *
LumetExtension_Init(int vmHandle)
{
   (void)vmHandle;
   LumetExtensionAction *a = g_new0(LumetExtensionAction, 1);
   char *name = NewActionName();
   a->action = gtk_action_new(name, "Ext Test", "A test plug-in action", NULL);
   g_free(name);
   g_signal_connect(a->action, "activate", G_CALLBACK(OnActivate), NULL);
   a->inMenu = 1;
   a->inToolbar = 1;
   a->accelerator = g_strdup("<control><shift>x");
   LumetExtensionAction *broken = g_new0(LumetExtensionAction, 1);
   broken->action = gtk_action_new("ExtBrokenAction", "Broken", NULL, NULL);
   broken->inMenu = 1;
   return g_slist_append(g_slist_append(NULL, a), broken);
}

void
LumetExtension_Shutdown(void)
{
   Mark("shutdown");
}
