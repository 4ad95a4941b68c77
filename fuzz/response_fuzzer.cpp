/*
 * The daemon's answers, as fuzzed bytes cut into reads, fed to every call
 * that makes an exchange. An input is a list of operations: one byte picks
 * the call and its argument, then come the chunks the daemon's side writes
 * for it (a count, then each chunk's length and bytes). Whatever arrives,
 * the host must not crash, no buffer of the caller may be overrun (the
 * callers' buffers are exactly as large as they say), and every call must
 * either succeed with its error record untouched or fail with it filled.
 */
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "abandon.h"
#include "harness.h"

using namespace cmfuzz;

namespace {

constexpr size_t kMaxOperations = 16;
/* A member data answer of 8119 bytes takes 41 reads of 200. */
constexpr size_t kMaxChunks = 48;
constexpr int kOperations = 13;
char kGroup[] = "fuzzgroup";

struct State {
    CMCONTEXT context = nullptr;
    alignas(IMPLGRPHANDLE) unsigned char primary[sizeof(IMPLGRPHANDLE)] = {};
    alignas(IMPLGRPHANDLE) unsigned char secondary[sizeof(IMPLGRPHANDLE)] = {};
    EventPipe *pipe = nullptr;
};

State &TheState()
{
    static State state;
    return state;
}

/* The node facts as the handshake left them; fuzzed answers change them. */
void ResetNodeFacts()
{
    VEZorInfo.myNodeNum = 1;
    VEZorInfo.maxNodes = 4;
    VEZorInfo.maxMembers = 64;
}

void NodeName(CMCONTEXT context, unsigned arg)
{
    ULONG bufSize = (arg * 13) % (CM_NODENAME_SIZE + 2);
    /* Exactly the size declared: an empty buffer is a null pointer, as hosts pass it. */
    std::vector<char> name(bufSize);
    ULONG size = 0xDEAD;
    VANTIKERR err = Patterned();
    CMSTATUS ok = CMGetNodeName(&err, context, arg % 6, name.data(), bufSize, &size, nullptr, 0);
    CheckOutcome(ok, err, "CMGetNodeName");
    if (ok && size > bufSize)
        Finding("a node name size beyond the caller's buffer", "CMGetNodeName");
}

void NodeList(CMCONTEXT context)
{
    ULONG elements = VEZorInfo.maxNodes <= 64 ? VEZorInfo.maxNodes : CM_MAX_NODES;
    std::vector<ULONG> map(elements);
    ULONG active = 0xDEAD;
    VANTIKERR err = Patterned();
    CMSTATUS ok = CMGetNodeList(&err, context, map.data(), elements, &active, nullptr, 0);
    CheckOutcome(ok, err, "CMGetNodeList");
    if (!ok)
        return;
    if (active > elements || active > CM_MAX_NODES)
        Finding("more active nodes than slots", "CMGetNodeList");
    for (ULONG i = 1; i < active; i++) {
        if (map[i] <= map[i - 1])
            Finding("a node list out of order", "CMGetNodeList");
    }
}

void GroupList(CMCONTEXT context, unsigned arg)
{
    std::string name = arg % 2 ? std::string(CM_GROUPNAME_SIZE, 'g') : kGroup;
    CMGROUPMAP map;
    VANTIKERR err = Patterned();
    CMSTATUS ok = CMGroupGetList(&err, context, name.data(), &map, nullptr, 0);
    CheckOutcome(ok, err, "CMGroupGetList");
}

void Join(State &state, unsigned arg)
{
    cmtest::AbandonMembership(state.primary);
    state.pipe->Drain();
    state.pipe->WriteReconfig();
    std::vector<uint8_t> priv(arg % 8, 'p');
    std::vector<uint8_t> pub((arg * 37) % 300, 'u');
    CMMEMBERNUM member = arg;
    VANTIKERR err = Patterned();
    CMSTATUS ok = CMGroupJoin(&err, state.context, kGroup, &member, priv.data(),
                              static_cast<ULONG>(priv.size()), pub.data(),
                              static_cast<ULONG>(pub.size()), state.primary, nullptr, 0);
    /* A join accepted whose wait then failed returns 0 with the record as the wait left it. */
    if (ok)
        CheckOutcome(true, err, "CMGroupJoin");
    else if (!Untouched(err))
        CheckFailure(err, "CMGroupJoin");
    LPIMPLGRPHANDLE h = reinterpret_cast<LPIMPLGRPHANDLE>(state.primary);
    if (ok && (h->ctx == nullptr || h->eventPipe <= 0))
        Finding("a successful join without a membership", "CMGroupJoin");
}

void Status(State &state)
{
    CMGROUPMAP map;
    VANTIKERR err = Patterned();
    CMGROUPEVENT event = CMGroupGetStatus(&err, state.primary, &map, 0, nullptr, 0);
    /* Only reconfiguration events valid at once are in this pipe. */
    if (event != CMGROUPEVENT_NULL && event != CMGROUPEVENT_RECONFIG && event != CMGROUPEVENT_EINVAL)
        Finding("an event that was never written", "CMGroupGetStatus");
    CheckOutcome(event != CMGROUPEVENT_EINVAL, err, "CMGroupGetStatus");
}

void Register(State &state, unsigned arg)
{
    cmtest::AbandonMembership(state.secondary);
    VANTIKERR err = Patterned();
    CMSTATUS ok = CMGroupRegister(&err, state.context, kGroup, arg, state.secondary, nullptr, 0);
    CheckOutcome(ok, err, "CMGroupRegister");
}

void End(void *handle, bool primary)
{
    VANTIKERR err = Patterned();
    CMSTATUS ok = primary ? CMGroupExit(&err, handle, nullptr, 0) : CMGroupDeregister(&err, handle, nullptr, 0);
    CheckOutcome(ok, err, primary ? "CMGroupExit" : "CMGroupDeregister");
    if (ok && static_cast<LPIMPLGRPHANDLE>(handle)->ctx != nullptr)
        Finding("an ended membership still holds its context", "CMGroupExit");
}

void MemberData(State &state, unsigned arg, bool isPrivate)
{
    ULONG bufSize = (arg * 431) % (CM_MEMBERINFO_CAPACITY + 100);
    std::vector<uint8_t> info(bufSize);
    ULONG size = 0xDEAD;
    VANTIKERR err = Patterned();
    CMSTATUS ok = isPrivate
        ? CMGetMemberPrivateInfo(&err, state.primary, arg, info.data(), bufSize, &size, nullptr, 0)
        : CMGetMemberPublicInfo(&err, state.context, kGroup, arg, info.data(), bufSize, &size, nullptr, 0);
    const char *call = isPrivate ? "CMGetMemberPrivateInfo" : "CMGetMemberPublicInfo";
    CheckOutcome(ok, err, call);
    if (ok && size > bufSize)
        Finding("a data size beyond the caller's buffer", call);
}

void DeleteContext(State &state)
{
    VANTIKERR err = Patterned();
    CMSTATUS ok = CMDeleteContext(&err, state.context, nullptr, 0);
    CheckOutcome(ok, err, "CMDeleteContext");
    if (ok)
        state.context = LiveContext();
}

void RunOperation(State &state, uint8_t op, std::vector<Bytes> chunks)
{
    Channel channel;
    channel.Feed(std::move(chunks));
    unsigned arg = op / kOperations;
    switch (op % kOperations) {
    case 0: CheckCMIDInfo(&VEZorInfo); break;
    case 1: GetCMNodeInfo(&VEZorInfo); break;
    case 2: NodeName(state.context, arg); break;
    case 3: NodeList(state.context); break;
    case 4: GroupList(state.context, arg); break;
    case 5: Join(state, arg); break;
    case 6: Status(state); break;
    case 7: End(state.primary, true); break;
    case 8: Register(state, arg); break;
    case 9: End(state.secondary, false); break;
    case 10: MemberData(state, arg, true); break;
    case 11: MemberData(state, arg, false); break;
    case 12: DeleteContext(state); break;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    State &state = TheState();
    state.context = LiveContext();
    state.pipe = new EventPipe(state.context, state.primary);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    State &state = TheState();
    ResetNodeFacts();
    Input input(data, size);
    for (size_t i = 0; i < kMaxOperations && !input.Empty(); i++) {
        uint8_t op = input.Byte();
        RunOperation(state, op, TakeChunks(input, kMaxChunks));
    }
    cmtest::AbandonMembership(state.primary);
    cmtest::AbandonMembership(state.secondary);
    state.pipe->Drain();
    return 0;
}
