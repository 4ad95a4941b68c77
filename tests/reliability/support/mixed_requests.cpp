/*
 * Issues one request of a rotating kind and checks the answer against values worked out again from
 * the request. The group name depends on the thread, so an answer swapped between threads shows up
 * as a wrong name hash. The layouts read here are the ones SequenceDaemon::Answer writes, and the
 * two have to change together.
 */
#include "mixed_requests.h"

#include <stdio.h>
#include <string.h>

#include "sequence_daemon.h"

namespace cmrel {

std::string GroupOf(size_t thread) { return "stress-" + std::to_string(thread); }

long MixedRequest(CMCONTEXT ctx, size_t thread, size_t i, Mismatches &bad, bool withNodeNames)
{
    std::string group = GroupOf(thread);
    VANTIKERR err = {};
    // Thread 1 runs kinds 1, 2, 3, 0 for i from 0 to 3 while thread 0 starts at kind 0, so
    // different kinds overlap.
    size_t kind = (i + thread) % 4;
    if (kind == 2 && !withNodeNames)
        kind = 3;
    switch (kind) {
    case 0: {
        Derived derived = {};
        ULONG size = 0;
        // Thread 2 with i = 5 asks for member 2000011; threads do not share numbers while i stays
        // below 1000003 and the sum fits.
        ULONG member = static_cast<ULONG>(thread * 1000003 + i);
        if (CMGetMemberPublicInfo(&err, ctx, group.data(), member, &derived, sizeof(derived), &size, nullptr, 0) != 1) {
            bad.Add("public info failed: " + ErrorText(err));
            return -1;
        }
        if (size != sizeof(derived) || derived.member != member || derived.key != NameHash(group))
            bad.Add("thread " + std::to_string(thread) + " got another request's member data");
        return derived.seqNo;
    }
    case 1: {
        CMGROUPMAP map = {};
        if (CMGroupGetList(&err, ctx, group.data(), &map, nullptr, 0) != 1) {
            bad.Add("group list failed: " + ErrorText(err));
            return -1;
        }
        uint16_t seqNo;
        uint32_t hash;
        // Copied bytewise because the hash starts at offset 2, which is not aligned for a 32-bit
        // read.
        memcpy(&seqNo, &map.MemberBits[0], 2);
        memcpy(&hash, &map.MemberBits[2], 4);
        if (hash != NameHash(group))
            bad.Add("thread " + std::to_string(thread) + " got another group's map");
        return seqNo;
    }
    case 2: {
        char name[CM_NODENAME_SIZE] = {};
        ULONG size = 0;
        CMNODENUM node = static_cast<CMNODENUM>(i % 4);
        if (CMGetNodeName(&err, ctx, node, name, sizeof(name), &size, nullptr, 0) != 1) {
            bad.Add("node name failed: " + ErrorText(err));
            return -1;
        }
        // Node 99 is never asked for, so a name that fails to parse cannot pass as a match.
        unsigned seqNo = 0, answeredNode = 99;
        if (sscanf(name, "s%u-n%u", &seqNo, &answeredNode) != 2 || answeredNode != node)
            bad.Add("node name " + std::string(name) + " answers another request");
        return seqNo;
    }
    default: {
        ULONG nodes[4] = {};
        ULONG active = 0;
        if (CMGetNodeList(&err, ctx, nodes, 4, &active, nullptr, 0) != 1 || active != 4)
            bad.Add("node list failed: " + ErrorText(err));
        return -1;
    }
    }
}

} // namespace cmrel
