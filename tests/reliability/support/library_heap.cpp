/*
 * Wraps the C allocation functions and keeps a set of the live blocks that were requested directly
 * by the library's code. CountLibraryHeap looks up the address range of that code; each allocating
 * wrapper then compares its return address with the range and records a match through Track, while
 * free and realloc take blocks out through Untrack. The set and its spin lock are shared by the
 * wrappers on all threads. The library has to be loaded before counting starts, or its range is
 * not found.
 */
#include "library_heap.h"

#include <dlfcn.h>
#include <link.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)

namespace cmrel {
bool CountLibraryHeap() { return false; }
size_t LibraryBlocksLive() { return 0; }
size_t LibraryBlocksMade() { return 0; }
} // namespace cmrel

#else

// The glibc entry points behind the public names. The wrappers need them because calling malloc
// from within malloc would recurse.
extern "C" void *__libc_malloc(size_t size);
extern "C" void *__libc_calloc(size_t count, size_t size);
extern "C" void *__libc_realloc(void *block, size_t size);
extern "C" void __libc_free(void *block);

namespace {

/* The library's code, once counting has started; empty before. */
std::atomic<uintptr_t> codeStart{0}, codeEnd{0};

/* Live library blocks: an open-addressing set that never allocates. */
constexpr size_t kSlots = 1 << 16;
// Zero marks a free slot, which works because Track turns null away.
uintptr_t slots[kSlots];
std::atomic_flag busy = ATOMIC_FLAG_INIT;
std::atomic<size_t> live{0}, made{0};

// Not recursive: code that holds it must not allocate or free, since the wrappers may take it
// again.
class SpinLock {
public:
    SpinLock() { while (busy.test_and_set(std::memory_order_acquire)) {} }
    ~SpinLock() { busy.clear(std::memory_order_release); }
};

// Drops the low four bits, which are zero in 16-byte aligned blocks, and spreads neighbours: 0x10
// goes to slot 31153 and 0x20 to slot 62306.
size_t SlotOf(uintptr_t block) { return (block >> 4) * 2654435761u % kSlots; }

bool FromLibrary(void *caller)
{
    uintptr_t at = reinterpret_cast<uintptr_t>(caller);
    // While both bounds are 0 no address lies below the end, so nothing is tracked.
    return at >= codeStart.load(std::memory_order_relaxed) && at < codeEnd.load(std::memory_order_relaxed);
}

void Track(void *block)
{
    if (block == nullptr)
        return;
    uintptr_t b = reinterpret_cast<uintptr_t>(block);
    SpinLock lock;
    for (size_t i = SlotOf(b), n = 0; n < kSlots; i = (i + 1) % kSlots, n++) {
        if (slots[i] == 0) {
            slots[i] = b;
            live++;
            made++;
            return;
        }
    }
    abort(); /* more live library blocks than the table holds */
}

/* Removes the block when it is a library block; keeps the probe chains whole. */
bool Untrack(void *block)
{
    if (block == nullptr || live.load(std::memory_order_relaxed) == 0)
        return false;
    uintptr_t b = reinterpret_cast<uintptr_t>(block);
    SpinLock lock;
    size_t i = SlotOf(b);
    for (size_t n = 0; n < kSlots && slots[i] != 0; i = (i + 1) % kSlots, n++) {
        if (slots[i] != b)
            continue;
        // A bare hole would hide later entries. If A and B both hash to slot 5 and sit in 5 and 6,
        // removing A would end a search for B at the empty slot 5; placing B again moves it to 5.
        slots[i] = 0;
        live--;
        /* Re-place the entries of the chain behind the hole. */
        for (size_t j = (i + 1) % kSlots; slots[j] != 0; j = (j + 1) % kSlots) {
            uintptr_t moved = slots[j];
            slots[j] = 0;
            size_t k = SlotOf(moved);
            while (slots[k] != 0)
                k = (k + 1) % kSlots;
            slots[k] = moved;
        }
        return true;
    }
    return false;
}

/* The executable segment of the loaded object whose file is rizuzodi.so. */
int FindCode(struct dl_phdr_info *info, size_t, void *)
{
    // The slash is part of the comparison, so a file whose name merely ends in the same text does
    // not match.
    const char *name = info->dlpi_name != nullptr ? strrchr(info->dlpi_name, '/') : nullptr;
    if (name == nullptr || strcmp(name, "/rizuzodi.so") != 0)
        return 0;
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr) &segment = info->dlpi_phdr[i];
        if (segment.p_type == PT_LOAD && (segment.p_flags & PF_X)) {
            codeEnd = info->dlpi_addr + segment.p_vaddr + segment.p_memsz;
            codeStart = info->dlpi_addr + segment.p_vaddr;
            return 1;
        }
    }
    return 0;
}

} // namespace

extern "C" void *malloc(size_t size) noexcept
{
    void *block = __libc_malloc(size);
    // The return address must be taken in the wrapper itself; in a helper it could point back into
    // this file.
    if (FromLibrary(__builtin_return_address(0)))
        Track(block);
    return block;
}

extern "C" void *calloc(size_t count, size_t size) noexcept
{
    void *block = __libc_calloc(count, size);
    if (FromLibrary(__builtin_return_address(0)))
        Track(block);
    return block;
}

extern "C" void *realloc(void *old, size_t size) noexcept
{
    // Untracked before the call, because once the old block is released another thread may be
    // given the same address and track it.
    bool tracked = Untrack(old);
    void *block = __libc_realloc(old, size);
    if (block == nullptr && size != 0 && tracked)
        Track(old); /* a failed realloc keeps the old block */
    else if (tracked || FromLibrary(__builtin_return_address(0)))
        Track(block);
    return block;
}

extern "C" void free(void *block) noexcept
{
    Untrack(block);
    __libc_free(block);
}

// Needed as a wrapper of its own: the allocation inside glibc's strdup would have a return address
// in glibc, not in the library.
extern "C" char *strdup(const char *text) noexcept
{
    size_t size = strlen(text) + 1;
    char *copy = static_cast<char *>(__libc_malloc(size));
    if (copy != nullptr) {
        memcpy(copy, text, size);
        if (FromLibrary(__builtin_return_address(0)))
            Track(copy);
    }
    return copy;
}

namespace cmrel {

bool CountLibraryHeap()
{
    return dl_iterate_phdr(FindCode, nullptr) == 1;
}

size_t LibraryBlocksLive() { return live.load(); }
size_t LibraryBlocksMade() { return made.load(); }

} // namespace cmrel

#endif
