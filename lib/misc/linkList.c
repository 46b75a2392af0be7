/*
 * Intrusive circular doubly linked lists.
 */
#include "linkList.h"

/* Builds its list operations on one splice that exchanges the next pointers of two links. */
void
LinkList_Init(LinkListLink *l)
{
   l->next = l;
   l->prev = l;
}

void
LinkList_Link(LinkListLink *a, LinkListLink *b)
{
   LinkListLink *an = a->next;
   LinkListLink *bn = b->next;

   a->next = bn;
   bn->prev = a;
   b->next = an;
   an->prev = b;
}

void
LinkList_LinkFirst(LinkListLink *head, LinkListLink *l)
{
   LinkList_Link(head, l);
}

void
LinkList_LinkLast(LinkListLink *head, LinkListLink *l)
{
   LinkList_Link(head->prev, l);
}

void
LinkList_Unlink(LinkListLink *l)
{
   /* Here bn is l itself, so l ends up pointing to itself and its old neighbours join. */
   LinkList_Link(l, l->prev);
}

Bool
LinkList_IsLinked(const LinkListLink *l)
{
   return l->next != l;
}
