/*
 * A daemon for load: every answer carries data derived from the request's
 * own sequence number and from what the request asked, so a thread that
 * got another request's answer sees it. One thread per connection, so many
 * client threads keep it busy; the shared fixture's daemon (a model with
 * scripted replies) answers from its model and cannot tell requests apart.
 *
 * Answers, by type: 2 node names "s<seqNo>-n<node>"; 5 the asked name echoed
 * with a map of the seqNo (bytes 0-1) and the name's hash (bytes 2-5);
 * 6 the member asked for, a fresh token, and a RECONFIG valid at once in the
 * pipe, held open until the exit; 10 and 11 a Derived record: the seqNo,
 * the member asked for, and the hash of the group name (11) or the token (10).
 * Types 0, 1, 3, 7, 8, 9 get the plain answers. With Dribble on, answers go
 * out one byte per write.
 *
 * Thread-safe; Stop (or the destructor) closes every connection and pipe.
 */
#ifndef CMREL_SEQUENCE_DAEMON_H
#define CMREL_SEQUENCE_DAEMON_H

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmmsg.h"

namespace cmrel {

struct Derived {
    uint32_t seqNo;
    uint32_t member;
    uint32_t key;
};

uint32_t NameHash(const std::string &name);

class SequenceDaemon {
public:
    SequenceDaemon();
    ~SequenceDaemon();
    SequenceDaemon(const SequenceDaemon &) = delete;
    SequenceDaemon &operator=(const SequenceDaemon &) = delete;

    void Stop();
    void Dribble(bool on) { dribble_ = on; }
    /* Sequence numbers of the requests answered with derived data (2, 5, 10, 11). */
    std::vector<uint16_t> SeenSequenceNumbers() const;
    size_t OpenPipes() const;

private:
    void AcceptLoop();
    void Serve(int fd);
    std::vector<uint8_t> Answer(const std::vector<uint8_t> &request);
    void SendAnswer(int fd, const std::vector<uint8_t> &answer);

    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> dribble_{false};
    std::atomic<uint32_t> nextToken_{1};
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::vector<int> connections_;
    std::vector<std::thread> servers_;
    std::map<uint32_t, int> pipes_; /* token -> write end of the member's event pipe */
    std::vector<uint16_t> seen_;
};

} // namespace cmrel

#endif /* CMREL_SEQUENCE_DAEMON_H */
