/*
 * Public interface of rizuzodi.so, the client library of the node-local
 * cluster manager: contexts, cluster and node queries, group membership and
 * member data. The only header a host needs; it compiles as C and as C++.
 *
 * The host owns the memory of contexts and group handles and allocates them
 * in the sizes CMGetDataTypeSize reports. Every function but
 * CMGetVersionInfo fills the caller's VANTIKERR on failure and leaves it
 * untouched on success.
 */
#ifndef CMAPI_H
#define CMAPI_H

#include "nt-lindef.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef ULONG CMSTATUS; /* 1 success, 0 failure */
typedef LONG CMERROR;   /* an error category */
typedef ULONG CMTIME;   /* a wait in milliseconds */
typedef ULONG CMFLAGS;
typedef void *CMEXTENSION;
typedef ULONG CMNODENUM, *LPCMNODENUM;
typedef ULONG CMMEMBERNUM;
typedef char *CMGROUPNAME;
typedef char *CMNODENAME;

/* Opaque to the host: a context and a primary or secondary group handle. */
typedef void *CMCONTEXT;
typedef void *CMPHANDLE;
typedef void *CMSHANDLE;
typedef void *CMCALLBACKCTX;

/* The error record shared with the host; its offsets are fixed. */
typedef struct _VANTIKERR {
    DWORD ErrorCategory;     /* offset 0 */
    UCHAR Operation[33];     /* offset 4 */
    UCHAR Location[13];      /* offset 37 */
    UCHAR OtherInfo[161];    /* offset 50 */
    DWORD OSErrorCode;       /* offset 212 */
} VANTIKERR, *LPVANTIKERR;

/* Error categories. */
enum {
    CMERROR_RESOURCE = 4,   /* a system resource could not be set up or given back */
    CMERROR_REFUSED = 8,    /* the daemon refused a join */
    CMERROR_NOMEMORY = 10,  /* an allocation inside the library failed */
    CMERROR_BADARG = 11,    /* wrong arguments or objects */
    CMERROR_DAEMON = 12     /* talking to the daemon failed */
};

/* One bit per member: member m is bit (m mod 8) of byte m / 8. */
typedef struct _CMGROUPMAP {
    UCHAR MemberBits[8];
} CMGROUPMAP, *LPCMGROUPMAP;

typedef ULONG CMGROUPEVENT;
enum {
    CMGROUPEVENT_NULL = 0,
    CMGROUPEVENT_RECONFIG = 1,
    CMGROUPEVENT_SUSPEND = 2,
    CMGROUPEVENT_RESUME = 4,
    CMGROUPEVENT_ABORT = 8,
    CMGROUPEVENT_EINVAL = 16
};

/*
 * Attributes and data types travel as plain 32-bit numbers, so that any value
 * a host passes, recognised or not, is a valid argument.
 */
typedef ULONG CMATTRIBUTE;
enum {
    CMATTRIBUTE_MAX_NODENAME = 1,
    CMATTRIBUTE_MAX_MEMBERS = 2,
    CMATTRIBUTE_MAX_NODES = 3
};

typedef ULONG CMDATATYPE;
enum {
    CMDATATYPE_CONTEXT = 1,
    CMDATATYPE_PGRPHANDLE = 2,
    CMDATATYPE_SGRPHANDLE = 3
};

typedef struct _CMVERSIONINFO {
    ULONG MajorVersion;
    ULONG MinorVersion;
} CMVERSIONINFO, OSDVERSIONINFO, *LPCMVERSIONINFO;

/*
 * The host's callbacks. Only Trace is called: with the callback context, a
 * printf-style format and its arguments, for lines of diagnostic text.
 */
typedef struct _CMCALLBACKS {
    ULONG (*Trace)(CMCALLBACKCTX callBackContext, const char *format, ...);
    ULONG (*Alert)(CMCALLBACKCTX callBackContext, ...);
    void (*Error)(CMCALLBACKCTX callBackContext, ...);
    BOOLEAN (*GetParam)(CMCALLBACKCTX callBackContext, ...);
    void (*BeginWait)(CMCALLBACKCTX callBackContext, ...);
    void (*EndWait)(CMCALLBACKCTX callBackContext, ...);
} CMCALLBACKS, OSDCALLBACKS, *LPCMCALLBACKS;

/* Contexts */
CMSTATUS CMInitContext(LPVANTIKERR Error, CMCONTEXT Context, LPCMCALLBACKS CallBacks,
                       CMCALLBACKCTX CallBackContext, CMEXTENSION ExtendedInfo, CMFLAGS Flags);
CMSTATUS CMDeleteContext(LPVANTIKERR Error, CMCONTEXT Context, CMEXTENSION ExtendedInfo,
                         CMFLAGS Flags);
CMSTATUS CMTrace(LPVANTIKERR Error, CMCONTEXT Context, CMEXTENSION ExtendedInfo, CMFLAGS Flags);

/* Cluster and node queries */
CMSTATUS CMGetVersionInfo(LPCMVERSIONINFO ClientVersionInfo, LPCMVERSIONINFO CMVersionInfo,
                          LPSTR VendorId, LONG VendorIdSize, CMEXTENSION ExtendedInfo);
ULONG CMGetDataTypeSize(LPVANTIKERR Error, CMDATATYPE DataType, CMEXTENSION ExtendedInfo,
                        CMFLAGS Flags);
LONG CMGetAttributeValue(LPVANTIKERR Error, CMATTRIBUTE Attribute, CMEXTENSION ExtendedInfo,
                         CMFLAGS Flags);
CMSTATUS CMGetNodeNum(LPVANTIKERR Error, CMCONTEXT Context, LPCMNODENUM NodeNum,
                      CMEXTENSION ExtendedInfo, CMFLAGS FLags);
CMSTATUS CMGetNodeName(LPVANTIKERR Error, CMCONTEXT Context, CMNODENUM NodeNum,
                       CMNODENAME NodeName, ULONG NodeNameBufSize, PULONG NodeNameSize,
                       CMEXTENSION ExtendedInfo, CMFLAGS Flags);
CMSTATUS CMGetNodeList(LPVANTIKERR Error, CMCONTEXT Context, PULONG NodeMap,
                       ULONG NodeMapElements, PULONG ActiveNodes, CMEXTENSION ExtendedInfo,
                       CMFLAGS Flags);

/* Group membership */
CMSTATUS CMGroupJoin(LPVANTIKERR Error, CMCONTEXT Context, CMGROUPNAME GroupName,
                     CMMEMBERNUM *MemberNum, PVOID PrivateInfo, ULONG PrivateInfoSize,
                     PVOID PublicInfo, ULONG PublicInfoSize, CMPHANDLE GroupHandle,
                     CMEXTENSION ExtendedInfo, CMFLAGS Flags);
CMSTATUS CMGroupGetList(LPVANTIKERR Error, CMCONTEXT Context, CMGROUPNAME GroupName,
                        LPCMGROUPMAP MemberMap, CMEXTENSION ExtendedInfo, CMFLAGS Flags);
CMGROUPEVENT CMGroupGetStatus(LPVANTIKERR Error, CMPHANDLE GroupHandle, LPCMGROUPMAP MemberMap,
                              CMTIME Timeout, CMEXTENSION ExtendedInfo, CMFLAGS Flags);
CMSTATUS CMGroupRegister(LPVANTIKERR Error, CMCONTEXT Context, CMGROUPNAME GroupName,
                         CMMEMBERNUM MemberNum, CMSHANDLE GroupHandle, CMEXTENSION ExtendedInfo,
                         CMFLAGS Flags);
CMSTATUS CMGroupExit(LPVANTIKERR Error, CMPHANDLE GroupHandle, CMEXTENSION ExtendedInfo,
                     CMFLAGS Flags);
CMSTATUS CMGroupDeregister(LPVANTIKERR Error, CMSHANDLE GroupHandle, CMEXTENSION ExtendedInfo,
                           CMFLAGS Flags);

/* Member data */
CMSTATUS CMGetMemberPrivateInfo(LPVANTIKERR Error, CMPHANDLE GroupHandle, CMMEMBERNUM MemberNum,
                                PVOID Info, ULONG InfoBufSize, PULONG InfoSize,
                                CMEXTENSION ExtendedInfo, CMFLAGS Flags);
CMSTATUS CMGetMemberPublicInfo(LPVANTIKERR Error, CMCONTEXT Context, CMGROUPNAME GroupName,
                               CMMEMBERNUM MemberNum, PVOID Info, ULONG InfoBufSize,
                               PULONG InfoSize, CMEXTENSION ExtendedInfo, CMFLAGS Flags);

#ifdef __cplusplus
}
#endif

#endif /* CMAPI_H */
