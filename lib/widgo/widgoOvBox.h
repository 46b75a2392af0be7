/*
 * The overlay box: a box widget with two parts, the under part (the content) and the
 * over part (tool bars) laid over its top edge. The over part lives in a window of its
 * own above the under part, so that it can stand over content that has windows of its
 * own (a console). How much of the over part shows, and whether it takes its own space
 * or floats over the content, is the box's "shown" height (set by the auto-drawer that
 * specialises it) and its fill flag. Parts are set, not added: the box holds at most one
 * widget of each and references them as any GTK container does.
 */
#ifndef WIDGO_OV_BOX_H
#define WIDGO_OV_BOX_H

#include <gtk/gtk.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _ViewOvBoxPrivate ViewOvBoxPrivate;

typedef struct _ViewOvBox {
   GtkBox parent;
   ViewOvBoxPrivate *priv;
} ViewOvBox;

typedef struct _ViewOvBoxClass {
   GtkBoxClass parent;
} ViewOvBoxClass;

#define VIEW_TYPE_OV_BOX (ViewOvBox_GetType())
#define VIEW_OV_BOX(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), VIEW_TYPE_OV_BOX, ViewOvBox))
#define VIEW_IS_OV_BOX(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), VIEW_TYPE_OV_BOX))

GType ViewOvBox_GetType(void);
GtkWidget *ViewOvBox_New(void);
/* Replaces the part (NULL removes it). */
void ViewOvBox_SetUnder(ViewOvBox *box, GtkWidget *widget);
void ViewOvBox_SetOver(ViewOvBox *box, GtkWidget *widget);
GtkWidget *ViewOvBox_GetUnder(ViewOvBox *box);
GtkWidget *ViewOvBox_GetOver(ViewOvBox *box);
/* With fill the shown over part takes its own space above the under part; without it
 * the under part starts min(noOverlap, shown) pixels down and the over part covers it. */
void ViewOvBox_SetFill(ViewOvBox *box, gboolean fill);
gboolean ViewOvBox_GetFill(ViewOvBox *box);
void ViewOvBox_SetMin(ViewOvBox *box, unsigned int noOverlapPixels);
/* How many pixels of the over part show, from its bottom edge; -1: all of it. */
void ViewOvBox_SetShown(ViewOvBox *box, int pixels);
/* The pixels of the over part that show as laid out now (0 when it has none). */
int ViewOvBox_GetVisibleOverPixels(ViewOvBox *box);

#ifdef __cplusplus
}
#endif

#endif
