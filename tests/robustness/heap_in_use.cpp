/*
 * Gives leak tests two process-wide readings, live heap bytes and open descriptors, meant to be
 * compared before and after some work. Without AddressSanitizer the allocation functions defined
 * here forward to glibc's __libc_ entry points and share one atomic total. Each block counts at
 * its malloc_usable_size, which may exceed the size asked for, so that free can subtract exactly
 * what malloc added.
 */
#include "heap_in_use.h"

#include <dirent.h>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
// From the AddressSanitizer runtime (its header does not come with g++).
extern "C" size_t __sanitizer_get_current_allocated_bytes();

long quorvane::test::heap_in_use()
{
    return static_cast<long>(__sanitizer_get_current_allocated_bytes());
}

#else
#include <malloc.h>

#include <atomic>

namespace {
std::atomic<long> g_live_bytes{0};
}

long quorvane::test::heap_in_use() { return g_live_bytes.load(); }

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);

static void *counted(void *p)
{
    if (p) g_live_bytes += static_cast<long>(malloc_usable_size(p));
    return p;
}

void *malloc(size_t n) { return counted(__libc_malloc(n)); }
void *calloc(size_t n, size_t size) { return counted(__libc_calloc(n, size)); }
void free(void *p)
{
    if (p) g_live_bytes -= static_cast<long>(malloc_usable_size(p));
    __libc_free(p);
}
void *realloc(void *p, size_t n)
{
    // Read before the call, because p may no longer be a valid block after it.
    const long before = p ? static_cast<long>(malloc_usable_size(p)) : 0;
    void *q = __libc_realloc(p, n);
    // A null result with n above 0 means the old block is still live, so the total stays. Going
    // from 24 usable bytes to 40 adds 16.
    if (q || n == 0) g_live_bytes += (q ? static_cast<long>(malloc_usable_size(q)) : 0) - before;
    return q;
}
void *memalign(size_t align, size_t n) { return counted(__libc_memalign(align, n)); }
void *aligned_alloc(size_t align, size_t n) { return counted(__libc_memalign(align, n)); }
int posix_memalign(void **out, size_t align, size_t n)
{
    void *p = __libc_memalign(align, n);
    if (!p) return 12;  // ENOMEM
    *out = counted(p);
    return 0;
}
}  // extern "C"
#endif

int quorvane::test::open_descriptors()
{
    DIR *d = opendir("/proc/self/fd");
    if (!d) return -1;
    int n = 0;
    while (readdir(d)) ++n;
    closedir(d);
    return n;
}
