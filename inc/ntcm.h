/*
 * The host's node-monitor interface on top of the CM API: eighteen entry
 * points that forward to the CM functions with waits in hundredths of a
 * second, and the lookup of a node number by name. Compiles as C and C++.
 */
#ifndef DLL_NTCM_H
#define DLL_NTCM_H

#include <stddef.h>

#include "cmapi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The host's type names. Its sizes and lengths are 32-bit on every target. */
typedef int32_t sword;
typedef uint32_t ub4;
typedef int32_t sb4;
typedef uint8_t text;
typedef uint8_t bitvec;
typedef int32_t slosdep;

/* The host's error record: byte for byte the layout of VANTIKERR. */
typedef struct slos {
    sword category_slos;
    text opname_slos[33];
    text location_slos[13];
    text otherinfo_slos[161];
    slosdep depinfo_slos;
} slos;

/* The host's handle on a group member bit vector of at least 8 bytes. */
typedef struct skgxnmap {
    bitvec *grpbits_skgxnmap;
} skgxnmap;

/* The host's callback table and context, passed through unread. */
typedef struct skgcb skgcb;
typedef struct skgcbctx skgcbctx;

sword skgxncin(slos *ose, CMCONTEXT *ctx, skgcb *callbacks, skgcbctx *cbctx, void *ext, ub4 flags);
sword skgxncdel(slos *ose, CMCONTEXT *ctx, void *ext, ub4 flags);
sword skgxntrace(slos *ose, CMCONTEXT *ctx, void *ext, ub4 trace_flags);
size_t skgxnqtsz(slos *ose, CMDATATYPE type, void *ext, ub4 flags);
sword skgxnqat(slos *ose, CMCONTEXT *ctx, CMATTRIBUTE attr, void *ext, ub4 flags);
sword skgxnever(slos *ose, CMVERSIONINFO *cvers, CMVERSIONINFO *overs, text *vendstr, ub4 vendsz,
                void *ext, ub4 flags);
sword skgxnqcnum(slos *ose, CMCONTEXT *ctx, ub4 *nodenum, void *ext, ub4 flags);
sword skgxnqname(slos *ose, CMCONTEXT *ctx, ub4 node_num, text *name, ub4 bufsz, ub4 *namel,
                 void *ext, ub4 flags);
sword skgxnqanum(slos *ose, CMCONTEXT *ctx, text *name, ub4 *node_num, void *ext, ub4 flags);
sword skgxnqvnds(slos *ose, CMCONTEXT *ctx, ub4 *node_vect, ub4 vect_size, ub4 *num_nodes,
                 void *ext, ub4 flags);
sword skgxnqgrp(slos *ose, CMCONTEXT *ctx, text *pgroup, skgxnmap *memmap, void *ext, ub4 flags);
sword skgxnpbdata(slos *ose, CMCONTEXT *ctx, text *pgroup, ub4 memno, void *public_data, ub4 bufsz,
                  ub4 *len, void *ext, ub4 flags);
sword skgxnreg(slos *ose, CMCONTEXT *ctx, text *pgroup, ub4 *memnum, void *private_data,
               ub4 prdatlen, void *public_data, ub4 pbdatlen, CMPHANDLE *group_hdl, void *ext,
               ub4 flags);
sword skgxndrg(slos *ose, CMPHANDLE *group_hdl, void *ext, ub4 flags);
CMGROUPEVENT skgxnpstat(slos *ose, CMPHANDLE *group_hdl, skgxnmap *memmap, sb4 wait_time,
                        void *ext, ub4 flags);
sword skgxnprdata(slos *ose, CMPHANDLE *group_hdl, ub4 memno, void *private_data, ub4 bufsz,
                  ub4 *len, void *ext, ub4 flags);
sword skgxnsrg(slos *ose, CMCONTEXT *ctx, text *pgroup, ub4 memno, CMSHANDLE *slvm_hdl, void *ext,
               ub4 flags);
sword skgxnsdr(slos *ose, CMSHANDLE *slvm_hdl, void *ext, ub4 flags);

#ifdef __cplusplus
}
#endif

#endif /* DLL_NTCM_H */
