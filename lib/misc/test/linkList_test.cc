// Intrusive rings: splicing, first/last insertion, unlinking.
#include <gtest/gtest.h>

#include <vector>

#include "linkList.h"

namespace {

struct Item {
   int value;
   LinkListLink link;
};

std::vector<int>
Walk(LinkListLink *head)
{
   std::vector<int> v;
   for (LinkListLink *l = head->next; l != head; l = l->next) {
      v.push_back(LINKLIST_CONTAINER(l, Item, link)->value);
      EXPECT_EQ(l->next->prev, l);
   }
   return v;
}

} // namespace

TEST(LinkList, FirstLastUnlinkAndSplice)
{
   LinkListLink head;
   LinkList_Init(&head);
   EXPECT_FALSE(LinkList_IsLinked(&head));

   Item items[5];
   for (int i = 0; i < 5; i++) {
      items[i].value = i;
      LinkList_Init(&items[i].link);
   }
   LinkList_LinkLast(&head, &items[1].link);
   LinkList_LinkLast(&head, &items[2].link);
   LinkList_LinkFirst(&head, &items[0].link);
   EXPECT_EQ(Walk(&head), (std::vector<int>{0, 1, 2}));
   EXPECT_TRUE(LinkList_IsLinked(&items[1].link));

   LinkList_Unlink(&items[1].link);
   EXPECT_EQ(Walk(&head), (std::vector<int>{0, 2}));
   EXPECT_FALSE(LinkList_IsLinked(&items[1].link));
   LinkList_Unlink(&items[1].link);  // alone: stays alone
   EXPECT_EQ(items[1].link.next, &items[1].link);
   EXPECT_EQ(items[1].link.prev, &items[1].link);

   // Splicing a second ring in, then splicing again to take it back out.
   LinkListLink other;
   LinkList_Init(&other);
   LinkList_LinkLast(&other, &items[3].link);
   LinkList_LinkLast(&other, &items[4].link);
   LinkList_Link(&items[0].link, &other);
   // The ring is now head 0 3 4 other 2: walk it without the second head.
   std::vector<LinkListLink *> ring;
   for (LinkListLink *l = head.next; l != &head; l = l->next) {
      ring.push_back(l);
   }
   ASSERT_EQ(ring.size(), 5u);
   EXPECT_EQ(ring[0], &items[0].link);
   EXPECT_EQ(ring[1], &items[3].link);
   EXPECT_EQ(ring[2], &items[4].link);
   EXPECT_EQ(ring[3], &other);
   EXPECT_EQ(ring[4], &items[2].link);
   LinkList_Link(&items[0].link, &other);  // its own inverse
   EXPECT_EQ(Walk(&head), (std::vector<int>{0, 2}));
   EXPECT_EQ(Walk(&other), (std::vector<int>{3, 4}));
}
