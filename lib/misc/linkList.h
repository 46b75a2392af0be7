/*
 * Intrusive circular doubly linked lists: a LinkListLink lives inside the records it
 * chains, so the list allocates nothing. A link pointing to itself is alone; a list is
 * a ring, usually with one link used as its head. Nothing here locks.
 */
#ifndef LINKLIST_H
#define LINKLIST_H

#include <stddef.h>

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LinkListLink {
   struct LinkListLink *next;
   struct LinkListLink *prev;
} LinkListLink;

/* The record that holds a link, from the link's address. */
#define LINKLIST_CONTAINER(link, type, field) \
   ((type *)((char *)(link) - offsetof(type, field)))

void LinkList_Init(LinkListLink *l);
/* Splices the rings of a and b; a lone b goes right after a. Its own inverse. */
void LinkList_Link(LinkListLink *a, LinkListLink *b);
void LinkList_LinkFirst(LinkListLink *head, LinkListLink *l);
void LinkList_LinkLast(LinkListLink *head, LinkListLink *l);
void LinkList_Unlink(LinkListLink *l);
Bool LinkList_IsLinked(const LinkListLink *l);

#ifdef __cplusplus
}
#endif

#endif /* LINKLIST_H */
