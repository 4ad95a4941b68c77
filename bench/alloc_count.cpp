#include "alloc_count.h"

#include <cstddef>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *ptr, size_t size);
void __libc_free(void *ptr);
}

namespace {
/* initial-exec: reading the counter must never itself allocate TLS. */
__attribute__((tls_model("initial-exec"))) thread_local uint64_t allocations = 0;
} // namespace

uint64_t bench::ThreadAllocations()
{
    return allocations;
}

/* glibc lets a program replace these four; everything else keeps working on glibc's heap. */
extern "C" {
void *malloc(size_t size)
{
    ++allocations;
    return __libc_malloc(size);
}

void *calloc(size_t count, size_t size)
{
    ++allocations;
    return __libc_calloc(count, size);
}

void *realloc(void *ptr, size_t size)
{
    ++allocations;
    return __libc_realloc(ptr, size);
}

void free(void *ptr)
{
    __libc_free(ptr);
}
}
