/*
 * fake_cmd: the tests' fake cluster-manager daemon as a program of its own,
 * for tests that run whole host programs (the installed example host) rather
 * than calls inside a test process. It serves /tmp/.vantikcmsock with the
 * fake daemon's cluster model, shaped by the options below, prints "ready"
 * on standard output once it accepts connections, and serves until SIGTERM
 * or SIGINT, when it closes everything and removes its socket.
 *
 *   fake_cmd [--node N] [--max-nodes N] [--max-members N] [--cluster NAME]
 *            [--names NAME,NAME,...] [--up N,N,...] [--refuse TYPE]...
 *
 * --refuse TYPE answers the first request of that message type with status
 * -1, so that a host's failure path can be shown. Run it with a private /tmp
 * (tests/isolate.sh): it takes the fixed socket path.
 */
#include <getopt.h>
#include <signal.h>
#include <stdio.h>

#include <cstdlib>
#include <exception>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fake_daemon.h"

namespace {

struct Options {
    ULONG node = 0;
    ULONG maxNodes = 4;
    ULONG maxMembers = 64;
    std::optional<std::string> cluster;
    std::optional<std::vector<std::string>> names;
    std::optional<std::vector<ULONG>> up;
    std::vector<USHORT> refused;
};

std::vector<std::string> SplitList(const std::string &text)
{
    std::vector<std::string> items;
    std::stringstream stream(text);
    for (std::string item; std::getline(stream, item, ',');)
        items.push_back(item);
    return items;
}

ULONG ParseNumber(const std::string &text)
{
    size_t used = 0;
    unsigned long value = std::stoul(text, &used, 0);
    if (used != text.size())
        throw std::invalid_argument("not a number: " + text);
    return static_cast<ULONG>(value);
}

std::vector<ULONG> ParseNumbers(const std::string &text)
{
    std::vector<ULONG> numbers;
    for (const std::string &item : SplitList(text))
        numbers.push_back(ParseNumber(item));
    return numbers;
}

Options ParseOptions(int argc, char **argv)
{
    enum { kNode = 1, kMaxNodes, kMaxMembers, kCluster, kNames, kUp, kRefuse };
    static const struct option longOptions[] = {
        {"node", required_argument, nullptr, kNode},
        {"max-nodes", required_argument, nullptr, kMaxNodes},
        {"max-members", required_argument, nullptr, kMaxMembers},
        {"cluster", required_argument, nullptr, kCluster},
        {"names", required_argument, nullptr, kNames},
        {"up", required_argument, nullptr, kUp},
        {"refuse", required_argument, nullptr, kRefuse},
        {nullptr, 0, nullptr, 0},
    };
    Options options;
    for (int option; (option = getopt_long(argc, argv, "", longOptions, nullptr)) != -1;) {
        switch (option) {
        case kNode: options.node = ParseNumber(optarg); break;
        case kMaxNodes: options.maxNodes = ParseNumber(optarg); break;
        case kMaxMembers: options.maxMembers = ParseNumber(optarg); break;
        case kCluster: options.cluster = optarg; break;
        case kNames: options.names = SplitList(optarg); break;
        case kUp: options.up = ParseNumbers(optarg); break;
        case kRefuse: options.refused.push_back(static_cast<USHORT>(ParseNumber(optarg))); break;
        default: throw std::invalid_argument("unknown option");
        }
    }
    if (optind != argc)
        throw std::invalid_argument(std::string("unexpected argument: ") + argv[optind]);
    return options;
}

void ApplyModel(cmtest::FakeDaemon &daemon, const Options &options)
{
    daemon.SetNodeInfo(options.node, options.maxNodes, options.maxMembers);
    if (options.cluster)
        daemon.SetClusterName(*options.cluster);
    if (options.names)
        daemon.SetNodeNames(*options.names);
    if (options.up)
        daemon.SetUpNodes(*options.up);
    for (USHORT type : options.refused)
        daemon.Script(type, cmtest::Action::Status(-1));
}

/* Blocks until SIGTERM or SIGINT arrives; they are blocked in every thread. */
void WaitForStopSignal(const sigset_t &stopSignals)
{
    int signal = 0;
    while (sigwait(&stopSignals, &signal) != 0) {
    }
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    try {
        options = ParseOptions(argc, argv);
    } catch (const std::exception &e) {
        fprintf(stderr, "fake_cmd: %s\n", e.what());
        return 2;
    }
    /* Blocked before the daemon's thread starts, so that it inherits the mask. */
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    try {
        cmtest::FakeDaemon daemon;
        ApplyModel(daemon, options);
        printf("ready\n");
        fflush(stdout);
        WaitForStopSignal(stopSignals);
        daemon.Stop();
    } catch (const std::exception &e) {
        fprintf(stderr, "fake_cmd: %s\n", e.what());
        return 1;
    }
    return 0;
}
