/*
 * Fuzzed records in a primary member's event pipe, read by CMGroupGetStatus.
 * Each iteration joins (the harness answers the join and every member map
 * refresh), then runs a list of steps: one byte picks what reaches the pipe
 * before the next status call (a whole 40-byte record with a fuzzed,
 * past, present or future validity time, a short record, nothing, or the
 * daemon's end closed), then the call is made with a zero timeout. A call
 * that hands out an event leaves the error record untouched; a failure
 * returns 16 with the record filled.
 */
#include <stdint.h>
#include <string.h>
#include <sys/time.h>

#include "harness.h"

using namespace cmfuzz;

namespace {

constexpr size_t kMaxSteps = 32;
char kGroup[] = "fuzzgroup";

struct State {
    CMCONTEXT context = nullptr;
    alignas(IMPLGRPHANDLE) unsigned char handle[sizeof(IMPLGRPHANDLE)] = {};
    EventPipe *pipe = nullptr;
};

State &TheState()
{
    static State state;
    return state;
}

Bytes GroupInfoAnswer(const char *name)
{
    GROUPINFO info = {};
    strncpy(reinterpret_cast<char *>(info.groupName), name, sizeof(info.groupName));
    info.memberMap.MemberBits[0] = 0x03;
    return Response(CMMSGTYPE_GROUPINFO, 0, BytesOf(info));
}

Bytes JoinAnswer()
{
    GROUPJOIN join = {};
    join.memberNo = 1;
    join.memberCtx = 0x5157;
    return Response(CMMSGTYPE_GROUPJOIN, 0, &join, GROUPJOIN_FIXED_SIZE);
}

/* A whole record; the step's upper bits choose how its validity time is set. */
Bytes Record(Input &input, uint8_t step)
{
    GROUPEVENT event = {};
    Bytes fuzzed = input.Take(sizeof(event));
    if (!fuzzed.empty())
        memcpy(&event, fuzzed.data(), fuzzed.size());
    struct timeval now;
    gettimeofday(&now, nullptr);
    switch ((step >> 2) & 3) {
    case 0: break; /* as fuzzed */
    case 1: event.ValidTime.tv_usec = -1; break;
    case 2: event.ValidTime.tv_sec = static_cast<LONG>(now.tv_sec - 1); break;
    case 3:
        event.ValidTime.tv_sec = static_cast<LONG>(now.tv_sec + 1 + (step >> 4));
        event.ValidTime.tv_usec = static_cast<LONG>(now.tv_usec);
        break;
    }
    return BytesOf(event);
}

void Status(State &state, Channel &channel, bool wrongGroup)
{
    channel.Send(GroupInfoAnswer(wrongGroup ? "othergroup" : kGroup));
    CMGROUPMAP map;
    VANTIKERR err = Patterned();
    CMGROUPEVENT event = CMGroupGetStatus(&err, state.handle, &map, 0, nullptr, 0);
    channel.Drain();
    /* A record may carry the code 16 itself: then the record stays untouched. */
    if (!Untouched(err)) {
        if (event != CMGROUPEVENT_EINVAL)
            Finding("an event handed out with the error record filled", "CMGroupGetStatus");
        CheckFailure(err, "CMGroupGetStatus");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    State &state = TheState();
    state.context = LiveContext();
    state.pipe = new EventPipe(state.context, state.handle);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    State &state = TheState();
    Input input(data, size);
    Channel channel;
    state.pipe->Drain();
    state.pipe->WriteReconfig();
    channel.Send(JoinAnswer());
    channel.Send(GroupInfoAnswer(kGroup));
    CMMEMBERNUM member = 1;
    VANTIKERR err = Patterned();
    if (CMGroupJoin(&err, state.context, kGroup, &member, nullptr, 0, nullptr, 0, state.handle,
                    nullptr, 0) != 1)
        Finding("the harness's join failed", "CMGroupJoin");
    channel.Drain();

    for (size_t i = 0; i < kMaxSteps && !input.Empty(); i++) {
        uint8_t step = input.Byte();
        switch (step & 3) {
        case 0: state.pipe->Write(Record(input, step)); break;
        case 1: state.pipe->Write(input.Take(input.Byte() % sizeof(GROUPEVENT))); break;
        case 2: break;
        case 3: state.pipe->CloseWriter(); break;
        }
        Status(state, channel, (step & 0xF3) == 0xF2);
        state.pipe->Reopen();
    }

    channel.Send(Response(CMMSGTYPE_GROUPEXIT, 0, {}));
    err = Patterned();
    if (CMGroupExit(&err, state.handle, nullptr, 0) != 1)
        Finding("the harness's exit failed", "CMGroupExit");
    return 0;
}
