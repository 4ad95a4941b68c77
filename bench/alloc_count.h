/*
 * Heap allocations counted per thread: the benchmark binary replaces malloc,
 * calloc and realloc, so every allocation the library makes on the calling
 * thread (operator new included, which ends in malloc) is seen here, and the
 * responder's or other threads' allocations are not.
 */
#ifndef BENCH_ALLOC_COUNT_H
#define BENCH_ALLOC_COUNT_H

#include <cstdint>

namespace bench {

/* Allocations made by the calling thread since it started. */
uint64_t ThreadAllocations();

} // namespace bench

#endif
