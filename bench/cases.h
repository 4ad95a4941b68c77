/*
 * The per-call cases: each request type once through the library and once
 * through the raw client, against the same responder. Both drivers (Google
 * Benchmark on x86-64, the plain timing harness on 32-bit x86) run this table.
 */
#ifndef BENCH_CASES_H
#define BENCH_CASES_H

#include <vector>

#include "cmapi.h"

namespace bench {

/*
 * A case's timed call, with the untimed calls that must surround it: a join
 * is measured alone and then left, an exit is measured after an untimed join.
 */
struct Step {
    void (*timed)();
    void (*before)() = nullptr;
    void (*after)() = nullptr;
};

/* What one timed call cost: the clock read around it, and the heap blocks it took. */
struct StepCost {
    double seconds;
    uint64_t allocations;
};
/* Runs the step once: its untimed companions around the measured call. */
StepCost TimeStep(const Step &step);

struct Case {
    const char *name;
    Step library;
    Step raw;
};

/* Descriptors the process held at each point of set-up. */
struct DescriptorCounts {
    int beforeContext;
    int withContext;
    int withOneMembership;
    int withTwoMemberships;
};

/* Starts the responder, creates the shared context and a primary membership. */
void SetUp();
/* Leaves, deletes the context and stops the responder. */
void TearDown();

const std::vector<Case> &Cases();
const DescriptorCounts &Descriptors();

/* The shared context and primary membership, for the drivers' own cases. */
CMCONTEXT SharedContext();
CMPHANDLE SharedMembership();

/* The two calls the thread cases run, each through the library and raw. */
void LibraryNodeState();
void RawNodeState();
void LibraryNodeNames();
void RawNodeNames();

/* Ends the process with a message naming the call that failed. */
void Check(bool ok, const char *what);

} // namespace bench

#endif
