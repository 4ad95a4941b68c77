/*
 * NT-style type names used throughout the cluster manager and its wire
 * records. Every width is fixed: the wire format and the records the host
 * allocates are laid out in these units on both 32-bit x86 and x86-64.
 */
#ifndef NT_LINDEF_H
#define NT_LINDEF_H

#include <stdint.h>

typedef uint32_t ULONG;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint16_t USHORT;
typedef uint8_t UCHAR;
typedef void *PVOID;
typedef char *LPSTR;
typedef uint8_t BOOLEAN;
typedef uint8_t BOOL;
typedef int INT;
typedef ULONG *PULONG;

typedef struct _LIST_ENTRY {
    struct _LIST_ENTRY *Flink;
    struct _LIST_ENTRY *Blink;
} LIST_ENTRY, *PLIST_ENTRY;

#endif /* NT_LINDEF_H */
