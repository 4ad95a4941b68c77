/*
 * Intrusive doubly linked lists on LIST_ENTRY links. An empty list's head
 * points to itself; insertion is always at the tail, so walking from the head
 * visits the oldest entry first.
 */
#ifndef NM_LIST_H
#define NM_LIST_H

#include <stddef.h>

#include "nt-lindef.h"

static inline void InitializeListHead(PLIST_ENTRY head)
{
    head->Flink = head;
    head->Blink = head;
}

/* A head never initialised (all zero) is an empty list too. */
static inline int IsListEmpty(const LIST_ENTRY *head)
{
    return head->Flink == NULL || head->Flink == head;
}

static inline void InsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry)
{
    PLIST_ENTRY last = head->Blink;
    entry->Flink = head;
    entry->Blink = last;
    last->Flink = entry;
    head->Blink = entry;
}

static inline void RemoveEntryList(PLIST_ENTRY entry)
{
    PLIST_ENTRY next = entry->Flink;
    PLIST_ENTRY prev = entry->Blink;
    prev->Flink = next;
    next->Blink = prev;
    entry->Flink = entry;
    entry->Blink = entry;
}

static inline int IsEntryOnList(const LIST_ENTRY *head, const LIST_ENTRY *entry)
{
    if (IsListEmpty(head))
        return 0;
    for (const LIST_ENTRY *e = head->Flink; e != head; e = e->Flink) {
        if (e == entry)
            return 1;
    }
    return 0;
}

/* The record that holds a link, found from the link's address. */
#define CONTAINING_RECORD(address, type, field) \
    ((type *)((char *)(address) - offsetof(type, field)))

#endif /* NM_LIST_H */
