/*
 * Counts the heap blocks the library holds: malloc, calloc, realloc and
 * strdup are interposed in the test executable (support/library_heap.cpp,
 * linked into the leak suite only), and a block counts when the call came
 * straight from code of rizuzodi.so, until it is freed. Not available in
 * the AddressSanitizer build, whose runtime owns the allocator; there
 * LeakSanitizer checks every block at exit instead.
 */
#ifndef CMREL_LIBRARY_HEAP_H
#define CMREL_LIBRARY_HEAP_H

#include <cstddef>

namespace cmrel {

/* Starts counting; false where the allocator cannot be interposed. */
bool CountLibraryHeap();
/* Blocks made by the library and not yet freed. */
size_t LibraryBlocksLive();
/* Blocks the library made since counting started. */
size_t LibraryBlocksMade();

} // namespace cmrel

#endif /* CMREL_LIBRARY_HEAP_H */
