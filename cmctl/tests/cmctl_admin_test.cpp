/*
 * cmctl against a scripted admin socket: a small server in the test's
 * private /tmp answering the admin protocol's lines from a table, pushing
 * CHANGE lines to subscribers and going away on cue. The library's side is
 * the real daemon where a command needs it.
 */
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon_process.h"

namespace cmtest {
namespace {

using Json = nlohmann::json;

// Runs the cmctl binary as a child process and checks its exit code and what it writes. FakeAdmin
// serves a Unix socket from its own thread and takes its answers from a function: Table builds one
// from fixed lines, and the monitor tests write a lambda whose answers change midway. One-shot
// commands go through RunCmctl, while monitor keeps running as the test alters the answers and
// pushes a CHANGE line. The group and status tests also start a DaemonProcess, for what the
// library itself reports. The path is fixed, so one FakeAdmin can live at a time, and it must
// exist before the command that connects to it.
constexpr const char *kFakeAdmin = "/tmp/fake.admin";

/* The admin socket as a script: an answer for each line, CHANGE lines on cue, and an end. */
class FakeAdmin {
public:
    using Answers = std::function<std::string(const std::string &line)>;

    // The socket is listening before the constructor returns, so a cmctl started right after it
    // can connect even if the thread has not run yet. The thread starts in the body and not in the
    // initializer list because thread_ is declared before stop_, mutex_ and the queues that Serve
    // uses.
    explicit FakeAdmin(Answers answers) : answers_(std::move(answers))
    {
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        strncpy(address.sun_path, kFakeAdmin, sizeof(address.sun_path) - 1);
        // bind fails with EADDRINUSE on a path that exists, so a socket file left behind has to go
        // first.
        unlink(kFakeAdmin);
        EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
        EXPECT_EQ(listen(listener_, 8), 0);
        thread_ = std::thread([this] { Serve(); });
    }
    ~FakeAdmin()
    {
        // connections_ and listener_ have no lock because they belong to the serving thread, so
        // the join has to come before CloseAll touches them here. After GoAway the thread has
        // closed them itself, and CloseAll finds nothing left to do.
        stop_ = true;
        thread_.join();
        CloseAll();
    }

    /* Writes a line to every subscriber. */
    void Push(const std::string &line)
    {
        // Only queued here; Serve sends it on its next turn. A line pushed while nobody has
        // subscribed is dropped, so tests wait for monitor's first view before they push.
        std::lock_guard<std::mutex> lock(mutex_);
        pushes_.push_back(line);
    }
    /* Closes every connection and the socket, as a daemon that stops. */
    void GoAway() { goAway_ = true; }

    /* The lines received so far, in order. */
    std::vector<std::string> Received()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    // Counts lines equal to the whole of `line`. A line is recorded before its answer is sent, so
    // the count can run ahead of what the client has read.
    size_t Count(const std::string &line)
    {
        std::vector<std::string> lines = Received();
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
    }

private:
    // One accepted client. input holds the bytes that no newline has ended yet; an fd of -1 marks
    // the entry for Serve to erase.
    struct Connection {
        int fd;
        std::string input;
        bool subscribed = false;
    };

    // Reads, writes and the calls of answers_ all happen on this thread, so whatever a test
    // changes while its lambda reads it has to be atomic.
    void Serve()
    {
        /* Bounded: the destructor sets stop_, and every poll waits 20 ms at most. */
        while (!stop_) {
            if (goAway_) {
                CloseAll();
                return;
            }
            SendPushes();
            std::vector<pollfd> fds = {{listener_, POLLIN, 0}};
            for (const Connection &c : connections_)
                fds.push_back({c.fd, POLLIN, 0});
            if (poll(fds.data(), fds.size(), 20) <= 0)
                continue;
            if (fds[0].revents & POLLIN) {
                int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0)
                    connections_.push_back({fd, ""});
            }
            // fds[i] belongs to connections_[i - 1], as fds[0] is the listener. A client accepted
            // just above sits at the end of connections_ without an entry in fds, so the pairs
            // still match and it is read on the next turn.
            for (size_t i = 1; i < fds.size(); i++)
                if (fds[i].revents & (POLLIN | POLLHUP))
                    ReadFrom(connections_[i - 1]);
            // Closed entries go only after the loop, since erasing inside it would shift the
            // indexes that pair fds with connections_.
            std::erase_if(connections_, [](const Connection &c) { return c.fd < 0; });
        }
    }

    void ReadFrom(Connection &c)
    {
        char chunk[4096];
        ssize_t n = read(c.fd, chunk, sizeof(chunk));
        if (n <= 0) {
            close(c.fd);
            c.fd = -1;
            return;
        }
        c.input.append(chunk, static_cast<size_t>(n));
        // One read may bring several lines or part of one: "JSON GRO" stays in input until the
        // rest arrives. The loop ends once the client subscribes, so after SUBSCRIBE a connection
        // gets pushes and no more answers.
        for (size_t end; !c.subscribed && (end = c.input.find('\n')) != std::string::npos;) {
            std::string line = c.input.substr(0, end);
            c.input.erase(0, end + 1);
            {
                // The lock covers the record alone, so answers_ runs without it and could call
                // Received or Count without a deadlock.
                std::lock_guard<std::mutex> lock(mutex_);
                received_.push_back(line);
            }
            std::string answer = line == "SUBSCRIBE" ? "OK subscribed" : answers_(line);
            c.subscribed = line == "SUBSCRIBE";
            Write(c.fd, answer);
        }
    }

    void SendPushes()
    {
        std::vector<std::string> lines;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The swap empties the queue under the lock and leaves the sending outside it, so Push
            // does not wait for a socket.
            lines.swap(pushes_);
        }
        for (const std::string &line : lines)
            for (const Connection &c : connections_)
                if (c.subscribed)
                    Write(c.fd, line);
    }

    static void Write(int fd, const std::string &line)
    {
        std::string text = line + "\n";
        // MSG_NOSIGNAL turns a write to a client that has gone into an error, and so into a failed
        // expectation; a SIGPIPE would by default end the whole test program.
        EXPECT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
    }

    // May run twice, on the serving thread after GoAway and then in the destructor. Clearing the
    // list and setting listener_ to -1 keeps a descriptor from being closed again after its number
    // was reused.
    void CloseAll()
    {
        for (Connection &c : connections_)
            if (c.fd >= 0)
                close(c.fd);
        connections_.clear();
        if (listener_ >= 0) {
            close(listener_);
            unlink(kFakeAdmin);
            listener_ = -1;
        }
    }

    Answers answers_;
    int listener_ = -1;
    std::vector<Connection> connections_;
    std::thread thread_;
    std::atomic<bool> stop_{false}, goAway_{false};
    // Guards pushes_ and received_, which the test's thread and the serving thread both use.
    std::mutex mutex_;
    std::vector<std::string> pushes_, received_;
};

/* Answers from a table of exact lines; anything else is an unknown command. */
FakeAdmin::Answers Table(std::map<std::string, std::string> answers)
{
    // The closure owns the map, so the table lives as long as the FakeAdmin that holds it. The
    // match is on the full line: "JSON MEMBERS g" and "JSON MEMBERS empty" need an entry each.
    return [answers = std::move(answers)](const std::string &line) {
        auto found = answers.find(line);
        return found != answers.end() ? found->second : std::string("ERR unknown command");
    };
}

// Returns the exit code, or -1 when cmctl died of a signal or was still running after 30 seconds.
// When err is not passed, the caller's earlier error text stays as it was.
int RunCmctl(const std::vector<std::string> &args, std::string *out, std::string *err = nullptr)
{
    std::vector<std::string> argv = {CMCTL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess run(argv, "/tmp/run.out", "/tmp/run.err");
    std::optional<int> status = run.Wait(30000ms);
    *out = run.Output();
    if (err != nullptr)
        *err = run.Errors();
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

const std::string kNodes =
    R"(OK {"cluster":"c","local":1,"nodes":[{"node":0,"name":"alpha","up":true},{"node":1,"name":"beta","up":true}]})";
const std::string kGroups =
    R"(OK {"groups":[{"name":"g","members":2,"primary":1,"secondary":1,"nodes":[0,1]}]})";
const std::string kStats =
    R"(OK {"clients":2,"memberships":2,"groups":1,"uptime_s":61.5,"counters":{"connections_accepted":9,"connections_refused":0,"requests":40,"requests_refused":1,"joins":3,"joins_refused":1,"exits":1,"registers":1,"deregisters":0,"events_written":6,"log_lines_dropped":0}})";

TEST(AdminTest, GroupsAndStatsComeFromTheAdminSocketInEveryForm)
{
    FakeAdmin admin(Table({{"JSON GROUPS", kGroups}, {"JSON STATS", kStats}}));
    std::string out, err;
    ASSERT_EQ(RunCmctl({"groups", "--admin-socket", kFakeAdmin}, &out, &err), 0) << err;
    EXPECT_EQ(out, "GROUP  MEMBERS  PRIMARY  SECONDARY  NODES\n"
                   "g      2        1        1          0,1\n");
    ASSERT_EQ(RunCmctl({"--admin-socket", kFakeAdmin, "groups", "--json"}, &out), 0);
    // substr(3) drops the leading "OK " and leaves the JSON. Comparing parsed values makes spacing
    // and key order irrelevant.
    EXPECT_EQ(Json::parse(out), Json::parse(kGroups.substr(3)));

    ASSERT_EQ(RunCmctl({"stats", "--prometheus", "--admin-socket", kFakeAdmin}, &out), 0);
    EXPECT_NE(out.find("# TYPE cmdaemon_joins_refused_total counter\ncmdaemon_joins_refused_total 1\n"),
              std::string::npos) << out;
    ASSERT_EQ(RunCmctl({"stats", "--admin-socket", kFakeAdmin}, &out), 0);
    // 61.5 seconds are one minute and 1.5 seconds; the fraction is cut, which gives 1m01s.
    EXPECT_NE(out.find("uptime                1m01s\n"), std::string::npos) << out;
    EXPECT_NE(out.find("connections_accepted  9\n"), std::string::npos) << out;
    ASSERT_EQ(RunCmctl({"stats", "--json", "--admin-socket", kFakeAdmin}, &out), 0);
    EXPECT_EQ(Json::parse(out)["counters"]["requests"], 40);
    // The Prometheus, table and JSON forms each asked once, with the same line.
    EXPECT_EQ(admin.Count("JSON STATS"), 3u);
}

TEST(AdminTest, AnOlderDaemonOrARefusalIsNamedInOneLine)
{
    // JSON STATS has no entry, so it gets "ERR unknown command", which cmctl must explain as an
    // older daemon. The ERR for JSON GROUPS is a different one, and its text must reach the user
    // unchanged.
    FakeAdmin admin(Table({{"JSON GROUPS", "ERR busy: too many admin connections"}}));
    std::string out, err;
    EXPECT_EQ(RunCmctl({"stats", "--admin-socket", kFakeAdmin}, &out, &err), 1);
    EXPECT_EQ(err, "cmctl: the daemon does not answer JSON STATS: it is older than this cmctl; "
                   "update cmdaemon\n");
    EXPECT_EQ(RunCmctl({"groups", "--admin-socket", kFakeAdmin}, &out, &err), 1);
    EXPECT_EQ(err, "cmctl: the daemon refused JSON GROUPS: busy: too many admin connections\n");
    EXPECT_EQ(out, "");
}

TEST(AdminTest, GroupShowsEachMembersDetailsBesideItsPublicData)
{
    // The public data comes through the library, so this needs a real daemon with a real member;
    // the fake supplies only the details.
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.serving());
    ChildProcess member({CMCTL_PATH, "watch", "g", "--member", "2", "--public", "pub"},
                        "/tmp/member.out", "/tmp/member.err");
    ASSERT_TRUE(WaitUntil([&] { return member.Output().find("JOINED") != std::string::npos; }))
        << member.Errors();
    // Carries the number and pid of the real member, so that both sources describe one member and
    // must merge into one row.
    const std::string members =
        R"(OK {"group":"g","members":[{"member":2,"type":"primary","node":1,"pid":)" +
        std::to_string(member.pid()) + R"(,"uid":0,"age_s":2.5,"public_bytes":3}]})";
    FakeAdmin admin(Table({{"JSON MEMBERS g", members}, {"JSON MEMBERS empty", "ERR no group \"empty\""}}));

    std::string out, err, pid = std::to_string(member.pid());
    ASSERT_EQ(RunCmctl({"group", "g", "--admin-socket", kFakeAdmin}, &out, &err), 0) << err;
    // The PID column is as wide as the longer of its heading and the pid. A pid of 12345 pads the
    // heading by 5 - 3 = 2 spaces and the row by none; 42 pads only the row, by one. Taking the
    // maximum, or testing the size first, keeps the unsigned subtraction from wrapping. The age of
    // 2.5 shows as 2s.
    EXPECT_EQ(out, "group \"g\": 1 member\n"
                   "MEMBER  TYPE     NODE  PID" + std::string(std::max<size_t>(pid.size(), 3) - 3, ' ') +
                   "  UID  AGE  PUBLIC DATA\n"
                   "2       primary  1     " + pid + std::string(pid.size() < 3 ? 3 - pid.size() : 0, ' ') +
                   "  0    2s   \"pub\"\n");
    EXPECT_EQ(err, "");
    ASSERT_EQ(RunCmctl({"group", "g", "--json", "--admin-socket", kFakeAdmin}, &out), 0);
    Json group = Json::parse(out);
    EXPECT_EQ(group["details"], true);
    EXPECT_EQ(group["members"][0]["pid"], member.pid());
    EXPECT_EQ(group["members"][0]["public_data"], "pub");
    // An ERR saying that there is no such group counts as an empty group: exit code 0 and nothing
    // on standard error.
    ASSERT_EQ(RunCmctl({"group", "empty", "--admin-socket", kFakeAdmin}, &out, &err), 0);
    EXPECT_EQ(out, "group \"empty\": no members\n");
    EXPECT_EQ(err, "");

    /* Without the admin socket, the library's view and one line on why the rest is missing. */
    ASSERT_EQ(RunCmctl({"group", "g", "--admin-socket", "/tmp/no.admin"}, &out, &err), 0);
    EXPECT_EQ(out, "group \"g\": 1 member\nMEMBER  PUBLIC DATA\n2       \"pub\"\n");
    EXPECT_EQ(err, "cmctl: type, node, pid, uid and age of the members are not shown: no daemon "
                   "is listening on /tmp/no.admin: start cmdaemon\n");
    member.Signal(SIGINT);
    EXPECT_TRUE(member.Wait(10000ms));
}

TEST(AdminTest, StatusExitsOneWhenTheDaemonsBackendIsNotConnected)
{
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.serving());
    // Only the health is scripted. The local node checked below is not in this answer; it comes
    // from the real daemon.
    FakeAdmin admin(Table({{"JSON HEALTH",
                            R"(OK {"backend":"corosync","connected":false,"state":"reconnecting","quorate":null,"ring_id":null,"members":null,"last_error":"cannot reach corosync's CPG service","uptime_s":30,"clients":1,"memberships":0,"groups":0})"}}));
    std::string out, err;
    // The table is still printed in full although the exit code is 1, so a script can act on the
    // code while a person reads the rest.
    EXPECT_EQ(RunCmctl({"status", "--admin-socket", kFakeAdmin}, &out, &err), 1);
    EXPECT_NE(out.find("backend            corosync (NOT connected)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("local node         1 (beta)\n"), std::string::npos) << out;
    EXPECT_EQ(err, "cmctl: the daemon is up but its corosync backend is not connected (cannot "
                   "reach corosync's CPG service): members on other nodes are not seen until it is\n");
    EXPECT_EQ(RunCmctl({"--json", "status", "--admin-socket", kFakeAdmin}, &out, &err), 1);
    EXPECT_EQ(Json::parse(out)["health"]["connected"], false);
}

TEST(AdminTest, StatusOfAConnectedBackendExitsZero)
{
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.serving());
    FakeAdmin admin(Table({{"JSON HEALTH",
                            R"(OK {"backend":"model","connected":true,"state":"running","quorate":true,"ring_id":null,"members":[0,1],"last_error":null,"uptime_s":30,"clients":1,"memberships":0,"groups":0})"}}));
    std::string out, err;
    // ring_id is null here as in the test before; with connected true that is no reason for a
    // warning or a failing exit code.
    EXPECT_EQ(RunCmctl({"status", "--admin-socket", kFakeAdmin}, &out, &err), 0) << err;
    EXPECT_NE(out.find("quorate            yes\n"), std::string::npos) << out;
    EXPECT_NE(out.find("backend members    0 1\n"), std::string::npos) << out;
    EXPECT_EQ(err, "");
}

/* A monitor's lines so far, as JSON. */
std::vector<Json> JsonLines(const std::string &text)
{
    std::vector<Json> lines;
    std::istringstream in(text);
    // Parsing is told not to throw, because the file may be read while monitor is writing it: a
    // line caught half written becomes a discarded value.
    for (std::string line; std::getline(in, line);)
        lines.push_back(Json::parse(line, nullptr, false));
    return lines;
}

TEST(AdminTest, MonitorShowsEachChangeAndExitsOneWhenTheDaemonGoesAway)
{
    // Declared before admin so that it outlives the serving thread, which reads it through the
    // lambda until FakeAdmin's destructor has joined.
    std::atomic<int> members{1};
    FakeAdmin admin([&](const std::string &line) -> std::string {
        if (line == "JSON NODES")
            return kNodes;
        if (line == "JSON GROUPS")
            return kGroups;
        if (line == "JSON MEMBERS g") {
            std::string list = R"({"member":0,"type":"primary","node":1,"pid":10,"uid":0,"age_s":1,"public_bytes":0})";
            if (members == 2)
                list += R"(,{"member":1,"type":"secondary","node":0,"pid":11,"uid":0,"age_s":0,"public_bytes":0})";
            return R"(OK {"group":"g","members":[)" + list + "]}";
        }
        return "ERR unknown command";
    });
    /* The refresh is an hour: every line after the first comes from a CHANGE. */
    ChildProcess monitor({CMCTL_PATH, "monitor", "-i", "3600", "--admin-socket", kFakeAdmin},
                         "/tmp/monitor.out", "/tmp/monitor.err");
    // No --json is given, yet the output is JSON lines, because it does not go to a terminal; the
    // tmux test below sees tables from the same command.
    ASSERT_TRUE(WaitUntil([&] { return JsonLines(monitor.Output()).size() == 1; })) << monitor.Errors();
    EXPECT_EQ(admin.Count("SUBSCRIBE"), 1u);
    Json first = JsonLines(monitor.Output())[0];
    EXPECT_EQ(first["nodes"]["cluster"], "c");
    EXPECT_EQ(first["groups"]["groups"][0]["name"], "g");
    EXPECT_EQ(first["members"]["g"].size(), 1u);

    // The new answer has to be in place before the push. The other way round, monitor could fetch
    // the one-member list again, and the next refresh would be an hour away.
    members = 2;
    admin.Push(R"(CHANGE {"kind":"group","group":"g"})");
    ASSERT_TRUE(WaitUntil([&] { return JsonLines(monitor.Output()).size() == 2; })) << monitor.Output();
    EXPECT_EQ(JsonLines(monitor.Output())[1]["members"]["g"][1]["pid"], 11);
    /* The monitor joined nothing: the daemon saw queries only. */
    for (const std::string &line : admin.Received())
        EXPECT_TRUE(line == "SUBSCRIBE" || line.rfind("JSON ", 0) == 0) << line;

    admin.GoAway();
    std::optional<int> status = monitor.Wait(10000ms);
    ASSERT_TRUE(status) << "monitor did not notice the daemon going away";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
    EXPECT_EQ(monitor.Errors(), "cmctl: the daemon went away: /tmp/fake.admin closed while "
                                "monitoring; start cmdaemon and run monitor again\n");
    // The loss of the daemon shows in the exit code and on standard error, and adds no line to the
    // output.
    EXPECT_EQ(JsonLines(monitor.Output()).size(), 2u);
}

TEST(AdminTest, MonitorRefreshesWithoutAChangeWriteNothingAndCtrlCExitsZero)
{
    /* Each answer is a second older: the members' ages alone are no change. */
    std::atomic<int> age{0};
    FakeAdmin admin([&](const std::string &line) -> std::string {
        if (line == "JSON NODES")
            return kNodes;
        if (line == "JSON GROUPS")
            return kGroups;
        if (line == "JSON MEMBERS g")
            return R"(OK {"group":"g","members":[{"member":0,"type":"primary","node":1,"pid":10,"uid":0,"age_s":)" +
                   std::to_string(age++) + R"(,"public_bytes":0}]})";
        return "ERR unknown command";
    });
    ChildProcess monitor({CMCTL_PATH, "--json", "monitor", "-i", "0.1", "--admin-socket", kFakeAdmin},
                         "/tmp/monitor.out", "/tmp/monitor.err");
    // By the fifth request the reported age has risen from 0 to 4, so a comparison that included
    // ages would have written more than the one line expected next.
    ASSERT_TRUE(WaitUntil([&] { return admin.Count("JSON MEMBERS g") >= 5; })) << monitor.Errors();
    EXPECT_EQ(JsonLines(monitor.Output()).size(), 1u) << monitor.Output();
    // A stop the user asks for ends with 0, unlike the 1 for a daemon that goes away.
    monitor.Signal(SIGINT);
    std::optional<int> status = monitor.Wait(10000ms);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << monitor.Errors();
    EXPECT_EQ(monitor.Errors(), "");
}

/* A tmux server of the test's own, on a socket in the private /tmp; stopped by its pid. */
class Terminal {
public:
    // The steps are chained, so when the session cannot start no pids are read and both stay -1.
    // The format prints the server's pid and the pane's, and sscanf must fill both for started_ to
    // be true.
    explicit Terminal(const std::string &command)
    {
        std::string out;
        started_ = Tmux({"new-session", "-d", "-x", "120", "-y", "40", command}, &out) == 0 &&
                   Tmux({"display-message", "-p", "#{pid} #{pane_pid}"}, &out) == 0 &&
                   sscanf(out.c_str(), "%d %d", &server_, &pane_) == 2;
    }
    ~Terminal()
    {
        // The check for pid > 0 is essential: kill(-1, SIGTERM) would signal every process this
        // user may signal. The pane's command goes first, then the server, each with up to 5
        // seconds until signal 0 no longer finds it.
        for (pid_t pid : {pane_, server_})
            if (pid > 0) {
                kill(pid, SIGTERM);
                WaitUntil([pid] { return kill(pid, 0) != 0; }, 5000ms);
            }
    }
    bool started() const { return started_; }

    /* What the terminal shows now. */
    std::string Screen()
    {
        std::string out;
        // With -p the visible pane goes to standard output instead of a tmux buffer, as plain text
        // without escape sequences.
        Tmux({"capture-pane", "-p"}, &out);
        return out;
    }

private:
    static int Tmux(std::vector<std::string> args, std::string *out)
    {
        // The -S socket keeps these calls away from a tmux server the user may be running on the
        // default one.
        args.insert(args.begin(), {"/usr/bin/tmux", "-S", "/tmp/tmux.sock"});
        ChildProcess tmux(args, "/tmp/tmux.out", "/tmp/tmux.err");
        std::optional<int> status = tmux.Wait(10000ms);
        *out = tmux.Output();
        return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    }

    bool started_ = false;
    pid_t server_ = -1, pane_ = -1;
};

size_t Occurrences(const std::string &text, const std::string &part)
{
    size_t count = 0;
    // The search resumes one character after each match, so overlapping ones count: "aa" occurs
    // twice in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        count++;
    return count;
}

TEST(AdminTest, MonitorRedrawsInPlaceOnATerminal)
{
    if (access("/usr/bin/tmux", X_OK) != 0)
        GTEST_SKIP() << "no tmux (scripts/packages installs it)";
    std::atomic<int> pid{10};
    FakeAdmin admin([&](const std::string &line) -> std::string {
        if (line == "JSON NODES")
            return kNodes;
        if (line == "JSON GROUPS")
            return kGroups;
        if (line == "JSON MEMBERS g")
            return R"(OK {"group":"g","members":[{"member":0,"type":"primary","node":1,"pid":)" +
                   std::to_string(pid) + R"(,"uid":0,"age_s":1,"public_bytes":0}]})";
        return "ERR unknown command";
    });
    Terminal terminal(std::string(CMCTL_PATH) + " monitor -i 3600 --admin-socket " + kFakeAdmin);
    ASSERT_TRUE(terminal.started());
    // The space after 10 ends the number; without it a longer pid such as 1034 would match too.
    ASSERT_TRUE(WaitUntil([&] { return terminal.Screen().find("primary  1     10 ") != std::string::npos; }))
        << terminal.Screen();
    EXPECT_NE(terminal.Screen().find("cluster \"c\", local node 1, at "), std::string::npos);
    EXPECT_NE(terminal.Screen().find("1     beta   up     (local)"), std::string::npos) << terminal.Screen();

    pid = 12345;
    admin.Push(R"(CHANGE {"kind":"group","group":"g"})");
    ASSERT_TRUE(WaitUntil([&] { return terminal.Screen().find("primary  1     12345 ") != std::string::npos; }))
        << terminal.Screen();
    /* Drawn over the last view, not below it. */
    std::string screen = terminal.Screen();
    // A second view printed below the first would give two cluster headings and leave the row with
    // pid 10 on the screen.
    EXPECT_EQ(Occurrences(screen, "cluster \"c\""), 1u) << screen;
    EXPECT_EQ(screen.find("primary  1     10 "), std::string::npos) << screen;
}

} // namespace
} // namespace cmtest
