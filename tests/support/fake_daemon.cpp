/*
 * Serves the daemon's socket from a single thread inside the test process and answers from a small
 * model of nodes, groups and members. Run polls the sockets, Receive cuts the input into requests,
 * Handle picks a scripted action or the model's answer, and Queue turns it into timed segments
 * that Flush writes out. One mutex guards the shared state: the loop gives it up only while it
 * polls, and the test's calls take it to change the model, write events or wait. Changes the loop
 * must notice at once are followed by Wake, and the waiting calls sleep on a condition variable
 * that the loop notifies.
 */
#include "fake_daemon.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "socket.h"

namespace cmtest {

namespace {

// The smallest size a request may declare; Receive drops a connection that declares less.
constexpr size_t kHeaderSize = CMMSG_HDR_SIZE;
using cmwire::kPayloadOffset;
/* The longest pause of the loop: a safety net only, every change wakes it. */
constexpr milliseconds kLoopTick{200};
/* How long a join's pipe may take to accept a writer. */
constexpr milliseconds kPipeOpenPatience{200};
/* How long CloseConnection waits for the loop. */
constexpr milliseconds kCommandPatience{2000};

// Reads errno when called, so build the error before any clean-up that could overwrite it.
std::runtime_error SystemError(const std::string &what)
{
    return std::runtime_error("fake daemon: " + what + ": " + std::strerror(errno));
}

// The caller makes sure that n is no more than bytes.size(); nothing is clamped here.
Bytes FirstBytes(const Bytes &bytes, size_t n) { return Bytes(bytes.begin(), bytes.begin() + n); }

void Append(Bytes &to, const Bytes &from) { to.insert(to.end(), from.begin(), from.end()); }

/*
 * Writes into a pipe whose reader may be gone without letting SIGPIPE reach
 * the process: the test may be checking that the library never raises it.
 */
bool WriteWithoutSigpipe(int fd, const Bytes &bytes)
{
    // SIGPIPE from a write goes to the writing thread, so blocking it in this thread is enough to
    // keep it pending instead of delivered.
    sigset_t pipeOnly, saved;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &saved);
    // Remember whether a SIGPIPE was already waiting. That one is not ours and must still be
    // pending when the old mask returns.
    sigset_t pendingBefore;
    sigpending(&pendingBefore);
    ssize_t n;
    do {
        n = write(fd, bytes.data(), bytes.size());
    } while (n < 0 && errno == EINTR);
    // The failed write left a SIGPIPE pending. Take it off with a zero timeout before the mask is
    // restored, or it would be delivered at that very moment.
    if (n < 0 && errno == EPIPE && !sigismember(&pendingBefore, SIGPIPE)) {
        struct timespec none = {0, 0};
        sigtimedwait(&pipeOnly, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    // A partial write counts as failure, and so does a full pipe, because the descriptor is
    // non-blocking and write then returns -1.
    return n == static_cast<ssize_t>(bytes.size());
}

/* The join's pipe: the library opened its read end before sending the path. */
int OpenEventPipe(const std::string &path)
{
    auto giveUp = Clock::now() + kPipeOpenPatience;
    while (true) {
        // Without O_NONBLOCK the open would block until a reader appears. With it, a pipe that has
        // no reader fails with ENXIO. O_NOFOLLOW refuses a symbolic link as the last part of the
        // path.
        int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
        if (fd >= 0) {
            struct stat st = {};
            // The path comes from the request, so check that it names a pipe before events are
            // written to it; anything else is closed again and reported as -1.
            if (fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode))
                return fd;
            close(fd);
            return -1;
        }
        // Only a missing reader is worth another try, every 5 ms until the patience runs out.
        // Other errors, such as a path that does not exist, fail at once.
        if (errno != ENXIO || Clock::now() >= giveUp)
            return -1;
        std::this_thread::sleep_for(milliseconds(5));
    }
}

} // namespace

/* ---------------------------------------------------------------- records */

Bytes Pattern(size_t size, uint8_t seed, uint8_t step)
{
    // Arithmetic wraps at 256, so seed 250 with step 3 gives 250, 253, 0, 3. A step of 0 repeats
    // the seed.
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(seed + step * i);
    return bytes;
}

// Both ends are clamped to the message, so an offset past its end gives an empty result and a
// length that is too long gives what is there.
Bytes Request::PayloadBytes(size_t offset, size_t length) const
{
    size_t begin = std::min(bytes.size(), kPayloadOffset + offset);
    size_t end = std::min(bytes.size(), begin + length);
    return Bytes(bytes.begin() + begin, bytes.begin() + end);
}

/* ---------------------------------------------------------------- actions */

Action Action::Reply(Bytes bytes)
{
    // Handle takes these bytes in place of the model's answer, so the model does not act on the
    // request: a join answered this way adds no member.
    Action a;
    a.reply = std::move(bytes);
    return a;
}

// The With functions return a reference to the temporary; returning by value copies the action out
// before the temporary dies.
Action Action::Status(LONG status) { return Action().WithStatus(status); }

// Closing after zero bytes means that no part of the answer is sent.
Action Action::Close() { return Action().ClosingAfter(0); }

Action Action::Hold() { return Action().Held(); }

// The value is written over the status of whatever answer goes out, a scripted reply included. A
// negative one also keeps the model from acting on the request.
Action &Action::WithStatus(LONG value)
{
    status = value;
    return *this;
}

// Changes only the size field in the header. The number of bytes sent stays the same, so the two
// can disagree on purpose.
Action &Action::WithDeclaredSize(USHORT size)
{
    declaredSize = size;
    return *this;
}

// These bytes follow the answer in the same stream. They count towards the pieces and the closing
// limit, but not towards the size in the header.
Action &Action::WithTrailing(Bytes bytes)
{
    trailing = std::move(bytes);
    return *this;
}

Action &Action::After(milliseconds wait)
{
    delay = wait;
    return *this;
}

// Sizes are used in order and the rest of the stream goes out as one last piece: 100 bytes with
// sizes 10 and 20 leave as 10, 20 and 70.
Action &Action::InPieces(std::vector<size_t> sizes, milliseconds between)
{
    pieces = std::move(sizes);
    pieceDelay = between;
    return *this;
}

// Counts bytes of the answer and its trailing bytes together. A count beyond the end sends
// everything and then closes.
Action &Action::ClosingAfter(size_t bytes)
{
    closeAfter = bytes;
    return *this;
}

Action &Action::Held()
{
    hold = true;
    return *this;
}

Event Event::AtOnce(ULONG code)
{
    Event e;
    e.event = code;
    return e;
}

// The time is absolute and goes into the record unchanged.
Event Event::ValidAt(ULONG code, LONG tvSec, LONG tvUsec)
{
    Event e = AtOnce(code);
    e.validAt = CMVALIDTIME{tvSec, tvUsec};
    return e;
}

// The offset is added to the clock when the record is built, not when this event is made, so one
// event can be written several times and stay relative.
Event Event::ValidIn(ULONG code, milliseconds fromWriting)
{
    Event e = AtOnce(code);
    e.validIn = fromWriting;
    return e;
}

// Replaces the map the model would work out from its members, for this event only.
Event &Event::WithMap(CMGROUPMAP map)
{
    memberMap = map;
    return *this;
}

/* ---------------------------------------------------------------- state */

namespace {

/* One step of a connection's output, taken in order. */
struct Segment {
    // Send writes bytes, Close ends the connection, Gate blocks all that follows until it is
    // released, and Call runs a function once everything before it is written.
    enum Kind { Send, Close, Gate, Call } kind = Send;
    Bytes bytes;            /* Send: what is still to be written */
    milliseconds delay{0};  /* counted from the moment the segment reaches the head */
    bool open = false;      /* Gate: released */
    std::function<void()> call;
};

// Owned by the loop thread: it alone closes the socket while it runs. Other threads may set
// closeRequested and open gates, both under the mutex.
struct Connection {
    int fd = -1;
    Bytes in;
    std::deque<Segment> out;
    // When the present head of out got there; its delay counts from here.
    Clock::time_point headSince;
    // The socket took no more data. Flush leaves the connection alone until poll reports it
    // writable or broken.
    bool wantWrite = false;
    bool closeRequested = false;
    // The entry stays after the socket is closed, so that the numbers of later connections do not
    // shift.
    bool ended = false;
};

struct MemberRecord {
    Member info;
    // The write end of the member's pipe, or -1 for a member that registered without one or whose
    // pipe was closed.
    int pipeFd = -1;
};

} // namespace

// The methods here expect the mutex to be held by the caller, except Wake, which touches only the
// pipe, and Run, which takes it itself.
struct FakeDaemon::State {
    mutable std::mutex mutex;
    // Notified when a connection arrives or ends, when a request is recorded and when the daemon
    // has stopped.
    mutable std::condition_variable changed;
    int listenFd = -1;
    int wakeRead = -1;
    int wakeWrite = -1;
    // Set once this daemon listens at the socket path; only then does Stop remove the file.
    bool bound = false;
    bool stopping = false;
    bool stopped = false;
    bool reading = true;
    std::thread loop;

    std::deque<Connection> connections; /* index = connection number; references stay valid */
    std::vector<Request> requests;
    std::deque<Action> script;
    // Actions for one request type. NextAction looks here before it turns to the general script.
    std::map<USHORT, std::deque<Action>> scriptByType;

    ULONG major = CM_PROTOCOL_MAJOR;
    ULONG minor = CM_PROTOCOL_MINOR;
    ULONG myNodeNum = 0;
    ULONG maxNodes = 4;
    ULONG maxMembers = 64;
    std::array<UCHAR, CM_CLUSTERNAME_SIZE> clusterName = {};
    std::vector<std::string> nodeNames = {"node0", "node1", "node2", "node3"};
    // One bit per node, lowest first: 0x0f means that nodes 0 to 3 are up.
    NMNODEMAP nodeMap = {{0x0f, 0, 0, 0}};
    std::map<std::string, CMGROUPMAP> groupMaps;
    std::map<std::string, ULONG> groupIds;
    // Empty grants the member number that the join asked for.
    std::optional<ULONG> grantedMember;
    std::optional<Event> firstEvent = Event::AtOnce(CMGROUPEVENT_RECONFIG);
    // Goes up by one for each well-formed join or registration, even a refused one, so within a
    // run a member number with its token names one membership.
    ULONG nextToken = 0x7e570001;
    std::vector<MemberRecord> members;

    void Wake() const
    {
        // The pipe does not block. If it is full the write fails, which does no harm: the bytes
        // already in it will wake the loop.
        char byte = 1;
        ssize_t ignored = write(wakeWrite, &byte, 1);
        (void)ignored;
    }

    void Run();
    void Flush(size_t index, Clock::time_point now);
    void Receive(size_t index);
    void Handle(size_t index, Request request);
    Action NextAction(USHORT type);
    void Queue(size_t index, const Action &action, Bytes answer, std::function<void()> after);
    void End(Connection &c, size_t index);

    Bytes Answer(const Request &r, bool commit, std::function<void()> &after);
    Bytes Respond(const Request &r, LONG status, const Bytes &payload) const;
    ULONG GroupId(const std::string &group);
    CMGROUPMAP GroupMap(const std::string &group) const;
    MemberRecord *FindMember(ULONG memberNo, const std::string &group, bool primaryOnly);
    MemberRecord *FindByToken(ULONG memberNo, ULONG memberCtx);
    void DropMember(std::vector<MemberRecord>::iterator it);
    GROUPEVENT EventRecord(const Event &event, const MemberRecord &member) const;
};

/* ---------------------------------------------------------------- loop */

void FakeDaemon::State::Run()
{
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping) {
        auto now = Clock::now();
        // Everything due is written before the poll set is built, so that wantWrite and the head
        // delays used below are up to date.
        for (size_t i = 0; i < connections.size(); ++i) {
            Connection &c = connections[i];
            if (c.ended)
                continue;
            if (c.closeRequested) {
                End(c, i);
                continue;
            }
            Flush(i, now);
        }

        // Slots 0 and 1 are the wake pipe and the listening socket; connections start at slot 2,
        // hence the k - 2 when owners is read.
        std::vector<pollfd> fds;
        std::vector<size_t> owners; /* connection of fds[k], for k >= 2 */
        fds.push_back({wakeRead, POLLIN, 0});
        fds.push_back({listenFd, POLLIN, 0});
        auto wakeAt = now + kLoopTick;
        for (size_t i = 0; i < connections.size(); ++i) {
            Connection &c = connections[i];
            if (c.ended)
                continue;
            // A gate has no time at which it opens, and a blocked write is woken by POLLOUT.
            // Counting either would give a wake time in the past and make the loop spin.
            if (!c.out.empty() && c.out.front().kind != Segment::Gate && !c.wantWrite)
                wakeAt = std::min(wakeAt, c.headSince + c.out.front().delay);
            /* Paused reading leaves the socket out of the set: a hang-up
             * would otherwise wake the loop over and over. */
            if (!reading && !c.wantWrite)
                continue;
            short events = reading ? POLLIN : 0;
            if (c.wantWrite)
                events |= POLLOUT;
            fds.push_back({c.fd, events, 0});
            owners.push_back(i);
        }
        // Rounded up: with 1.2 ms left, a wait of 1 ms would return too early and poll again,
        // while 2 ms finds the segment due.
        auto wait = std::chrono::ceil<milliseconds>(wakeAt - now).count();

        // The test's calls get their turn here. The sockets in fds stay open meanwhile, because
        // connections are closed only by this thread or after it was joined.
        lock.unlock();
        int ready = poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(wait, 0)));
        lock.lock();
        // After a failed poll, by a signal for example, revents means nothing, so start over.
        if (ready < 0)
            continue;

        if (fds[0].revents & POLLIN) {
            char drain[64];
            // Empty the pipe completely; a byte left behind would make the next poll return at
            // once. The read ends because the pipe does not block.
            while (read(wakeRead, drain, sizeof(drain)) > 0) {
            }
        }
        if (fds[1].revents & POLLIN) {
            // Take all waiting clients in one go, until the non-blocking accept4 finds none. The
            // order of acceptance gives the connection numbers.
            while (true) {
                int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0)
                    break;
                Connection c;
                c.fd = fd;
                c.headSince = Clock::now();
                connections.push_back(std::move(c));
                changed.notify_all();
            }
        }
        for (size_t k = 2; k < fds.size(); ++k) {
            Connection &c = connections[owners[k - 2]];
            if (c.ended)
                continue;
            /* Let the next flush try again: a dead peer then fails the send. */
            if (fds[k].revents & (POLLOUT | POLLHUP | POLLERR))
                c.wantWrite = false;
            // A hang-up is read as well: recv then returns the last data and the end of the
            // stream, which is how Receive learns of it.
            if (reading && (fds[k].revents & (POLLIN | POLLHUP | POLLERR)))
                Receive(owners[k - 2]);
        }
    }
}

/* Writes whatever is due on the connection, in order. */
void FakeDaemon::State::Flush(size_t index, Clock::time_point now)
{
    Connection &c = connections[index];
    while (!c.ended && !c.out.empty() && !c.wantWrite) {
        Segment &s = c.out.front();
        if (s.kind == Segment::Gate) {
            if (!s.open)
                return;
            c.out.pop_front();
            // Time spent behind the gate does not count: the next segment's delay starts when the
            // gate opens.
            c.headSince = now;
            continue;
        }
        if (c.headSince + s.delay > now)
            return;
        switch (s.kind) {
        case Segment::Send: {
            // MSG_NOSIGNAL turns a vanished client into an EPIPE error, which ends the connection
            // below, instead of a SIGPIPE for the whole test.
            ssize_t n = send(c.fd, s.bytes.data(), s.bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                    c.wantWrite = true;
                else
                    End(c, index);
                return;
            }
            // If 60 of 100 bytes were taken, the other 40 stay at the head. Their delay has
            // already been served, so it is cleared and they go out as soon as the socket is
            // writable.
            s.bytes.erase(s.bytes.begin(), s.bytes.begin() + n);
            s.delay = milliseconds(0);
            if (!s.bytes.empty()) {
                c.wantWrite = true;
                return;
            }
            break;
        }
        case Segment::Close:
            // End empties the queue, so the segment s is gone after this and the function must
            // return without touching it.
            End(c, index);
            return;
        case Segment::Call:
            // Runs with the mutex held, so the function must not call the public methods, which
            // lock it again.
            s.call();
            break;
        case Segment::Gate:
            break;
        }
        c.out.pop_front();
        c.headSince = now;
    }
}

// Reads until the socket is empty, then handles every complete request. What is left of an
// incomplete one stays in c.in for the next call.
void FakeDaemon::State::Receive(size_t index)
{
    Connection &c = connections[index];
    bool eof = false;
    uint8_t buffer[4096];
    while (true) {
        ssize_t n = recv(c.fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n > 0) {
            c.in.insert(c.in.end(), buffer, buffer + n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // Only remembered here, so that requests which arrived before the end of the stream are
        // still recorded and handled.
        eof = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        break;
    }
    // Enough bytes for the size field must be in before it can be read. A request handled in this
    // loop may also end the connection, hence the check of ended on every turn.
    while (!c.ended && c.in.size() >= offsetof(CMMSG, seqNo)) {
        USHORT size;
        std::memcpy(&size, c.in.data() + offsetof(CMMSG, size), sizeof(size));
        if (size < kHeaderSize) {
            /* No client sends this: the stream is out of step, drop the client. */
            End(c, index);
            return;
        }
        // The size covers the whole message, header included. With 500 declared and 300 bytes in,
        // wait for more; with 700 in, take 500 and look at the other 200 next.
        if (c.in.size() < size)
            break;
        Request r;
        r.connection = index;
        r.bytes = FirstBytes(c.in, size);
        r.arrived = Clock::now();
        // Must come before Handle: that can end the connection and clear c.in, and erasing
        // afterwards would reach past its end.
        c.in.erase(c.in.begin(), c.in.begin() + size);
        Handle(index, std::move(r));
    }
    if (eof && !c.ended)
        End(c, index);
}

// Each action serves one request and is then gone. With both queues empty the default action lets
// the model answer.
Action FakeDaemon::State::NextAction(USHORT type)
{
    auto byType = scriptByType.find(type);
    std::deque<Action> *queue = nullptr;
    if (byType != scriptByType.end() && !byType->second.empty())
        queue = &byType->second;
    else if (!script.empty())
        queue = &script;
    Action next = Action::Default();
    if (queue != nullptr) {
        next = queue->front();
        queue->pop_front();
    }
    return next;
}

void FakeDaemon::State::Handle(size_t index, Request request)
{
    requests.push_back(request);
    // A waiter needs the mutex to go on, which the loop keeps until its next poll. By then the
    // answer is queued and its first write has been tried.
    changed.notify_all();
    const Request &r = request;
    if (r.Type() == CMMSGTYPE_CLIENTEXIT)
        return; /* the goodbye has no answer; the client closes after it */

    Action action = NextAction(r.Type());
    // Only a negative scripted status counts as a refusal; zero or a positive one lets the model
    // take the member in or let it go.
    bool commit = !(action.status && *action.status < 0);
    std::function<void()> after;
    Bytes answer = action.reply ? *action.reply : Answer(r, commit, after);
    // Patched in last, so that the script wins over the model and over a scripted reply.
    if (action.status)
        Put32(answer, offsetof(CMMSG, status), static_cast<uint32_t>(*action.status));
    if (action.declaredSize)
        Put16(answer, offsetof(CMMSG, size), *action.declaredSize);
    Queue(index, action, std::move(answer), std::move(after));
}

/* Turns an action into the connection's output steps. */
void FakeDaemon::State::Queue(size_t index, const Action &action, Bytes answer,
                              std::function<void()> after)
{
    Connection &c = connections[index];
    Bytes stream = std::move(answer);
    Append(stream, action.trailing);
    // With a closing limit of 30 on a stream of 100 bytes, 30 are sent; a limit of 500 is cut to
    // 100.
    size_t limit = action.closeAfter ? std::min(*action.closeAfter, stream.size()) : stream.size();

    std::vector<Segment> steps;
    // The gate comes first, so the action's own delay starts only after the release.
    if (action.hold)
        steps.push_back({Segment::Gate, {}, milliseconds(0), false, {}});
    /* The action's delay comes before the first byte, its piece delay between pieces. */
    bool first = true;
    auto nextDelay = [&] {
        milliseconds d = first ? action.delay : action.pieceDelay;
        first = false;
        return d;
    };
    size_t sent = 0;
    auto sendUpTo = [&](size_t end) {
        steps.push_back({Segment::Send, Bytes(stream.begin() + sent, stream.begin() + end),
                         nextDelay(), false, {}});
        sent = end;
    };
    for (size_t piece : action.pieces) {
        // Sizes of zero are skipped and a piece that would pass the limit is shortened to it.
        // Sizes left over once the limit is reached have no effect.
        if (piece > 0 && sent < limit)
            sendUpTo(sent + std::min(piece, limit - sent));
    }
    if (sent < limit)
        sendUpTo(limit);
    // If nothing was sent, as with a limit of 0, the close itself takes the action's delay. A
    // connection that closes here never runs the after step, so a join cut short gets no first
    // event.
    if (action.closeAfter)
        steps.push_back({Segment::Close, {}, first ? action.delay : milliseconds(0), false, {}});
    else if (after)
        steps.push_back({Segment::Call, {}, milliseconds(0), false, std::move(after)});

    // With output still queued, the clock belongs to the segment now at the head and must not be
    // restarted.
    if (c.out.empty())
        c.headSince = Clock::now();
    for (Segment &s : steps)
        c.out.push_back(std::move(s));
    // Try at once, so that an answer without delay does not wait for the next turn of the loop.
    Flush(index, Clock::now());
}

// Does nothing the second time. Queued output is thrown away, gates and pending first events
// included, and the event pipes of the client's members are closed with it.
void FakeDaemon::State::End(Connection &c, size_t index)
{
    if (c.ended)
        return;
    close(c.fd);
    c.fd = -1;
    c.ended = true;
    c.out.clear();
    c.in.clear();
    c.wantWrite = false;
    /* A client that is gone is no member of anything. */
    for (auto it = members.begin(); it != members.end();) {
        if (it->info.connection == index) {
            if (it->pipeFd >= 0)
                close(it->pipeFd);
            it = members.erase(it);
        } else {
            ++it;
        }
    }
    changed.notify_all();
}

/* ---------------------------------------------------------------- model */

Bytes FakeDaemon::State::Respond(const Request &r, LONG status, const Bytes &payload) const
{
    // The sender is taken from the request's own header.
    return cmwire::Response(r.Type(), status, payload, cmwire::SenderOf(r.Header()));
}

// Groups are numbered from 1 in the order they are first mentioned, and asking about a group is
// enough to give it a number.
ULONG FakeDaemon::State::GroupId(const std::string &group)
{
    auto it = groupIds.find(group);
    if (it != groupIds.end())
        return it->second;
    ULONG id = static_cast<ULONG>(groupIds.size() + 1);
    groupIds.emplace(group, id);
    return id;
}

CMGROUPMAP FakeDaemon::State::GroupMap(const std::string &group) const
{
    // A map set by the test wins over the members. Otherwise only primary members are counted, not
    // those that merely registered.
    auto set = groupMaps.find(group);
    if (set != groupMaps.end())
        return set->second;
    CMGROUPMAP map = {};
    for (const MemberRecord &m : members) {
        if (m.info.primary && m.info.group == group)
            cmproto::AddMember(map, m.info.memberNo);
    }
    return map;
}

MemberRecord *FakeDaemon::State::FindMember(ULONG memberNo, const std::string &group,
                                            bool primaryOnly)
{
    // Searches from the newest member back, so when the same number exists twice the later one is
    // found. An empty group name matches any group.
    for (auto it = members.rbegin(); it != members.rend(); ++it) {
        if (it->info.memberNo == memberNo && (group.empty() || it->info.group == group) &&
            (!primaryOnly || it->info.primary))
            return &*it;
    }
    return nullptr;
}

// The number alone may repeat across groups or be forced by the test; the token settles which
// membership is meant.
MemberRecord *FakeDaemon::State::FindByToken(ULONG memberNo, ULONG memberCtx)
{
    for (MemberRecord &m : members) {
        if (m.info.memberNo == memberNo && m.info.memberCtx == memberCtx)
            return &m;
    }
    return nullptr;
}

void FakeDaemon::State::DropMember(std::vector<MemberRecord>::iterator it)
{
    if (it->pipeFd >= 0)
        close(it->pipeFd);
    members.erase(it);
}

GROUPEVENT FakeDaemon::State::EventRecord(const Event &event, const MemberRecord &member) const
{
    GROUPEVENT record = {};
    record.event = event.event;
    record.memberNo = member.info.memberNo;
    record.memberCtx = member.info.memberCtx;
    record.nodeNum = myNodeNum;
    auto id = groupIds.find(member.info.group);
    // Looked up without creating an entry, since this method is const; a group that has no number
    // yet gives 0.
    record.groupId = id != groupIds.end() ? id->second : 0;
    record.memberMap = event.memberMap ? *event.memberMap : GroupMap(member.info.group);
    if (event.validAt) {
        record.ValidTime = *event.validAt;
    } else if (event.validIn) {
        struct timeval now = {};
        gettimeofday(&now, nullptr);
        // Summed in microseconds so that the carry comes out right: 100 s and 900000 us plus 250
        // ms is 101150000, split into 101 s and 150000 us.
        long long usec = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_usec +
                         std::chrono::duration_cast<std::chrono::microseconds>(*event.validIn).count();
        record.ValidTime.tv_sec = static_cast<LONG>(usec / 1000000);
        record.ValidTime.tv_usec = static_cast<LONG>(usec % 1000000);
    } else {
        // An event without a time carries 0 seconds and -1 microseconds, a pair that no clock time
        // produces.
        record.ValidTime.tv_sec = 0;
        record.ValidTime.tv_usec = -1;
    }
    return record;
}

/*
 * The model's answer to a request. Only when commit is set does the model
 * act on it (take a member in, open its pipe, let one go).
 */
Bytes FakeDaemon::State::Answer(const Request &r, bool commit, std::function<void()> &after)
{
    switch (r.Type()) {
    case CMMSGTYPE_IDINFO: {
        CMIDINFO id = {};
        id.majorVersion = major;
        id.minorVersion = minor;
        std::snprintf(reinterpret_cast<char *>(id.idStr), sizeof(id.idStr), "cmtest fake daemon");
        return Respond(r, 0, BytesOf(id));
    }
    case CMMSGTYPE_NODEINFO: {
        NODEINFO info = {};
        info.myNodeNum = myNodeNum;
        info.maxNodes = maxNodes;
        info.maxMembers = maxMembers;
        std::memcpy(info.clusterName, clusterName.data(), sizeof(info.clusterName));
        return Respond(r, 0, BytesOf(info));
    }
    case CMMSGTYPE_NODENAMES: {
        CMNODENAMES names = {};
        // Names beyond CM_MAX_NODES are left out and long ones are cut to the field; entries
        // without a name stay zero.
        for (size_t n = 0; n < nodeNames.size() && n < CM_MAX_NODES; ++n)
            std::memcpy(names.nameList[n], nodeNames[n].data(),
                        std::min(nodeNames[n].size(), sizeof(names.nameList[n])));
        return Respond(r, 0, BytesOf(names));
    }
    case CMMSGTYPE_NODESTATE: {
        NODESTATE state = {};
        state.lastEvent = NMEVENT_RECONFIG;
        state.nodeMap = nodeMap;
        return Respond(r, 0, BytesOf(state));
    }
    case CMMSGTYPE_GROUPINFO: {
        GROUPINFO asked = r.Payload<GROUPINFO>();
        std::string group = GroupNameOf(asked.groupName);
        GROUPINFO info = {};
        std::memcpy(info.groupName, asked.groupName, sizeof(info.groupName));
        info.memberMap = GroupMap(group);
        // Counted from the map and not from the member list, so that the two agree even when the
        // test has set the map.
        info.memberCount = cmproto::MemberCount(info.memberMap);
        info.groupId = GroupId(group);
        return Respond(r, 0, BytesOf(info));
    }
    case CMMSGTYPE_GROUPJOIN:
    case CMMSGTYPE_GROUPREGISTER: {
        bool primary = r.Type() == CMMSGTYPE_GROUPJOIN;
        JoinRequest join = ParseJoin(r.bytes);
        if (!join.wellFormed)
            return Respond(r, -1, {});
        GROUPJOIN granted = join.fixed;
        // Applied to the answer and to the recorded member alike, so events and a later exit must
        // use the granted number, not the requested one.
        granted.memberNo = grantedMember.value_or(join.fixed.memberNo);
        granted.memberCtx = nextToken++;
        if (commit) {
            MemberRecord m;
            m.info.group = GroupNameOf(join.fixed.groupName);
            m.info.memberNo = granted.memberNo;
            m.info.memberCtx = granted.memberCtx;
            m.info.primary = primary;
            m.info.privateData = join.privateData;
            m.info.publicData = join.publicData;
            m.info.connection = r.connection;
            if (primary) {
                m.info.eventPipe = join.eventPipe;
                // Opened before the answer is built, because a failure has to become a refusal. No
                // member has been recorded at that point, so there is nothing to undo.
                m.pipeFd = OpenEventPipe(join.eventPipe);
                if (m.pipeFd < 0)
                    return Respond(r, -1, {}); /* a daemon cannot serve a member it cannot reach */
                m.info.pipeOpen = true;
            }
            GroupId(m.info.group);
            members.push_back(std::move(m));
            if (primary && firstEvent) {
                Event first = *firstEvent;
                ULONG memberNo = granted.memberNo;
                ULONG token = granted.memberCtx;
                // Runs only after the answer has been written. It keeps the number and token, not
                // a pointer: members may move in the vector or leave before then, and a missing
                // one is simply skipped.
                after = [this, first, memberNo, token] {
                    MemberRecord *m = FindByToken(memberNo, token);
                    if (m != nullptr && m->pipeFd >= 0)
                        WriteWithoutSigpipe(m->pipeFd, BytesOf(EventRecord(first, *m)));
                };
            }
        }
        // Only the fixed part goes back, without the private and public data of the request.
        return Respond(r, 0, FirstBytes(BytesOf(granted), GROUPJOIN_FIXED_SIZE));
    }
    case CMMSGTYPE_GROUPEXIT:
    case CMMSGTYPE_GROUPDEREGISTER: {
        GROUPEXIT leaving = r.Payload<GROUPEXIT>();
        if (commit) {
            MemberRecord *m = FindByToken(leaving.memberNo, leaving.memberCtx);
            // An exit that matches no member is still answered with success. DropMember needs an
            // iterator, so the pointer is turned back into its position.
            if (m != nullptr)
                DropMember(members.begin() + (m - members.data()));
        }
        return Respond(r, 0, {});
    }
    case CMMSGTYPE_PRIVATEINFO:
    case CMMSGTYPE_PUBLICINFO: {
        GROUPMEMBERINFO asked = r.Payload<GROUPMEMBERINFO>();
        bool privateQuery = r.Type() == CMMSGTYPE_PRIVATEINFO;
        std::string group;
        ULONG wanted = asked.memberNo;
        if (privateQuery) {
            /* The caller names itself; the member asked about travels in `status`. */
            MemberRecord *caller = FindByToken(asked.memberNo, asked.memberCtx);
            if (caller == nullptr)
                return Respond(r, -1, {});
            // For a private query the group is that of the caller's membership, so a member can
            // ask only about its own group.
            group = caller->info.group;
            wanted = static_cast<ULONG>(r.Header().status);
        } else {
            group = GroupNameOf(asked.groupName);
        }
        MemberRecord *m = FindMember(wanted, group, false);
        if (m == nullptr)
            return Respond(r, -1, {});
        const Bytes &data = privateQuery ? m->info.privateData : m->info.publicData;
        GROUPMEMBERINFO info = {};
        info.memberNo = wanted;
        std::memcpy(info.groupName, asked.groupName, sizeof(info.groupName));
        if (privateQuery)
            std::memcpy(info.groupName, group.data(), std::min(group.size(), sizeof(info.groupName)));
        // The size is stated in the fixed part and the data follows directly behind it, so the
        // length of the payload depends on the member.
        info.dataSize = static_cast<ULONG>(data.size());
        Bytes payload = FirstBytes(BytesOf(info), GROUPMEMBERINFO_FIXED_SIZE);
        Append(payload, data);
        return Respond(r, 0, payload);
    }
    default:
        return Respond(r, -1, {});
    }
}

/* ---------------------------------------------------------------- public */

FakeDaemon::FakeDaemon() : state_(std::make_unique<State>())
{
    State &s = *state_;
    // The sizeof includes the closing zero of the literal.
    std::memcpy(s.clusterName.data(), "testcluster", sizeof("testcluster"));
    int wake[2];
    // Both ends must be non-blocking: the loop reads until nothing is left, and Wake may write
    // while the mutex is held.
    if (pipe2(wake, O_NONBLOCK | O_CLOEXEC) != 0)
        throw SystemError("pipe2");
    s.wakeRead = wake[0];
    s.wakeWrite = wake[1];

    /* A socket file left by an earlier daemon of this test (the /tmp is the
     * test's own) is taken over, but only when nobody listens on it any more. */
    s.listenFd = cmwire::ListenAt(kDaemonSocketPath, 64, SOCK_NONBLOCK);
    if (s.listenFd < 0) {
        // Made before Stop, whose calls may change errno.
        auto error = SystemError(std::string("listen at ") + kDaemonSocketPath);
        Stop();
        throw error;
    }
    s.bound = true;
    // Started last, since the thread uses the descriptors at once. The reference stays good
    // because State is on the heap and Stop joins the thread before it goes.
    s.loop = std::thread([&s] { s.Run(); });
}

FakeDaemon::~FakeDaemon() { Stop(); }

// May be called again, as the destructor does after an explicit stop. The order matters: tell the
// loop, wake it, join it, and only then close what it was using.
void FakeDaemon::Stop()
{
    State &s = *state_;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.stopped)
            return;
        // The lock ends with this block. Held across the join, it would keep the loop from
        // returning out of poll, and neither thread could go on.
        s.stopping = true;
    }
    if (s.wakeWrite >= 0)
        s.Wake();
    if (s.loop.joinable())
        s.loop.join();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (size_t i = 0; i < s.connections.size(); ++i)
        s.End(s.connections[i], i);
    for (MemberRecord &m : s.members) {
        if (m.pipeFd >= 0)
            close(m.pipeFd);
    }
    s.members.clear();
    for (int *fd : {&s.listenFd, &s.wakeRead, &s.wakeWrite}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
    // Skipped when the constructor failed to listen, since the file may then belong to a daemon
    // that is still running.
    if (s.bound)
        unlink(kDaemonSocketPath);
    s.bound = false;
    s.stopped = true;
    s.changed.notify_all();
}

// Holds the mutex to the end of the enclosing block. The mutex is not recursive, so a function
// that uses this must not call another one that does.
#define CMTEST_LOCKED std::lock_guard<std::mutex> lock(state_->mutex)

void FakeDaemon::SetVersion(ULONG major, ULONG minor)
{
    CMTEST_LOCKED;
    state_->major = major;
    state_->minor = minor;
}

void FakeDaemon::SetNodeInfo(ULONG myNodeNum, ULONG maxNodes, ULONG maxMembers)
{
    CMTEST_LOCKED;
    state_->myNodeNum = myNodeNum;
    state_->maxNodes = maxNodes;
    state_->maxMembers = maxMembers;
}

void FakeDaemon::SetClusterName(const std::string &name)
{
    CMTEST_LOCKED;
    // Cleared first so that nothing of a longer old name remains. A name that fills the field is
    // stored without a closing zero.
    state_->clusterName.fill(0);
    std::memcpy(state_->clusterName.data(), name.data(),
                std::min(name.size(), state_->clusterName.size()));
}

void FakeDaemon::SetNodeNames(const std::vector<std::string> &names)
{
    CMTEST_LOCKED;
    state_->nodeNames = names;
}

void FakeDaemon::SetUpNodes(const std::vector<ULONG> &nodes)
{
    CMTEST_LOCKED;
    NMNODEMAP map = {};
    /* Not cmproto::AddNode: g++ 12 at -O2 warns falsely on it here (-Warray-bounds). */
    for (ULONG n : nodes) {
        // Node 10 is bit 2 of byte 1, so 0x04 is set there. Numbers out of range are ignored.
        if (n < CM_MAX_NODES)
            map.NodeBits[n / 8] |= static_cast<UCHAR>(1u << (n % 8));
    }
    state_->nodeMap = map;
}

// Stays in force for the group from then on, whatever members join or leave.
void FakeDaemon::SetGroupMap(const std::string &group, CMGROUPMAP map)
{
    CMTEST_LOCKED;
    state_->groupMaps[group] = map;
}

void FakeDaemon::SetGrantedMember(std::optional<ULONG> memberNo)
{
    CMTEST_LOCKED;
    state_->grantedMember = memberNo;
}

// Read when a join is handled; an empty value lets members join without any event.
void FakeDaemon::SetFirstEvent(std::optional<Event> event)
{
    CMTEST_LOCKED;
    state_->firstEvent = std::move(event);
}

void FakeDaemon::SetReading(bool reading)
{
    {
        CMTEST_LOCKED;
        state_->reading = reading;
    }
    // The loop may be asleep with a poll set built for the old setting; waking it makes it build a
    // new one.
    state_->Wake();
}

void FakeDaemon::Script(Action action)
{
    CMTEST_LOCKED;
    state_->script.push_back(std::move(action));
}

void FakeDaemon::Script(USHORT type, Action action)
{
    CMTEST_LOCKED;
    state_->scriptByType[type].push_back(std::move(action));
}

// Opens the gates queued at this moment on every connection. An action held later brings a new,
// closed gate.
void FakeDaemon::ReleaseHeld()
{
    {
        CMTEST_LOCKED;
        for (Connection &c : state_->connections) {
            for (Segment &s : c.out) {
                if (s.kind == Segment::Gate)
                    s.open = true;
            }
        }
    }
    state_->Wake();
}

// Leaves the closing to the loop, which may be polling the socket, and waits until that is done or
// the patience runs out. An unknown number or a stopped daemon makes it return at once.
void FakeDaemon::CloseConnection(size_t connection)
{
    std::unique_lock<std::mutex> lock(state_->mutex);
    if (connection >= state_->connections.size() || state_->stopped)
        return;
    state_->connections[connection].closeRequested = true;
    state_->Wake();
    // The wait gives up the mutex, which the loop needs to carry out the request.
    state_->changed.wait_for(lock, kCommandPatience,
                             [&] { return state_->connections[connection].ended; });
}

std::vector<Request> FakeDaemon::Requests() const
{
    CMTEST_LOCKED;
    return state_->requests;
}

std::vector<Request> FakeDaemon::RequestsOfType(USHORT type) const
{
    CMTEST_LOCKED;
    std::vector<Request> found;
    for (const Request &r : state_->requests) {
        if (r.Type() == type)
            found.push_back(r);
    }
    return found;
}

size_t FakeDaemon::RequestCount() const
{
    CMTEST_LOCKED;
    return state_->requests.size();
}

// Counts from the start of the daemon, not from this call, so it returns true at once if enough
// requests are already in.
bool FakeDaemon::WaitForRequests(size_t count, milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout,
                                    [&] { return state_->requests.size() >= count; });
}

size_t FakeDaemon::ConnectionCount() const
{
    CMTEST_LOCKED;
    // Ended connections are included, as their entries are never removed.
    return state_->connections.size();
}

bool FakeDaemon::WaitForConnections(size_t count, milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout,
                                    [&] { return state_->connections.size() >= count; });
}

bool FakeDaemon::ConnectionEnded(size_t connection) const
{
    CMTEST_LOCKED;
    // A number that has not been accepted yet counts as not ended.
    return connection < state_->connections.size() && state_->connections[connection].ended;
}

bool FakeDaemon::WaitForDisconnect(size_t connection, milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(state_->mutex);
    // The number may belong to a client still to come: the wait then covers both its arrival and
    // its end.
    return state_->changed.wait_for(lock, timeout, [&] {
        return connection < state_->connections.size() && state_->connections[connection].ended;
    });
}

std::vector<Member> FakeDaemon::Members() const
{
    CMTEST_LOCKED;
    std::vector<Member> found;
    for (const MemberRecord &m : state_->members) {
        found.push_back(m.info);
        // Taken from the descriptor, because CloseEventPipe does not update the flag kept in info.
        found.back().pipeOpen = m.pipeFd >= 0;
    }
    return found;
}

// Taken from the recorded requests, so the paths of refused joins and of members long gone are
// listed too.
std::vector<std::string> FakeDaemon::EventPipePaths() const
{
    CMTEST_LOCKED;
    std::vector<std::string> paths;
    for (const Request &r : state_->requests) {
        if (r.Type() == CMMSGTYPE_GROUPJOIN)
            paths.push_back(ParseJoin(r.bytes).eventPipe);
    }
    return paths;
}

// False if there is no such primary member, its pipe is closed, or the record was not written
// whole. The map and group number are those of this moment.
bool FakeDaemon::WriteEvent(ULONG memberNo, const Event &event, const std::string &group)
{
    CMTEST_LOCKED;
    MemberRecord *m = state_->FindMember(memberNo, group, true);
    return m != nullptr && m->pipeFd >= 0 &&
           WriteWithoutSigpipe(m->pipeFd, BytesOf(state_->EventRecord(event, *m)));
}

bool FakeDaemon::WriteEventRecord(ULONG memberNo, const GROUPEVENT &record, const std::string &group)
{
    return WriteRaw(memberNo, BytesOf(record), group);
}

// Takes any bytes, so a test can send part of a record or several at once.
bool FakeDaemon::WriteRaw(ULONG memberNo, const Bytes &bytes, const std::string &group)
{
    CMTEST_LOCKED;
    MemberRecord *m = state_->FindMember(memberNo, group, true);
    return m != nullptr && m->pipeFd >= 0 && WriteWithoutSigpipe(m->pipeFd, bytes);
}

bool FakeDaemon::CloseEventPipe(ULONG memberNo, const std::string &group)
{
    CMTEST_LOCKED;
    MemberRecord *m = state_->FindMember(memberNo, group, true);
    if (m == nullptr || m->pipeFd < 0)
        return false;
    close(m->pipeFd);
    // The member stays in the model and in its group's map; only later writes to it fail. The -1
    // also keeps End and DropMember from closing the descriptor twice.
    m->pipeFd = -1;
    return true;
}

} // namespace cmtest
