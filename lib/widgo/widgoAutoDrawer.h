/*
 * The auto-drawer: an overlay box whose over part (tool bars) slides in and out. An
 * inactive drawer always shows its over part. An active one shows only its overlap
 * pixels of it, opens when the pointer rests on them for the slide delay and closes
 * again the slide delay after the pointer has left; a pinned one stays open; Close
 * slides it out at once.
 */
#ifndef WIDGO_AUTO_DRAWER_H
#define WIDGO_AUTO_DRAWER_H

#include "widgoOvBox.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _ViewAutoDrawerPrivate ViewAutoDrawerPrivate;

typedef struct _ViewAutoDrawer {
   ViewOvBox parent;
   ViewAutoDrawerPrivate *priv;
} ViewAutoDrawer;

typedef struct _ViewAutoDrawerClass {
   ViewOvBoxClass parent;
} ViewAutoDrawerClass;

#define VIEW_TYPE_AUTODRAWER (ViewAutoDrawer_GetType())
#define VIEW_AUTODRAWER(obj) \
   (G_TYPE_CHECK_INSTANCE_CAST((obj), VIEW_TYPE_AUTODRAWER, ViewAutoDrawer))
#define VIEW_IS_AUTODRAWER(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), VIEW_TYPE_AUTODRAWER))

GType ViewAutoDrawer_GetType(void);
GtkWidget *ViewAutoDrawer_New(void);
void ViewAutoDrawer_SetSlideDelay(ViewAutoDrawer *drawer, unsigned int delayMs);
void ViewAutoDrawer_SetOverlapPixels(ViewAutoDrawer *drawer, unsigned int pixels);
void ViewAutoDrawer_SetNoOverlapPixels(ViewAutoDrawer *drawer, unsigned int pixels);
void ViewAutoDrawer_SetFill(ViewAutoDrawer *drawer, gboolean fill);
void ViewAutoDrawer_SetActive(ViewAutoDrawer *drawer, gboolean active);
void ViewAutoDrawer_SetPinned(ViewAutoDrawer *drawer, gboolean pinned);
void ViewAutoDrawer_Close(ViewAutoDrawer *drawer);
/* The state as set, for those who show it. */
unsigned int ViewAutoDrawer_GetOverlapPixels(ViewAutoDrawer *drawer);
gboolean ViewAutoDrawer_GetActive(ViewAutoDrawer *drawer);
gboolean ViewAutoDrawer_GetPinned(ViewAutoDrawer *drawer);
gboolean ViewAutoDrawer_IsOpen(ViewAutoDrawer *drawer);

#ifdef __cplusplus
}
#endif

#endif
