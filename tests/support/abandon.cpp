/*
 * Releases memberships on the client side alone: each handle is cleaned up, unlinked and zeroed,
 * and a null ctx makes a second release do nothing.
 */
#include "abandon.h"

#include <string.h>

#include "list.h"
#include "vezor.h"

namespace cmtest {

void AbandonMembership(CMPHANDLE handle)
{
    LPIMPLGRPHANDLE h = static_cast<LPIMPLGRPHANDLE>(handle);
    if (h->ctx == nullptr)
        return;
    JoinCleanup(h);
    // Unlink first, since the memset wipes the links.
    RemoveEntryList(&h->listEntry);
    memset(h, 0, sizeof(*h));
}

void AbandonMemberships(CMCONTEXT context)
{
    LPIMPLCONTEXT ctx = static_cast<LPIMPLCONTEXT>(context);
    while (!IsListEmpty(&ctx->grpHdlList))
        AbandonMembership(CONTAINING_RECORD(ctx->grpHdlList.Flink, IMPLGRPHANDLE, listEntry));
}

} // namespace cmtest
