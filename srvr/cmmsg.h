/*
 * Messages between the cluster-manager daemon and its clients, and the event
 * records the daemon writes into a primary member's event pipe. Shared by the
 * library, the daemon and the tools: this header is the one definition.
 *
 * Every integer is in host byte order. Records sit at their natural 32-bit x86
 * alignment; every field has a fixed width, so the layout is the same on
 * x86-64. Bytes a sender does not fill are zero.
 */
#ifndef SRVR_CMMSG_H
#define SRVR_CMMSG_H

#include <stddef.h>

#include "cmapi.h"
#include "nt-lindef.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum _CMMSGTYPE {
    CMMSGTYPE_IDINFO = 0,
    CMMSGTYPE_NODEINFO = 1,
    CMMSGTYPE_NODENAMES = 2,
    CMMSGTYPE_NODESTATE = 3,
    CMMSGTYPE_GROUPINFO = 5,
    CMMSGTYPE_GROUPJOIN = 6,
    CMMSGTYPE_GROUPEXIT = 7,
    CMMSGTYPE_GROUPREGISTER = 8,
    CMMSGTYPE_GROUPDEREGISTER = 9,
    CMMSGTYPE_PRIVATEINFO = 10,
    CMMSGTYPE_PUBLICINFO = 11,
    CMMSGTYPE_CLIENTEXIT = 13
} CMMSGTYPE;

typedef struct _CMMSG {
    USHORT type;
    USHORT size;   /* whole message, header included */
    USHORT seqNo;
    USHORT pad;
    ULONG procId;
    ULONG threadId;
    LONG status;   /* 0 in requests but type 10; the daemon's result in responses */
    UCHAR data[1]; /* the payload starts here */
} CMMSG, *LPCMMSG;

/*
 * Length arithmetic counts the header as its record's size less one: a
 * message with a P-byte payload declares 23 + P bytes although its payload
 * starts at byte 20, so every such message ends with 3 bytes of no field.
 */
#define CMMSG_HDR_SIZE (sizeof(CMMSG) - 1)
#define CMMSG_SIZE(payload) (CMMSG_HDR_SIZE + (payload))
#define CMMSG_MAX_SIZE 65535u

/* Every response the library reads arrives in reads of this many bytes. */
#define CMMSG_READ_CHUNK 200

#define CM_PROTOCOL_MAJOR 2
#define CM_PROTOCOL_MINOR 0

#define CM_MAX_NODES 32          /* slots in the name table and the node map */
#define CM_NODENAME_SIZE 128     /* one name slot, terminator included */
#define CM_GROUPNAME_SIZE 128
#define CM_CLUSTERNAME_SIZE 128

typedef struct _CMIDINFO {
    ULONG majorVersion;
    ULONG minorVersion;
    UCHAR idStr[256];
} CMIDINFO;

typedef struct _NODEINFO {
    ULONG myNodeNum;
    ULONG maxNodes;
    ULONG maxMembers;
    UCHAR clusterName[CM_CLUSTERNAME_SIZE];
} NODEINFO;

typedef struct _CMNODENAMES {
    UCHAR nameList[CM_MAX_NODES][CM_NODENAME_SIZE];
} CMNODENAMES;

typedef enum _NMEVENT {
    NMEVENT_NULL = 0,
    NMEVENT_RECONFIG = 1,
    NMEVENT_SUSPEND = 2,
    NMEVENT_RESUME = 3,
    NMEVENT_SHUTDOWN = 4
} NMEVENT;

/* Node n is up when bit (n mod 8) of NodeBits[n / 8] is set. */
typedef struct _NMNODEMAP {
    UCHAR NodeBits[CM_MAX_NODES / 8];
} NMNODEMAP;

typedef struct _NODESTATE {
    ULONG lastEventTime;
    ULONG lastEvent;
    NMNODEMAP nodeMap;
} NODESTATE;

typedef struct _GROUPINFO {
    ULONG memberCount;
    ULONG groupId;
    UCHAR groupName[CM_GROUPNAME_SIZE];
    CMGROUPMAP memberMap;
} GROUPINFO;

/*
 * Join (type 6) and registration (type 8). data holds the event pipe path
 * with its terminator, then the private bytes, then the public bytes.
 */
typedef struct _GROUPJOIN {
    ULONG flags;
    ULONG memberNo;
    ULONG memberCtx;
    ULONG nodeNum;
    UCHAR groupName[CM_GROUPNAME_SIZE];
    UCHAR eventPipeNameSize;
    UCHAR gap[3];
    ULONG privateDataSize;
    ULONG publicDataSize;
    UCHAR data[1];
} GROUPJOIN;
#define GROUPJOIN_FIXED_SIZE offsetof(GROUPJOIN, data)

typedef struct _GROUPEXIT {
    ULONG flags;
    ULONG memberNo;
    ULONG memberCtx;
} GROUPEXIT;

typedef struct _GROUPMEMBERINFO {
    ULONG memberNo;
    ULONG memberCtx;
    UCHAR groupName[CM_GROUPNAME_SIZE];
    ULONG dataSize;
    UCHAR data[1];
} GROUPMEMBERINFO;
#define GROUPMEMBERINFO_FIXED_SIZE offsetof(GROUPMEMBERINFO, data)

/* Largest member data response a client accepts. */
#define CM_MEMBERINFO_CAPACITY 8119

typedef struct _CMVALIDTIME {
    LONG tv_sec;
    LONG tv_usec; /* -1: deliverable at once */
} CMVALIDTIME;

/* One event, written whole into a primary member's event pipe. */
typedef struct _GROUPEVENT {
    ULONG event; /* a CMGROUPEVENT code */
    ULONG flags;
    ULONG memberNo;
    ULONG memberCtx;
    ULONG nodeNum;
    ULONG groupId;
    CMGROUPMAP memberMap;
    CMVALIDTIME ValidTime;
} GROUPEVENT;

#ifdef __cplusplus
}

#define CM_PIN(rec, field, off) static_assert(offsetof(rec, field) == (off), #rec "." #field)
static_assert(sizeof(CMMSG) == 24 && CMMSG_HDR_SIZE == 23, "CMMSG");
CM_PIN(CMMSG, type, 0); CM_PIN(CMMSG, size, 2); CM_PIN(CMMSG, seqNo, 4); CM_PIN(CMMSG, pad, 6);
CM_PIN(CMMSG, procId, 8); CM_PIN(CMMSG, threadId, 12); CM_PIN(CMMSG, status, 16);
CM_PIN(CMMSG, data, 20);
static_assert(sizeof(CMIDINFO) == 264, "CMIDINFO");
CM_PIN(CMIDINFO, minorVersion, 4); CM_PIN(CMIDINFO, idStr, 8);
static_assert(sizeof(NODEINFO) == 140, "NODEINFO");
CM_PIN(NODEINFO, maxNodes, 4); CM_PIN(NODEINFO, maxMembers, 8); CM_PIN(NODEINFO, clusterName, 12);
static_assert(sizeof(CMNODENAMES) == 4096, "CMNODENAMES");
static_assert(sizeof(NODESTATE) == 12, "NODESTATE");
CM_PIN(NODESTATE, lastEvent, 4); CM_PIN(NODESTATE, nodeMap, 8);
static_assert(sizeof(GROUPINFO) == 144, "GROUPINFO");
CM_PIN(GROUPINFO, groupId, 4); CM_PIN(GROUPINFO, groupName, 8); CM_PIN(GROUPINFO, memberMap, 136);
static_assert(GROUPJOIN_FIXED_SIZE == 156, "GROUPJOIN");
CM_PIN(GROUPJOIN, memberNo, 4); CM_PIN(GROUPJOIN, memberCtx, 8); CM_PIN(GROUPJOIN, nodeNum, 12);
CM_PIN(GROUPJOIN, groupName, 16); CM_PIN(GROUPJOIN, eventPipeNameSize, 144);
CM_PIN(GROUPJOIN, privateDataSize, 148); CM_PIN(GROUPJOIN, publicDataSize, 152);
static_assert(sizeof(GROUPEXIT) == 12, "GROUPEXIT");
CM_PIN(GROUPEXIT, memberNo, 4); CM_PIN(GROUPEXIT, memberCtx, 8);
static_assert(GROUPMEMBERINFO_FIXED_SIZE == 140, "GROUPMEMBERINFO");
CM_PIN(GROUPMEMBERINFO, memberCtx, 4); CM_PIN(GROUPMEMBERINFO, groupName, 8);
CM_PIN(GROUPMEMBERINFO, dataSize, 136);
static_assert(sizeof(GROUPEVENT) == 40, "GROUPEVENT");
CM_PIN(GROUPEVENT, flags, 4); CM_PIN(GROUPEVENT, memberNo, 8); CM_PIN(GROUPEVENT, memberCtx, 12);
CM_PIN(GROUPEVENT, nodeNum, 16); CM_PIN(GROUPEVENT, groupId, 20); CM_PIN(GROUPEVENT, memberMap, 24);
CM_PIN(GROUPEVENT, ValidTime, 32);
static_assert(offsetof(CMVALIDTIME, tv_usec) == 4, "CMVALIDTIME");
static_assert(sizeof(VANTIKERR) == 216, "VANTIKERR");
CM_PIN(VANTIKERR, Operation, 4); CM_PIN(VANTIKERR, Location, 37); CM_PIN(VANTIKERR, OtherInfo, 50);
CM_PIN(VANTIKERR, OSErrorCode, 212);
#endif

#endif /* SRVR_CMMSG_H */
