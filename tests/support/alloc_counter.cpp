/*
 * Defines malloc, calloc and realloc for the whole program, so the library's calls land here too;
 * each bumps a shared counter while it is armed and forwards to glibc's own __libc_ entry point.
 * Without glibc, or under the address or thread sanitizer, stubs report that nothing is counted.
 */
#include "alloc_counter.h"

#include <cstddef>

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);

namespace {
bool counting = false;
long allocations = 0;
}  // namespace

extern "C" void *malloc(size_t n)
{
    if (counting) ++allocations;
    return __libc_malloc(n);
}
extern "C" void *calloc(size_t n, size_t size)
{
    if (counting) ++allocations;
    return __libc_calloc(n, size);
}
extern "C" void *realloc(void *p, size_t n)
{
    // Counts one even when the block is resized in place.
    if (counting) ++allocations;
    return __libc_realloc(p, n);
}

namespace quorvane::test {
bool allocations_counted() { return true; }
void start_counting_allocations()
{
    allocations = 0;
    counting = true;
}
long stop_counting_allocations()
{
    counting = false;
    return allocations;
}
}  // namespace quorvane::test

#else

namespace quorvane::test {
bool allocations_counted() { return false; }
void start_counting_allocations() {}
long stop_counting_allocations() { return 0; }
}  // namespace quorvane::test

#endif
