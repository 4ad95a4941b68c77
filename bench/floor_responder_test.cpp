/*
 * The daemon benchmarks' floor against the stream a client may send: it
 * must answer every whole request however the bytes arrive, lose nothing
 * when its answers outrun the socket, and end a connection whose request it
 * cannot frame or answer, or the figures it gives are no floor.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "messages.h"
#include "socket.h"

namespace {

using cmwire::Bytes;

constexpr char kSocket[] = "/tmp/.floor-test";
constexpr char kAnswers[] = "/tmp/.floor-test-answers";

/*
 * An answer of `payload` bytes, each of them `fill`: with no sender as the
 * floor is given it, with the request's sequence number, process and thread
 * as it must send it.
 */
Bytes AnswerTo(const cmwire::Sender &sender, USHORT type, size_t payload, uint8_t fill)
{
    return cmwire::Response(type, 0, Bytes(payload, fill), sender);
}

class FloorResponder : public ::testing::Test {
protected:
    static constexpr size_t kStateSize = sizeof(NODESTATE);
    static constexpr size_t kNamesSize = sizeof(CMNODENAMES);

    void SetUp() override
    {
        std::ofstream answers(kAnswers, std::ios::binary);
        for (auto [type, answer] : {std::pair{CMMSGTYPE_NODESTATE, AnswerTo(cmwire::kNoSender, CMMSGTYPE_NODESTATE, kStateSize, 0x11)},
                                    std::pair{CMMSGTYPE_NODENAMES, AnswerTo(cmwire::kNoSender, CMMSGTYPE_NODENAMES, kNamesSize, 0x22)}}) {
            USHORT tag = type;
            answers.write(reinterpret_cast<const char *>(&tag), sizeof(tag));
            answers.write(reinterpret_cast<const char *>(answer.data()), static_cast<std::streamsize>(answer.size()));
        }
        ASSERT_TRUE(answers.flush());
        floor_ = fork();
        if (floor_ == 0) {
            execl(FLOOR_RESPONDER, FLOOR_RESPONDER, kSocket, kAnswers, static_cast<char *>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 500 && !cmwire::Listens(kSocket); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(cmwire::Listens(kSocket));
    }
    void TearDown() override
    {
        kill(floor_, SIGTERM);
        waitpid(floor_, nullptr, 0);
    }

    /* Exactly `size` bytes from the client, within ten seconds. */
    static Bytes ReadBytes(cmwire::RawClient &client, size_t size)
    {
        Bytes got(size);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (size_t have = 0; have < size;) {
            auto answer = client.Receive(got.data() + have, size - have, cmwire::kGreedyReads, deadline);
            if (!answer)
                return Bytes(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(have));
            have += *answer;
        }
        return got;
    }

    pid_t floor_ = -1;
};

TEST_F(FloorResponder, AnswersEveryWholeRequestHoweverItsBytesArrive)
{
    cmwire::RawClient client(kSocket);
    const cmwire::Sender first = {7, 100, 200}, second = {8, 101, 201};
    Bytes state = cmwire::Request(first, CMMSGTYPE_NODESTATE), names = cmwire::Request(second, CMMSGTYPE_NODENAMES);
    /* A header cut before its size, then the rest with a whole request behind it and half of a third. */
    Bytes stream = state;
    stream.insert(stream.end(), names.begin(), names.end());
    stream.insert(stream.end(), state.begin(), state.end());
    ASSERT_TRUE(client.Send(stream.data(), 3));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(client.Send(stream.data() + 3, stream.size() - 3 - 10));
    Bytes expected = AnswerTo(first, CMMSGTYPE_NODESTATE, kStateSize, 0x11);
    Bytes secondAnswer = AnswerTo(second, CMMSGTYPE_NODENAMES, kNamesSize, 0x22);
    expected.insert(expected.end(), secondAnswer.begin(), secondAnswer.end());
    EXPECT_EQ(ReadBytes(client, expected.size()), expected);
    ASSERT_TRUE(client.Send(stream.data() + stream.size() - 10, 10));
    EXPECT_EQ(ReadBytes(client, CMMSG_SIZE(kStateSize)), AnswerTo(first, CMMSGTYPE_NODESTATE, kStateSize, 0x11));
}

TEST_F(FloorResponder, LosesNoAnswerWhenTheyOutrunTheSocket)
{
    /* Megabytes of answers to requests sent at once, read only once all are sent. */
    constexpr int kRequests = 2000;
    cmwire::RawClient client(kSocket);
    Bytes requests, expected;
    for (int i = 0; i < kRequests; i++) {
        const cmwire::Sender sender = {static_cast<USHORT>(i), 1, static_cast<ULONG>(i)};
        Bytes request = cmwire::Request(sender, CMMSGTYPE_NODENAMES);
        Bytes answer = AnswerTo(sender, CMMSGTYPE_NODENAMES, kNamesSize, 0x22);
        requests.insert(requests.end(), request.begin(), request.end());
        expected.insert(expected.end(), answer.begin(), answer.end());
    }
    ASSERT_TRUE(client.Send(requests));
    EXPECT_EQ(ReadBytes(client, expected.size()), expected);
}

TEST_F(FloorResponder, EndsAConnectionItCannotFrameOrAnswer)
{
    const struct {
        const char *what;
        Bytes request;
    } cases[] = {
        {"a size below a header's", cmwire::Message(CMMSGTYPE_NODESTATE, CMMSG_HDR_SIZE - 1, {1, 1, 1})},
        {"a type with no answer (the goodbye)", cmwire::Request({1, 1, 1}, CMMSGTYPE_CLIENTEXIT)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        cmwire::RawClient client(kSocket);
        ASSERT_TRUE(client.Send(c.request));
        EXPECT_TRUE(client.ClosedByPeer(std::chrono::seconds(5)));
    }
    /* The others are served on. */
    cmwire::RawClient client(kSocket);
    ASSERT_TRUE(client.Send(cmwire::Request({1, 1, 1}, CMMSGTYPE_NODESTATE)));
    EXPECT_EQ(ReadBytes(client, CMMSG_SIZE(kStateSize)), AnswerTo({1, 1, 1}, CMMSGTYPE_NODESTATE, kStateSize, 0x11));
}

} // namespace
