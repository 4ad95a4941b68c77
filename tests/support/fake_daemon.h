/*
 * The cluster-manager daemon as the tests see it: a background thread that
 * owns /tmp/.vantikcmsock inside the test process (every test runs with a
 * private /tmp), accepts any number of connections, frames each request by
 * its header `size`, records the bytes of every request, and answers.
 *
 * Each request is answered by the next scripted Action (Script), or, when no
 * action is queued for it, by a small cluster model that answers every
 * message type the way the daemon does. Scripting reads like the protocol:
 *
 *     daemon.Script(CMMSGTYPE_NODESTATE, Action::Default().InPieces({10}, 50ms));
 *     daemon.Script(CMMSGTYPE_GROUPJOIN, Action::Status(-10));
 *     daemon.Script(Action::Reply(MakeResponse(3, 0, payload)).WithTrailing(extra));
 *     daemon.Script(Action::Default().ClosingAfter(10));   // 10 bytes, then close
 *     daemon.Script(Action::Close());                       // close instead of answering
 *
 * A primary member's join makes the model open the event pipe named in the
 * request for writing; WriteEvent, WriteRaw and CloseEventPipe act on it. By
 * default a RECONFIG event valid at once is written right after a join's
 * answer has gone out (SetFirstEvent).
 *
 * Every public member function is thread-safe. Every wait is bounded. The
 * destructor (or Stop) ends the thread, closes every descriptor it holds
 * (connections, listener, event pipes) and unlinks the socket; a client
 * blocked in a read then sees the connection close.
 *
 * Death tests: construct the daemon after the death statement's child has
 * been forked (or inside it), never share one between the two processes.
 */
#ifndef CMTEST_FAKE_DAEMON_H
#define CMTEST_FAKE_DAEMON_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmproto.h"
#include "messages.h"

namespace cmtest {

using cmwire::Bytes;
using cmwire::BytesOf;
using cmwire::ReadRecord;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

inline constexpr const char *kDaemonSocketPath = cmproto::kSocketPath;

/* A value written at offset, in the machine's byte order as on the wire; nothing past the end. */
inline void Put16(Bytes &bytes, size_t offset, uint16_t value)
{
    if (bytes.size() >= offset + 2)
        std::memcpy(bytes.data() + offset, &value, 2);
}
inline void Put32(Bytes &bytes, size_t offset, uint32_t value)
{
    if (bytes.size() >= offset + 4)
        std::memcpy(bytes.data() + offset, &value, 4);
}

/* `size` bytes of a pattern that no two seeds (or steps) share at the same offset. */
Bytes Pattern(size_t size, uint8_t seed, uint8_t step);

/* A request's header as this process and thread must send it, followed by zeros up to `size`. */
inline Bytes RequestHeader(size_t size, uint16_t type, uint16_t seqNo, int32_t status = 0)
{
    return cmwire::Message(type, size, cmwire::ThisThread(seqNo), status);
}

inline CMMSG ReadHeader(const Bytes &message) { return cmwire::HeaderOf(message); }

/* The payload record of a message: the bytes from offset 20 on. */
template <class Record>
Record ReadPayload(const Bytes &message)
{
    return cmwire::PayloadOf<Record>(message);
}

/* A message as the daemon sends it (cmwire::Response): header, payload, 3 spare zero bytes. */
inline Bytes MakeResponse(USHORT type, LONG status, const Bytes &payload = {})
{
    return cmwire::Response(type, status, payload);
}

/* A group map with the given members' bits set (member m: bit m%8 of byte m/8). */
inline CMGROUPMAP MakeGroupMap(const std::vector<ULONG> &members) { return cmwire::MapOf(members); }

/* One request as it arrived. */
struct Request {
    size_t connection = 0; /* index of the connection, in order of accept, from 0 */
    Bytes bytes;           /* exactly the bytes received: `size` of them */
    Clock::time_point arrived;

    CMMSG Header() const { return ReadHeader(bytes); }
    USHORT Type() const { return Header().type; }
    template <class Record>
    Record Payload() const { return ReadPayload<Record>(bytes); }
    /* length bytes at offset within the payload (0 = byte 20 of the message), cut to what arrived. */
    Bytes PayloadBytes(size_t offset, size_t length) const;
};

/* A join request (type 6) taken apart; a struct, so that it may share its name with a function. */
struct JoinRequest : cmwire::JoinParts {};
inline JoinRequest ParseJoin(const Bytes &message) { return {cmwire::ParseJoin(message)}; }

/* The group name of a record field: up to its terminator or all 128 bytes. */
inline std::string GroupNameOf(const UCHAR (&field)[CM_GROUPNAME_SIZE]) { return cmwire::NameOf(field); }

/*
 * What the daemon does with one request. Build with a factory and refine
 * with the With.../In.../...ing modifiers; they combine freely.
 */
struct Action {
    std::optional<Bytes> reply;         /* the whole answer; unset: the model's answer */
    std::optional<LONG> status;         /* written into the answer's header `status` */
    std::optional<USHORT> declaredSize; /* written into the answer's header `size` */
    Bytes trailing;                     /* sent right behind the answer, in the same write */
    milliseconds delay{0};              /* before the first byte (after release, when held) */
    std::vector<size_t> pieces;         /* sizes of the first writes; the rest goes in one */
    milliseconds pieceDelay{0};         /* between two pieces */
    std::optional<size_t> closeAfter;   /* close the connection after this many bytes */
    bool hold = false;                  /* send nothing until ReleaseHeld() or Stop() */

    /* The model's answer, unchanged. */
    static Action Default() { return {}; }
    /* These bytes instead of the model's answer; the model does not see the request. */
    static Action Reply(Bytes bytes);
    /* The model's answer with this `status`. A negative status makes the model
     * answer without acting: a refused join opens no pipe, a refused exit
     * leaves the member, and so on. */
    static Action Status(LONG status);
    /* Close the connection instead of answering. */
    static Action Close();
    /* Never answer: hold until ReleaseHeld() (then answer) or Stop() (then close).
     * The client blocks in its read meanwhile: call it from a helper thread. */
    static Action Hold();

    Action &WithStatus(LONG value);
    Action &WithDeclaredSize(USHORT size);
    Action &WithTrailing(Bytes bytes);
    Action &After(milliseconds wait);
    /* e.g. InPieces({10}, 50ms): 10 bytes, 50 ms later the rest. Without a
     * pause between them, pieces may reach the client in one read. */
    Action &InPieces(std::vector<size_t> sizes, milliseconds between);
    Action &ClosingAfter(size_t bytes);
    Action &Held();
};

/* A group event for a member's pipe. */
struct Event {
    ULONG event = CMGROUPEVENT_RECONFIG;
    std::optional<CMGROUPMAP> memberMap;   /* unset: the group's map when written */
    std::optional<CMVALIDTIME> validAt;    /* absolute wall-clock time */
    std::optional<milliseconds> validIn;   /* relative to the moment of writing */

    /* ValidTime.tv_usec -1 (tv_sec 0): deliverable at once. */
    static Event AtOnce(ULONG code);
    static Event ValidAt(ULONG code, LONG tvSec, LONG tvUsec);
    static Event ValidIn(ULONG code, milliseconds fromWriting);
    Event &WithMap(CMGROUPMAP map);
};

/* A membership the model holds. */
struct Member {
    std::string group;
    ULONG memberNo = 0;  /* as granted */
    ULONG memberCtx = 0; /* the token handed out, never 0 */
    bool primary = false;
    std::string eventPipe; /* primary members: the path from the join */
    bool pipeOpen = false; /* the daemon still holds the pipe's write end */
    Bytes privateData;
    Bytes publicData;
    size_t connection = 0;
};

class FakeDaemon {
public:
    /* Binds the socket and starts answering; throws std::runtime_error when it cannot. */
    FakeDaemon();
    ~FakeDaemon();
    FakeDaemon(const FakeDaemon &) = delete;
    FakeDaemon &operator=(const FakeDaemon &) = delete;

    /* Stops the thread, closes every descriptor, unlinks the socket. Idempotent. */
    void Stop();

    /* --- the cluster model; settings apply to the requests that follow --- */
    void SetVersion(ULONG major, ULONG minor);                      /* type 0; default 2.0 */
    void SetNodeInfo(ULONG myNodeNum, ULONG maxNodes, ULONG maxMembers); /* default 0, 4, 64 */
    /* Up to 128 bytes are sent; a name of 128 or more fills the field unterminated. */
    void SetClusterName(const std::string &name); /* default "testcluster" */
    /* Slot n holds names[n], at most 128 bytes; default node0..node3. */
    void SetNodeNames(const std::vector<std::string> &names);
    void SetUpNodes(const std::vector<ULONG> &nodes); /* type 3 map; default 0..3 */
    /* Type 5 answers and event maps for this group; otherwise the map is
     * derived from the group's primary members. */
    void SetGroupMap(const std::string &group, CMGROUPMAP map);
    /* Member number granted to joins and registrations; unset: the one asked for. */
    void SetGrantedMember(std::optional<ULONG> memberNo);
    /* Written into a primary member's pipe right after its join's answer has
     * gone out whole; unset: none. Default Event::AtOnce(RECONFIG). */
    void SetFirstEvent(std::optional<Event> event);
    /* While false, requests wait unread in the socket (the client's writes
     * block once its send buffer is full). Default true. */
    void SetReading(bool reading);

    /* --- the script --- */
    /* Queues an action for the next request of any type that has no action
     * of its own queued. Type 13 (the goodbye) never consumes an action. */
    void Script(Action action);
    /* Queues an action for the next request of this type; such actions go first. */
    void Script(USHORT type, Action action);
    /* Lets every held answer go. */
    void ReleaseHeld();
    /* Closes a connection from the daemon's side; returns once it is closed. */
    void CloseConnection(size_t connection);

    /* --- what the daemon saw --- */
    std::vector<Request> Requests() const;
    std::vector<Request> RequestsOfType(USHORT type) const;
    size_t RequestCount() const;
    bool WaitForRequests(size_t count, milliseconds timeout) const;
    size_t ConnectionCount() const; /* accepted so far */
    bool WaitForConnections(size_t count, milliseconds timeout) const;
    /* True once the connection has ended, by either side. */
    bool ConnectionEnded(size_t connection) const;
    bool WaitForDisconnect(size_t connection, milliseconds timeout) const;
    /* Memberships the model holds now (an exit or the member's connection
     * ending drops one). */
    std::vector<Member> Members() const;
    /* The event pipe paths of every join request seen, in order. */
    std::vector<std::string> EventPipePaths() const;

    /* --- event pipes, found by member number (and group when not empty) --- */
    bool WriteEvent(ULONG memberNo, const Event &event, const std::string &group = {});
    bool WriteEventRecord(ULONG memberNo, const GROUPEVENT &record, const std::string &group = {});
    /* Any bytes, e.g. a short record. */
    bool WriteRaw(ULONG memberNo, const Bytes &bytes, const std::string &group = {});
    /* Closes the daemon's write end: the member then sees POLLHUP. */
    bool CloseEventPipe(ULONG memberNo, const std::string &group = {});

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace cmtest

#endif /* CMTEST_FAKE_DAEMON_H */
