/*
 * The per-call cases in a plain timing harness, for the 32-bit build, where
 * Debian has no Google Benchmark. Library and raw repetitions alternate, and
 * which of the two goes first swaps from one repetition to the next, so that
 * both meet the same machine load. One line per case:
 *   Call/NAME  library_us raw_us ratio  library_min library_max raw_min raw_max  allocs_per_call
 * with medians over the repetitions. Arguments: [repetitions] [seconds per repetition].
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "alloc_count.h"
#include "cases.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Timed {
    double seconds = 0;
    uint64_t calls = 0;
    uint64_t allocations = 0;
};

void RunOnce(const bench::Step &step, Timed &into)
{
    bench::StepCost cost = bench::TimeStep(step);
    into.allocations += cost.allocations;
    into.seconds += cost.seconds;
    into.calls++;
}

/* Microseconds per call of one repetition lasting about the given time. */
double Repetition(const bench::Step &step, double seconds, uint64_t &allocations, uint64_t &calls)
{
    Timed timed;
    auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    do {
        for (int i = 0; i < 16; i++)
            RunOnce(step, timed);
    } while (Clock::now() < deadline);
    allocations += timed.allocations;
    calls += timed.calls;
    return timed.seconds * 1e6 / static_cast<double>(timed.calls);
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    double seconds = argc > 2 ? std::atof(argv[2]) : 0.2;
    bench::SetUp();
    for (const bench::Case &c : bench::Cases()) {
        std::vector<double> library, raw;
        uint64_t allocations = 0, calls = 0, rawAllocations = 0, rawCalls = 0;
        /* The side that runs first swaps every repetition: neither always meets the warmer machine. */
        auto runLibrary = [&] { library.push_back(Repetition(c.library, seconds, allocations, calls)); };
        auto runRaw = [&] { raw.push_back(Repetition(c.raw, seconds, rawAllocations, rawCalls)); };
        for (int r = 0; r < repetitions; r++) {
            if (r % 2 == 0) {
                runLibrary();
                runRaw();
            } else {
                runRaw();
                runLibrary();
            }
        }
        double lib = Median(library), base = Median(raw);
        std::printf("Call/%s\t%.3f\t%.3f\t%.3f\t%.3f\t%.3f\t%.3f\t%.3f\t%.3f\n", c.name, lib, base, lib / base,
                    *std::min_element(library.begin(), library.end()),
                    *std::max_element(library.begin(), library.end()),
                    *std::min_element(raw.begin(), raw.end()), *std::max_element(raw.begin(), raw.end()),
                    static_cast<double>(allocations) / static_cast<double>(calls));
    }
    bench::TearDown();
    return 0;
}
