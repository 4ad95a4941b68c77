/*
 * The library against its floor, with Google Benchmark: every request type
 * through the library and through the raw client over the same socket to the
 * same canned responder; the two thread-shared queries at 1 to 16 threads;
 * the wake-up of a status call by an event; heap allocations per call and the
 * descriptors the library holds. Run it with a private /tmp (tests/isolate.sh):
 * the library connects to the fixed socket path there.
 */
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "alloc_count.h"
#include "cases.h"
#include "vezor.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

void SetAllocationCounter(benchmark::State &state, uint64_t allocations)
{
    state.counters["allocs_per_call"] =
        benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
}

/* A call alone in the loop, or with its untimed companions and the clock read around it. */
void RunStep(benchmark::State &state, const bench::Step &step)
{
    uint64_t allocations = 0;
    if (step.before == nullptr && step.after == nullptr) {
        uint64_t start = bench::ThreadAllocations();
        for (auto _ : state)
            step.timed();
        allocations = bench::ThreadAllocations() - start;
    } else {
        for (auto _ : state) {
            bench::StepCost cost = bench::TimeStep(step);
            allocations += cost.allocations;
            state.SetIterationTime(cost.seconds);
        }
    }
    SetAllocationCounter(state, allocations);
}

void RegisterCallCases()
{
    for (const bench::Case &c : bench::Cases()) {
        for (auto [side, step] : {std::pair{"library", c.library}, std::pair{"raw", c.raw}}) {
            std::string name = std::string("Call/") + c.name + "/" + side;
            /* An init-capture: clang before 16 cannot capture a structured binding itself. */
            auto *b = benchmark::RegisterBenchmark(name.c_str(), [step = step](benchmark::State &state) {
                RunStep(state, step);
            });
            b->Unit(benchmark::kMicrosecond);
            if (step.before != nullptr || step.after != nullptr)
                b->UseManualTime();
        }
    }
}

void RunThreaded(benchmark::State &state, void (*call)())
{
    for (auto _ : state)
        call();
    state.SetItemsProcessed(state.iterations());
}

void RegisterThreadCases()
{
    struct Shared {
        const char *name;
        void (*library)();
        void (*raw)();
    };
    for (const Shared &s : {Shared{"NodeState", bench::LibraryNodeState, bench::RawNodeState},
                            Shared{"NodeNames", bench::LibraryNodeNames, bench::RawNodeNames}}) {
        for (auto [side, call] : {std::pair{"library", s.library}, std::pair{"raw", s.raw}}) {
            std::string name = std::string("Threads/") + s.name + "/" + side;
            benchmark::RegisterBenchmark(name.c_str(), [call = call](benchmark::State &state) {
                RunThreaded(state, call);
            })->ThreadRange(1, 16)->UseRealTime()->Unit(benchmark::kMicrosecond);
        }
    }
}

/* The two calls that send nothing: they must scale with the threads. */
void LocalNodeNum(benchmark::State &state)
{
    VANTIKERR error;
    CMNODENUM node = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(CMGetNodeNum(&error, bench::SharedContext(), &node, nullptr, 0));
        benchmark::DoNotOptimize(node);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(LocalNodeNum)->Name("Local/NodeNum")->Threads(1)->Threads(16)->UseRealTime();

void LocalAttributeValue(benchmark::State &state)
{
    VANTIKERR error;
    for (auto _ : state)
        benchmark::DoNotOptimize(CMGetAttributeValue(&error, CMATTRIBUTE_MAX_NODES, nullptr, 0));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(LocalAttributeValue)->Name("Local/AttributeValue")->Threads(1)->Threads(16)->UseRealTime();

/*
 * The machine's own scaling, for comparison: a call into another object that
 * reads shared process state, as the two calls above do, with no library.
 */
__attribute__((noinline)) ULONG ReadSharedState(const ULONG *state)
{
    benchmark::DoNotOptimize(state);
    return *state;
}

void LocalBaseline(benchmark::State &state)
{
    static const ULONG shared = 7;
    for (auto _ : state)
        benchmark::DoNotOptimize(ReadSharedState(&shared));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(LocalBaseline)->Name("Local/Baseline")->Threads(1)->Threads(16)->UseRealTime();

/*
 * Writes one event into a pipe a fixed while after the host said it is about
 * to wait, so that the host is in poll by then, and notes when it wrote.
 */
class EventWriter {
public:
    explicit EventWriter(int fd) : fd_(fd), thread_([this] { Loop(); }) {}
    ~EventWriter()
    {
        Arm(kStop);
        thread_.join();
        close(fd_);
    }

    void Arm(int what = kWrite)
    {
        armed_.store(what);
        armed_.notify_one();
    }
    int64_t WrittenAt() const { return writtenAt_.load(); }

private:
    static constexpr int kIdle = 0, kWrite = 1, kStop = 2;

    void Loop()
    {
        GROUPEVENT event = {};
        event.event = CMGROUPEVENT_RECONFIG;
        event.ValidTime.tv_usec = -1;
        for (;;) {
            armed_.wait(kIdle);
            if (armed_.exchange(kIdle) == kStop)
                return;
            std::this_thread::sleep_for(std::chrono::microseconds(300));
            writtenAt_.store(NowNs());
            bench::Check(write(fd_, &event, sizeof(event)) == sizeof(event), "event write");
        }
    }

    int fd_;
    std::atomic<int> armed_{kIdle};
    std::atomic<int64_t> writtenAt_{0};
    std::thread thread_;
};

void ReportLatencies(benchmark::State &state, std::vector<double> &latencies)
{
    std::sort(latencies.begin(), latencies.end());
    auto at = [&](double q) { return latencies[static_cast<size_t>(q * static_cast<double>(latencies.size() - 1))]; };
    state.counters["p50_us"] = at(0.50) * 1e6;
    state.counters["p99_us"] = at(0.99) * 1e6;
}

/* Write-to-return of a status call blocked on the membership's pipe. */
void WakeupLibrary(benchmark::State &state)
{
    alignas(IMPLGRPHANDLE) static unsigned char handle[sizeof(IMPLGRPHANDLE)];
    VANTIKERR error;
    CMMEMBERNUM member = 0;
    bench::Check(CMGroupJoin(&error, bench::SharedContext(), const_cast<char *>("wake"), &member, nullptr, 0,
                             nullptr, 0, handle, nullptr, 0) == 1,
                 "CMGroupJoin");
    /* The daemon's end of the pipe, opened through the library's own read end. */
    std::string own = "/proc/self/fd/" + std::to_string(reinterpret_cast<LPIMPLGRPHANDLE>(handle)->eventPipe);
    int writeEnd = open(own.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    bench::Check(writeEnd >= 0, "open of the event pipe for writing");
    std::vector<double> latencies;
    {
        EventWriter writer(writeEnd);
        uint64_t allocations = 0;
        for (auto _ : state) {
            CMGROUPMAP map;
            writer.Arm();
            uint64_t start = bench::ThreadAllocations();
            CMGROUPEVENT event = CMGroupGetStatus(&error, handle, &map, 1000, nullptr, 0);
            int64_t end = NowNs();
            allocations += bench::ThreadAllocations() - start;
            bench::Check(event == CMGROUPEVENT_RECONFIG, "CMGroupGetStatus");
            double latency = static_cast<double>(end - writer.WrittenAt()) * 1e-9;
            latencies.push_back(latency);
            state.SetIterationTime(latency);
        }
        SetAllocationCounter(state, allocations);
    }
    bench::Check(CMGroupExit(&error, handle, nullptr, 0) == 1, "CMGroupExit");
    ReportLatencies(state, latencies);
}
BENCHMARK(WakeupLibrary)->Name("Wakeup/library")->UseManualTime()->Unit(benchmark::kMicrosecond);

/* The floor: poll and one read on a FIFO, woken by the same writer. */
void WakeupRaw(benchmark::State &state)
{
    const char *path = "/tmp/bench-raw-wake";
    bench::Check(mkfifo(path, 0600) == 0 || errno == EEXIST, "mkfifo");
    int readEnd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int writeEnd = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    bench::Check(readEnd >= 0 && writeEnd >= 0, "open of the raw FIFO");
    std::vector<double> latencies;
    {
        EventWriter writer(writeEnd);
        for (auto _ : state) {
            GROUPEVENT event;
            writer.Arm();
            pollfd pfd = {readEnd, POLLIN, 0};
            bench::Check(poll(&pfd, 1, 1000) == 1, "poll");
            bench::Check(read(readEnd, &event, sizeof(event)) == sizeof(event), "read");
            int64_t end = NowNs();
            double latency = static_cast<double>(end - writer.WrittenAt()) * 1e-9;
            latencies.push_back(latency);
            state.SetIterationTime(latency);
        }
    }
    close(readEnd);
    ReportLatencies(state, latencies);
}
BENCHMARK(WakeupRaw)->Name("Wakeup/raw")->UseManualTime()->Unit(benchmark::kMicrosecond);

/* The descriptors counted during set-up: the connection, then one per primary membership. */
void Descriptors(benchmark::State &state)
{
    for (auto _ : state) {
    }
    const bench::DescriptorCounts &d = bench::Descriptors();
    state.counters["fds_connection"] = d.withContext - d.beforeContext;
    state.counters["fds_first_membership"] = d.withOneMembership - d.withContext;
    state.counters["fds_second_membership"] = d.withTwoMemberships - d.withOneMembership;
}
BENCHMARK(Descriptors)->Name("Memory/Descriptors")->Iterations(1);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    bench::SetUp();
    RegisterCallCases();
    RegisterThreadCases();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    bench::TearDown();
    return 0;
}
