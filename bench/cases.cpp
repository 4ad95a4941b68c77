/*
 * Pairs each library call with the same request sent over a raw connection, so that a driver can
 * time both against one responder. SetUp has to run first: it starts the responder, opens the
 * context, joins the shared group and only then builds the raw side, whose requests carry the
 * member number just granted. The table from Cases binds plain functions to names, and TimeStep
 * runs one of them between its untimed companions. Those functions take no arguments, so contexts,
 * handles, buffers and the raw connection live at file scope. A failed call ends the process
 * through Check.
 */
#include "cases.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <mutex>
#include <string>

#include "alloc_count.h"
#include "vezor.h"
#include "wire.h"

namespace bench {
namespace {

constexpr const char *kGroup = "bench";
// Timed joins and exits work on this group, so kGroup keeps the membership SetUp left in it while
// the cases run.
constexpr const char *kJoinGroup = "joiner";

alignas(IMPLCONTEXT) unsigned char contextStorage[sizeof(IMPLCONTEXT)];
alignas(IMPLGRPHANDLE) unsigned char membershipStorage[sizeof(IMPLGRPHANDLE)];
alignas(IMPLGRPHANDLE) unsigned char secondMembershipStorage[sizeof(IMPLGRPHANDLE)];
alignas(IMPLGRPHANDLE) unsigned char joinStorage[sizeof(IMPLGRPHANDLE)];
// Holds no handle: only its address is used, as the part of the raw pipe's path that sets it apart
// from the pipe of joinStorage.
alignas(IMPLGRPHANDLE) unsigned char rawHandleStorage[sizeof(IMPLGRPHANDLE)];
CMMEMBERNUM sharedMember = 0;
DescriptorCounts descriptors = {};
pid_t responder = -1;

/* The raw side: one connection, serialised by one mutex as the library's exchange is. */
struct Raw {
    RawClient client;
    std::mutex mutex;
    // Has to stay above the requests: members are initialised in declaration order, and each
    // request below is built from it.
    cmwire::Sender self = cmwire::ThisThread();
    std::vector<unsigned char> idInfo = cmwire::Request(self, CMMSGTYPE_IDINFO);
    std::vector<unsigned char> nodeInfo = cmwire::Request(self, CMMSGTYPE_NODEINFO);
    std::vector<unsigned char> nodeNames = cmwire::Request(self, CMMSGTYPE_NODENAMES);
    std::vector<unsigned char> nodeState = cmwire::Request(self, CMMSGTYPE_NODESTATE);
    std::vector<unsigned char> groupInfo = cmwire::GroupInfoRequest(self, kGroup);
    std::vector<unsigned char> joinGroupInfo = cmwire::GroupInfoRequest(self, kJoinGroup);
    std::string pipePath;
    std::vector<unsigned char> join;
    GROUPJOIN granted = {};
    // A placeholder for member 0; PrepareRawExit replaces it with the granted membership before
    // RawExit sends it.
    std::vector<unsigned char> exit = cmwire::ExitRequest(self, CMMSGTYPE_GROUPEXIT, 0, 0);
    std::vector<unsigned char> privateInfo;
    std::vector<unsigned char> publicInfo;
    int pipe = -1;
    int statusPipe = -1;   /* an empty pipe, held open at both ends as the daemon holds a member's */
    int statusWriter = -1;
    // Every exchange overwrites this buffer, so an answer needed later must be copied out first,
    // as RawJoin does with the grant. RawJoin also reads it through CMMSG, hence the alignment.
    alignas(CMMSG) unsigned char response[CM_MEMBERINFO_CAPACITY];

    Raw()
    {
        pipePath = cmwire::EventPipePath(static_cast<int>(getpid()), static_cast<int>(pthread_self()),
                                         reinterpret_cast<uintptr_t>(rawHandleStorage));
        join = cmwire::JoinRequest(self, kJoinGroup, 0, pipePath);
        privateInfo = cmwire::PrivateInfoRequest(self, sharedMember, sharedMember, sharedMember + 1000);
        publicInfo = cmwire::PublicInfoRequest(self, kGroup, sharedMember);
        const char *statusPath = "/tmp/bench-raw-status";
        // A FIFO left by an earlier run is as good as a new one, so EEXIST counts as success.
        Check(mkfifo(statusPath, 0600) == 0 || errno == EEXIST, "raw mkfifo");
        // The reader is opened first: a non-blocking open for writing fails with ENXIO while a
        // FIFO has no reader.
        statusPipe = open(statusPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        // Kept open although nothing is written: once the last writer closes, poll reports POLLHUP
        // and returns 1, where RawStatus expects 0.
        statusWriter = open(statusPath, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        Check(statusPipe >= 0 && statusWriter >= 0, "raw open status pipe");
    }

    ~Raw()
    {
        close(statusPipe);
        close(statusWriter);
    }

    void Exchange(const std::vector<unsigned char> &request, size_t capacity, const char *what)
    {
        // The thread cases share this connection and its response buffer, so a request and its
        // answer must not interleave with another's. The lock ends with the call; RawJoin, which
        // reads the response afterwards, must therefore not run beside other exchanges.
        std::lock_guard lock(mutex);
        Check(client.Exchange(request, response, capacity), what);
    }
};

// Null until the end of SetUp and again after TearDown; the raw cases use it without a test.
Raw *raw = nullptr;
VANTIKERR error;

int OpenDescriptors()
{
    // With descriptors 0, 1 and 2 open, opendir adds a fourth; the dot entries are skipped, count
    // reaches 4 and the result is 3.
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    while (dirent *entry = readdir(dir))
        count += entry->d_name[0] != '.';
    closedir(dir);
    return count - 1; /* the directory's own descriptor */
}

bool JoinPrimary(const char *group, void *handle, CMMEMBERNUM *member)
{
    return CMGroupJoin(&error, contextStorage, const_cast<char *>(group), member, nullptr, 0, nullptr, 0,
                       handle, nullptr, 0) == 1;
}

void LibraryIdentification() { Check(CheckCMIDInfo(&VEZorInfo) == 1, "CheckCMIDInfo"); }
void RawIdentification() { raw->Exchange(raw->idInfo, CMMSG_SIZE(sizeof(CMIDINFO)), "raw identification"); }
void LibraryNodeInfo() { Check(GetCMNodeInfo(&VEZorInfo) == 1, "GetCMNodeInfo"); }
void RawNodeInfo() { raw->Exchange(raw->nodeInfo, CMMSG_SIZE(sizeof(NODEINFO)), "raw node information"); }

void LibraryGroupInfo()
{
    CMGROUPMAP map;
    Check(CMGroupGetList(&error, contextStorage, const_cast<char *>(kGroup), &map, nullptr, 0) == 1,
          "CMGroupGetList");
}
void RawGroupInfo() { raw->Exchange(raw->groupInfo, CMMSG_SIZE(sizeof(GROUPINFO)), "raw group information"); }

void LibraryJoin()
{
    // The member number is dropped, since LibraryExit needs only the handle in joinStorage. There
    // is one such handle, so each join must be left before the next.
    CMMEMBERNUM member = 0;
    Check(JoinPrimary(kJoinGroup, joinStorage, &member), "CMGroupJoin");
}
void LibraryExit() { Check(CMGroupExit(&error, joinStorage, nullptr, 0) == 1, "CMGroupExit"); }

/* The join of a host's first membership: the pipe the last one left is removed, so mkfifo makes it anew. */
void LibraryExitAndRemovePipe()
{
    LibraryExit();
    // The path is rebuilt from the context's own process and thread numbers and the handle's
    // address; if it differed from the library's, the unlink below would fail and end the run.
    const IMPLCONTEXT *ctx = reinterpret_cast<const IMPLCONTEXT *>(contextStorage);
    char path[cmproto::kEventPipePathCapacity];
    cmproto::FormatEventPipePath(path, static_cast<int>(ctx->procId), static_cast<int>(ctx->threadId),
                                 reinterpret_cast<uintptr_t>(joinStorage));
    Check(unlink(path) == 0, "unlink of the library's event pipe");
}

/* The join's floor: make and open the pipe, join, then one status call's refresh and read. */
void RawJoin()
{
    // In JoinFirstEvent the FIFO survives from one run to the next and mkfifo answers EEXIST; in
    // JoinNewPipe the exit removed it, so it is really created here.
    Check(mkfifo(raw->pipePath.c_str(), 0600) == 0 || errno == EEXIST, "raw mkfifo");
    // Opened before the join is sent, so that a reader exists when the event is written.
    // O_NONBLOCK lets the open return while there is no writer yet.
    raw->pipe = open(raw->pipePath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    Check(raw->pipe >= 0, "raw open pipe");
    raw->Exchange(raw->join, raw->join.size() - CMMSG_HDR_SIZE, "raw join");
    // Copied now because the refresh on the next line reuses the response buffer; PrepareRawExit
    // needs the grant later.
    raw->granted = *reinterpret_cast<const GROUPJOIN *>(reinterpret_cast<CMMSG *>(raw->response)->data);
    raw->Exchange(raw->joinGroupInfo, CMMSG_SIZE(sizeof(GROUPINFO)), "raw join refresh");
    // The descriptor is non-blocking, so a read before the event arrived would fail at once; poll
    // waits up to a second for it.
    pollfd pfd = {raw->pipe, POLLIN, 0};
    Check(poll(&pfd, 1, 1000) == 1, "raw poll of the join event");
    GROUPEVENT event;
    Check(read(raw->pipe, &event, sizeof(event)) == sizeof(event), "raw read of the join event");
}
void RawExit()
{
    raw->Exchange(raw->exit, CMMSG_HDR_SIZE, "raw exit");
    close(raw->pipe);
}

/*
 * The exit request of the membership the last raw join was granted. The
 * library's join builds no exit, so this stays outside the timed join; the
 * library's exit builds its own, but the raw one is heavier (a vector), so
 * it stays outside the timed exit as well.
 */
void PrepareRawExit()
{
    raw->exit = cmwire::ExitRequest(raw->self, CMMSGTYPE_GROUPEXIT, raw->granted.memberNo, raw->granted.memberCtx);
}
void RawJoinThenPrepareExit()
{
    // The order matters: the join fills in the grant from which the exit request is then built.
    RawJoin();
    PrepareRawExit();
}
void PrepareThenRawExit()
{
    PrepareRawExit();
    RawExit();
}
void RawExitAndRemovePipe()
{
    PrepareThenRawExit();
    Check(unlink(raw->pipePath.c_str()) == 0, "unlink of the raw event pipe");
}

void LibraryStatus()
{
    // Passes only while no event is pending for the shared membership; any other result ends the
    // run.
    CMGROUPMAP map;
    Check(CMGroupGetStatus(&error, membershipStorage, &map, 0, nullptr, 0) == CMGROUPEVENT_NULL,
          "CMGroupGetStatus");
}
/* A status call with nothing in the pipe: the refresh, then a poll that finds nothing. */
void RawStatus()
{
    raw->Exchange(raw->groupInfo, CMMSG_SIZE(sizeof(GROUPINFO)), "raw status refresh");
    pollfd pfd = {raw->statusPipe, POLLIN, 0};
    Check(poll(&pfd, 1, 0) == 0, "raw status poll");
}

unsigned char memberData[8192];

void LibraryPrivateInfo()
{
    ULONG size = 0;
    // A successful call with an answer of another length also fails, so a short reply cannot pass
    // as a fast one. The bytes themselves are not compared.
    Check(CMGetMemberPrivateInfo(&error, membershipStorage, sharedMember, memberData, sizeof(memberData),
                                 &size, nullptr, 0) == 1 && size == kMemberDataSize,
          "CMGetMemberPrivateInfo");
}
void RawPrivateInfo() { raw->Exchange(raw->privateInfo, CM_MEMBERINFO_CAPACITY, "raw private data"); }

void LibraryPublicInfo()
{
    ULONG size = 0;
    Check(CMGetMemberPublicInfo(&error, contextStorage, const_cast<char *>(kGroup), sharedMember, memberData,
                                sizeof(memberData), &size, nullptr, 0) == 1 && size == kMemberDataSize,
          "CMGetMemberPublicInfo");
}
void RawPublicInfo() { raw->Exchange(raw->publicInfo, CM_MEMBERINFO_CAPACITY, "raw public data"); }

} // namespace

void Check(bool ok, const char *what)
{
    if (ok)
        return;
    // The text comes from the last library call's error area. Raw exchanges do not fill it, so for
    // them the name in `what` is what identifies the failure.
    std::fprintf(stderr, "bench: %s failed: %s\n", what, reinterpret_cast<const char *>(error.OtherInfo));
    std::exit(1);
}

void LibraryNodeState()
{
    ULONG nodes[32];
    ULONG active = 0;
    // The answer must list exactly kMaxNodes nodes, which also has to fit the 32 entries above.
    Check(CMGetNodeList(&error, contextStorage, nodes, 32, &active, nullptr, 0) == 1 && active == kMaxNodes,
          "CMGetNodeList");
}
void RawNodeState() { raw->Exchange(raw->nodeState, CMMSG_SIZE(sizeof(NODESTATE)), "raw node state"); }

void LibraryNodeNames()
{
    char name[CM_NODENAME_SIZE];
    ULONG size = 0;
    Check(CMGetNodeName(&error, contextStorage, 1, name, sizeof(name), &size, nullptr, 0) == 1,
          "CMGetNodeName");
}
void RawNodeNames() { raw->Exchange(raw->nodeNames, CMMSG_SIZE(sizeof(CMNODENAMES)), "raw node names"); }

void SetUp()
{
    responder = StartResponder();
    // Counted after the responder has started, so whatever its start leaves open is part of the
    // baseline. Each later count follows one step, and the difference between neighbours is that
    // step's cost in descriptors.
    descriptors.beforeContext = OpenDescriptors();
    Check(CMInitContext(&error, contextStorage, nullptr, nullptr, nullptr, 0) == 1, "CMInitContext");
    descriptors.withContext = OpenDescriptors();
    Check(JoinPrimary(kGroup, membershipStorage, &sharedMember), "CMGroupJoin");
    descriptors.withOneMembership = OpenDescriptors();
    CMMEMBERNUM second = 0;
    Check(JoinPrimary(kGroup, secondMembershipStorage, &second), "CMGroupJoin");
    descriptors.withTwoMemberships = OpenDescriptors();
    // Leaves again once counted, so the cases meet kGroup with the first membership alone.
    Check(CMGroupExit(&error, secondMembershipStorage, nullptr, 0) == 1, "CMGroupExit");
    // Built last: its constructor copies sharedMember into requests, and its own descriptors stay
    // out of the counts above.
    raw = new Raw;
}

void TearDown()
{
    // The raw connection and the context both go while the responder is still running; it is
    // stopped last.
    delete raw;
    raw = nullptr;
    CMDeleteContext(&error, contextStorage, nullptr, 0);
    StopResponder(responder);
}

const std::vector<Case> &Cases()
{
    // A step lists its timed call first, then before and after, which is not the order they run
    // in: {LibraryExit, LibraryJoin, nullptr} joins untimed, then times the exit.
    static const std::vector<Case> cases = {
        {"Identification", {LibraryIdentification}, {RawIdentification}},
        {"NodeInformation", {LibraryNodeInfo}, {RawNodeInfo}},
        {"NodeNames", {LibraryNodeNames}, {RawNodeNames}},
        {"NodeState", {LibraryNodeState}, {RawNodeState}},
        {"GroupInformation", {LibraryGroupInfo}, {RawGroupInfo}},
        {"JoinFirstEvent", {LibraryJoin, nullptr, LibraryExit}, {RawJoin, nullptr, PrepareThenRawExit}},
        {"JoinNewPipe", {LibraryJoin, nullptr, LibraryExitAndRemovePipe}, {RawJoin, nullptr, RawExitAndRemovePipe}},
        {"Exit", {LibraryExit, LibraryJoin, nullptr}, {RawExit, RawJoinThenPrepareExit, nullptr}},
        {"GroupStatus", {LibraryStatus}, {RawStatus}},
        {"MemberPrivateData", {LibraryPrivateInfo}, {RawPrivateInfo}},
        {"MemberPublicData", {LibraryPublicInfo}, {RawPublicInfo}},
    };
    return cases;
}

// Filled in by SetUp; all zero before it.
const DescriptorCounts &Descriptors() { return descriptors; }
CMCONTEXT SharedContext() { return contextStorage; }
CMPHANDLE SharedMembership() { return membershipStorage; }

StepCost TimeStep(const Step &step)
{
    if (step.before != nullptr)
        step.before();
    // The counter is read outside the two clock readings, so reading it adds nothing to the time.
    // It belongs to the calling thread: blocks taken by other threads during the step are not
    // counted.
    uint64_t start = ThreadAllocations();
    auto begin = std::chrono::steady_clock::now();
    step.timed();
    auto end = std::chrono::steady_clock::now();
    // Worked out before the after step runs, so that step's allocations stay out: a counter going
    // from 120 to 123 gives 3, whatever the undo takes.
    StepCost cost = {std::chrono::duration<double>(end - begin).count(), ThreadAllocations() - start};
    if (step.after != nullptr)
        step.after();
    return cost;
}

} // namespace bench
