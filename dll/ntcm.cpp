/*
 * Node-monitor entry points. Each forwards to exactly one CM function and
 * returns its result unchanged; the host's slos record is handed on as the
 * CM function's error record, which it matches byte for byte.
 */
#include "ntcm.h"

#include <errno.h>
#include <strings.h>

#include <algorithm>

#include "vezor.h"

// Breaks the build when a field of slos differs in offset or size from its VANTIKERR counterpart.
// AsError casts one record to the other without copying, so a shifted field would put error data
// in the wrong member of the host's record.
#define CM_SAME_FIELD(a, b)                                                      \
    static_assert(offsetof(slos, a) == offsetof(VANTIKERR, b) &&                 \
                      sizeof(slos::a) == sizeof(VANTIKERR::b),                   \
                  "slos." #a " must match VANTIKERR." #b)
CM_SAME_FIELD(category_slos, ErrorCategory);
CM_SAME_FIELD(opname_slos, Operation);
CM_SAME_FIELD(location_slos, Location);
CM_SAME_FIELD(otherinfo_slos, OtherInfo);
CM_SAME_FIELD(depinfo_slos, OSErrorCode);
// The field pairs cannot see an extra member or padding behind the last of them; comparing the
// whole size does.
static_assert(sizeof(slos) == sizeof(VANTIKERR), "slos must match VANTIKERR");

/* Provided by the host; weak, so that a host without it can load the library. */
extern "C" void slosFillErr(slos *ose, sword category, sword osError, const char *operation,
                            const char *location) __attribute__((weak));

namespace {

/* The host's own error categories, which its slosFillErr knows. */
constexpr sword kHostAllocationFailed = 1;
constexpr sword kHostNameNotFound = 7;

// Only relabels the pointer: the CM functions write straight into the host's record, and a null
// ose stays null, for which CmFail does nothing.
LPVANTIKERR AsError(slos *ose)
{
    return reinterpret_cast<LPVANTIKERR>(ose);
}

/* The host's report; without the host's routine the record is filled directly, with no message. */
void ReportToHost(slos *ose, sword category, sword osError, const char *operation,
                  const char *location)
{
    // An undefined weak function has a null address, so this test must come before the call. In
    // the fallback, category goes unchanged into ErrorCategory, so the record carries the host's
    // number on both paths.
    if (slosFillErr != nullptr)
        slosFillErr(ose, category, osError, operation, location);
    else
        CmFail(AsError(ose), category, static_cast<ULONG>(osError), {operation, location}, "%s", "");
}

} // namespace

extern "C" {

// The callback table is handed on by a cast, so skgcb must keep the layout of CMCALLBACKS; the
// assertions above cover only the error record.
CM_EXPORT sword skgxncin(slos *ose, CMCONTEXT *ctx, skgcb *callbacks, skgcbctx *cbctx, void *ext,
                         ub4 flags)
{
    return CMInitContext(AsError(ose), ctx, reinterpret_cast<LPCMCALLBACKS>(callbacks), cbctx, ext,
                         flags);
}

CM_EXPORT sword skgxncdel(slos *ose, CMCONTEXT *ctx, void *ext, ub4 flags)
{
    return CMDeleteContext(AsError(ose), ctx, ext, flags);
}

CM_EXPORT sword skgxntrace(slos *ose, CMCONTEXT *ctx, void *ext, ub4 trace_flags)
{
    return CMTrace(AsError(ose), ctx, ext, trace_flags);
}

CM_EXPORT size_t skgxnqtsz(slos *ose, CMDATATYPE type, void *ext, ub4 flags)
{
    return CMGetDataTypeSize(AsError(ose), type, ext, flags);
}

// The context is not used: the attribute query takes none.
CM_EXPORT sword skgxnqat(slos *ose, CMCONTEXT *, CMATTRIBUTE attr, void *ext, ub4 flags)
{
    return CMGetAttributeValue(AsError(ose), attr, ext, flags);
}

// The error record and the flags are dropped here, so a caller learns of a failure from the return
// value alone.
CM_EXPORT sword skgxnever(slos *, CMVERSIONINFO *cvers, CMVERSIONINFO *overs, text *vendstr,
                          ub4 vendsz, void *ext, ub4)
{
    return CMGetVersionInfo(cvers, overs, reinterpret_cast<LPSTR>(vendstr), static_cast<LONG>(vendsz),
                            ext);
}

CM_EXPORT sword skgxnqcnum(slos *ose, CMCONTEXT *ctx, ub4 *nodenum, void *ext, ub4 flags)
{
    return CMGetNodeNum(AsError(ose), ctx, nodenum, ext, flags);
}

CM_EXPORT sword skgxnqname(slos *ose, CMCONTEXT *ctx, ub4 node_num, text *name, ub4 bufsz,
                           ub4 *namel, void *ext, ub4 flags)
{
    return CMGetNodeName(AsError(ose), ctx, node_num, reinterpret_cast<CMNODENAME>(name), bufsz,
                         namel, ext, flags);
}

CM_EXPORT sword skgxnqvnds(slos *ose, CMCONTEXT *ctx, ub4 *node_vect, ub4 vect_size,
                           ub4 *num_nodes, void *ext, ub4 flags)
{
    return CMGetNodeList(AsError(ose), ctx, node_vect, vect_size, num_nodes, ext, flags);
}

// memmap must not be null: its grpbits_skgxnmap member is taken here, before the CM function runs.
CM_EXPORT sword skgxnqgrp(slos *ose, CMCONTEXT *ctx, text *pgroup, skgxnmap *memmap, void *ext,
                          ub4 flags)
{
    return CMGroupGetList(AsError(ose), ctx, reinterpret_cast<CMGROUPNAME>(pgroup),
                          reinterpret_cast<LPCMGROUPMAP>(memmap->grpbits_skgxnmap), ext, flags);
}

CM_EXPORT sword skgxnpbdata(slos *ose, CMCONTEXT *ctx, text *pgroup, ub4 memno, void *public_data,
                            ub4 bufsz, ub4 *len, void *ext, ub4 flags)
{
    return CMGetMemberPublicInfo(AsError(ose), ctx, reinterpret_cast<CMGROUPNAME>(pgroup), memno,
                                 public_data, bufsz, len, ext, flags);
}

// The CMPHANDLE used here is the kind that skgxnpstat, skgxnprdata and skgxndrg take. skgxnsrg
// works with a CMSHANDLE instead, which goes to skgxnsdr; the two are not interchangeable.
CM_EXPORT sword skgxnreg(slos *ose, CMCONTEXT *ctx, text *pgroup, ub4 *memnum, void *private_data,
                         ub4 prdatlen, void *public_data, ub4 pbdatlen, CMPHANDLE *group_hdl,
                         void *ext, ub4 flags)
{
    return CMGroupJoin(AsError(ose), ctx, reinterpret_cast<CMGROUPNAME>(pgroup), memnum,
                       private_data, prdatlen, public_data, pbdatlen, group_hdl, ext, flags);
}

CM_EXPORT sword skgxndrg(slos *ose, CMPHANDLE *group_hdl, void *ext, ub4 flags)
{
    return CMGroupExit(AsError(ose), group_hdl, ext, flags);
}

/* Waits are in hundredths of a second here and in milliseconds in the CM API. */
CM_EXPORT CMGROUPEVENT skgxnpstat(slos *ose, CMPHANDLE *group_hdl, skgxnmap *memmap,
                                  sb4 wait_time, void *ext, ub4 flags)
{
    // A wait_time of 250, two and a half seconds, is passed on as 2500. As in skgxnqgrp, memmap
    // must not be null.
    return CMGroupGetStatus(AsError(ose), group_hdl,
                            reinterpret_cast<LPCMGROUPMAP>(memmap->grpbits_skgxnmap),
                            static_cast<ub4>(wait_time) * 10u, ext, flags);
}

// Finds the group through the handle, whereas skgxnpbdata takes a context and a group name.
CM_EXPORT sword skgxnprdata(slos *ose, CMPHANDLE *group_hdl, ub4 memno, void *private_data,
                            ub4 bufsz, ub4 *len, void *ext, ub4 flags)
{
    return CMGetMemberPrivateInfo(AsError(ose), group_hdl, memno, private_data, bufsz, len, ext,
                                  flags);
}

CM_EXPORT sword skgxnsrg(slos *ose, CMCONTEXT *ctx, text *pgroup, ub4 memno, CMSHANDLE *slvm_hdl,
                         void *ext, ub4 flags)
{
    return CMGroupRegister(AsError(ose), ctx, reinterpret_cast<CMGROUPNAME>(pgroup), memno,
                           slvm_hdl, ext, flags);
}

CM_EXPORT sword skgxnsdr(slos *ose, CMSHANDLE *slvm_hdl, void *ext, ub4 flags)
{
    return CMGroupDeregister(AsError(ose), slvm_hdl, ext, flags);
}

/*
 * The number of the node called name, letter case ignored; the lowest
 * numbered node wins. One name query per candidate, nothing cached.
 */
CM_EXPORT sword skgxnqanum(slos *ose, CMCONTEXT *ctx, text *name, ub4 *node_num, void *, ub4)
{
    sword maxNodes = skgxnqat(ose, ctx, CMATTRIBUTE_MAX_NODES, nullptr, 0);
    // The failure value has to be caught while still signed: cast to ub4 for the loop below, -1
    // would become 4294967295 nodes.
    if (maxNodes == -1)
        return 0;
    sword maxNameLength = skgxnqat(ose, ctx, CMATTRIBUTE_MAX_NODENAME, nullptr, 0);
    // Let through, -1 would make bufferSize 0. That passes the size check, and bufferSize - 1
    // would then wrap round and no longer limit the terminator's index.
    if (maxNameLength == -1)
        return 0;
    text buffer[CM_NODENAME_SIZE + 1];
    // The extra byte is for the terminator: with a maximum length of 8, bufferSize is 9 and the
    // terminator lands at index 8 at most.
    const ub4 bufferSize = static_cast<ub4>(maxNameLength) + 1;
    if (bufferSize > sizeof(buffer)) {
        // GetLastError returns errno, so it must be set before the report for ENOMEM to reach the
        // record.
        errno = ENOMEM;
        ReportToHost(ose, kHostAllocationFailed, GetLastError(), "alloca", "skgxnqanum1");
        return 0;
    }
    // Going upwards from 0 and stopping at the first match is what lets the lowest number win. A
    // maximum of 0 nodes skips the loop and ends in the not-found report.
    for (ub4 node = 0; node < static_cast<ub4>(maxNodes); node++) {
        ub4 stored = 0;
        // A failed name query ends the whole search, without trying later nodes and without the
        // not-found report below.
        if (skgxnqname(ose, ctx, node, buffer, bufferSize, &stored, nullptr, 0) != 1)
            return 0;
        /* A name that filled its slot arrives unterminated: end it where it was stored. */
        buffer[std::min<ub4>(stored, bufferSize - 1)] = '\0';
        // The caller's name must be terminated too. node_num is written only on a match, so after
        // a return of 0 it still holds what the caller put there.
        if (strcasecmp(reinterpret_cast<const char *>(name), reinterpret_cast<const char *>(buffer)) == 0) {
            *node_num = node;
            return 1;
        }
    }
    // Reached only when every name query succeeded and none matched. No system call failed, hence
    // the OS error of 0; the location's final digit tells this report from the buffer-size one.
    ReportToHost(ose, kHostNameNotFound, 0, "skgxnqanum", "skgxnqanum2");
    return 0;
}

} // extern "C"
