/*
 * One client's session against a backend that orders joins and exits first,
 * as a real cluster does: their answers come after the handler returned,
 * the requests sent behind them wait, and a client gone meanwhile is
 * forgotten with what the cluster applied for it.
 */
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <vector>

#include <asio.hpp>
#include <gtest/gtest.h>

#include "client_session.h"
#include "cmproto.h"
#include "raw_protocol.h"
#include "records.h"

namespace cmd {
namespace {

using cmtest::Bytes;

/* Holds every join and exit until the test lets the cluster apply them. */
class OrderingBackend : public ClusterBackend {
public:
    explicit OrderingBackend(GroupTable &groups) : groups_(groups) {}

    std::string Start() override { return {}; }
    void Stop() override {}
    void Join(const std::string &groupName, ULONG askedNumber, Membership member,
              std::function<void(Grant)> done) override
    {
        auto held = std::make_shared<Membership>(std::move(member));
        held_.push_back([this, groupName, askedNumber, held, done] {
            done(groups_.Admit(groupName, askedNumber, std::move(*held)));
        });
    }
    void Exit(ClientId owner, ULONG number, ULONG token, std::function<void(LONG)> done) override
    {
        held_.push_back(
            [this, owner, number, token, done] { done(groups_.End(owner, number, token)); });
    }
    void ClientGone(ClientId owner) override { groups_.EndAllOf(owner); }
    std::string SetNodeState(ULONG, bool) override { return "not here"; }
    BackendHealth Health() const override
    {
        BackendHealth health;
        health.backend = "ordering";
        return health;
    }

    size_t held() const { return held_.size(); }
    void ApplyAll()
    {
        std::vector<std::function<void()>> now = std::move(held_);
        held_.clear();
        for (const auto &apply : now)
            apply();
    }

private:
    GroupTable &groups_;
    std::vector<std::function<void()>> held_;
};

class ClientSessionTest : public ::testing::Test, public ClientSessionHost {
protected:
    void SetUp() override
    {
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        client_ = ends[0];
        asio::local::stream_protocol::socket socket(io_);
        socket.assign(asio::local::stream_protocol(), ends[1]);
        ClientIdentity identity{1, {getpid(), getuid(), getgid()}, true};
        session_ = std::make_shared<ClientSession>(*this, std::move(socket), identity);
        session_->Start();
    }
    void TearDown() override
    {
        if (client_ >= 0)
            close(client_);
        session_->Close();
    }

    RequestHandler &handler() override { return handler_; }
    std::span<UCHAR> readBuffer() override { return buffer_; }
    std::chrono::milliseconds requestTimeout() const override { return std::chrono::seconds(10); }
    /* As the server does: the client's memberships end. */
    void Forget(const ClientIdentity &client, const std::string &why) override
    {
        goneBecause_ = why;
        backend_.ClientGone(client.id);
    }

    /* Runs the loop until it has nothing ready; bounded, as every loop of a test. */
    void RunReady()
    {
        for (int round = 0; round < 50; round++) {
            io_.restart();
            io_.poll();
        }
    }

    void Send(std::initializer_list<Bytes> requests)
    {
        Bytes together;
        for (const Bytes &request : requests)
            together.insert(together.end(), request.begin(), request.end());
        ASSERT_EQ(write(client_, together.data(), together.size()),
                  static_cast<ssize_t>(together.size()));
    }

    bool AnswerWaiting() const
    {
        pollfd readable = {client_, POLLIN, 0};
        return poll(&readable, 1, 0) == 1;
    }

    /* The answers written so far, each framed by its declared size. */
    std::vector<Bytes> Answers()
    {
        Bytes all;
        UCHAR chunk[4096];
        while (AnswerWaiting()) {
            ssize_t got = read(client_, chunk, sizeof(chunk));
            if (got <= 0)
                break;
            all.insert(all.end(), chunk, chunk + got);
        }
        std::vector<Bytes> answers;
        for (size_t at = 0; at + CMMSG_HDR_SIZE <= all.size();) {
            USHORT size;
            memcpy(&size, all.data() + at + offsetof(CMMSG, size), sizeof(size));
            if (size < CMMSG_HDR_SIZE || at + size > all.size())
                break;
            answers.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(at),
                                 all.begin() + static_cast<std::ptrdiff_t>(at + size));
            at += size;
        }
        return answers;
    }

    asio::io_context io_;
    ClusterModel model_ = DefaultClusterModel();
    NodeStates nodes_{model_};
    GroupTable groups_{model_.maxMembers, model_.localNode, model_.eventDelay};
    OrderingBackend backend_{groups_};
    RequestHandler handler_{model_, nodes_, groups_, backend_};
    std::vector<UCHAR> buffer_ = std::vector<UCHAR>(CMMSG_MAX_SIZE + 1);
    std::shared_ptr<ClientSession> session_;
    int client_ = -1;
    std::string goneBecause_;
};

TEST_F(ClientSessionTest, RequestsBehindAnOrderedJoinWaitForItsAnswerAndComeInOrder)
{
    Send({cmtest::GroupInfoRequest("g"), cmtest::RegisterRequest("g", 3),
          cmtest::GroupInfoRequest("g")});
    RunReady();
    std::vector<Bytes> first = Answers();
    ASSERT_EQ(first.size(), 1u) << "the request before the registration is answered at once";
    EXPECT_EQ(cmtest::PayloadOf<GROUPINFO>(first[0]).memberMap, cmtest::MapOf({}));
    EXPECT_EQ(backend_.held(), 1u);

    backend_.ApplyAll();
    RunReady();
    std::vector<Bytes> rest = Answers();
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(cmtest::HeaderOf(rest[0]).type, CMMSGTYPE_GROUPREGISTER);
    EXPECT_EQ(cmtest::HeaderOf(rest[0]).status, 0);
    EXPECT_EQ(cmtest::PayloadOf<GROUPJOIN>(rest[0]).memberNo, 3u);
    EXPECT_EQ(cmtest::HeaderOf(rest[1]).type, CMMSGTYPE_GROUPINFO);
    EXPECT_EQ(cmtest::PayloadOf<GROUPINFO>(rest[1]).memberMap, cmtest::MapOf({3}))
        << "answered after the registration was applied";

    /* An exit is ordered too, and its refusal comes the same way. */
    Send({cmtest::ExitRequest(CMMSGTYPE_GROUPDEREGISTER, 3, 12345)});
    RunReady();
    EXPECT_FALSE(AnswerWaiting());
    backend_.ApplyAll();
    RunReady();
    std::vector<Bytes> exit = Answers();
    ASSERT_EQ(exit.size(), 1u);
    EXPECT_EQ(cmtest::HeaderOf(exit[0]).status, cmproto::kStatusNoSuchMembership);
}

/*
 * A read takes a small inbox's worth at a time: requests sent together
 * beyond it, and one split across sends, are all answered, in order.
 */
TEST_F(ClientSessionTest, RequestsBeyondOneReadAreAllAnsweredInOrder)
{
    std::vector<Bytes> requests;
    for (int n = 0; n < 12; n++)
        requests.push_back(cmtest::GroupInfoRequest("group " + std::to_string(n)));
    Bytes split = cmtest::GroupInfoRequest("split");
    Bytes together;
    for (const Bytes &request : requests)
        together.insert(together.end(), request.begin(), request.end());
    together.insert(together.end(), split.begin(), split.begin() + 30);
    Send({together});
    RunReady();
    Send({Bytes(split.begin() + 30, split.end())});
    RunReady();
    std::vector<Bytes> answers = Answers();
    ASSERT_EQ(answers.size(), requests.size() + 1);
    for (size_t n = 0; n < requests.size(); n++)
        EXPECT_EQ(cmwire::NameOf(cmtest::PayloadOf<GROUPINFO>(answers[n]).groupName),
                  "group " + std::to_string(n));
    EXPECT_EQ(cmwire::NameOf(cmtest::PayloadOf<GROUPINFO>(answers.back()).groupName), "split");
    EXPECT_TRUE(goneBecause_.empty()) << goneBecause_;
}

/* The answer the backend holds keeps the session, which nothing else holds meanwhile. */
TEST_F(ClientSessionTest, AnAnswerHeldByTheBackendKeepsItsSession)
{
    Send({cmtest::RegisterRequest("g", 2)});
    RunReady();
    std::weak_ptr<ClientSession> held = session_;
    session_.reset();
    ASSERT_FALSE(held.expired());
    backend_.ApplyAll();
    RunReady();
    std::vector<Bytes> answers = Answers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(cmtest::PayloadOf<GROUPJOIN>(answers[0]).memberNo, 2u);
    session_ = held.lock();
    ASSERT_NE(session_, nullptr) << "its next read holds it";
}

/*
 * While a request waits for its answer the session reads nothing more, so
 * a client that went meanwhile is found out by the answer's write; the
 * membership the cluster applied for it ends then.
 */
TEST_F(ClientSessionTest, AClientThatWentBeforeItsAnswerIsForgottenWithItsMembership)
{
    Send({cmtest::RegisterRequest("g", 0)});
    RunReady();
    ASSERT_EQ(backend_.held(), 1u);
    close(client_);
    client_ = -1;
    RunReady();
    backend_.ApplyAll();
    RunReady();
    EXPECT_FALSE(goneBecause_.empty());
    EXPECT_EQ(groups_.membershipCount(), 0u);
}

} // namespace
} // namespace cmd
