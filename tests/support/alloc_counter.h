// Counts the process's malloc, calloc and realloc calls while armed: the
// library's promise to allocate nothing on its steady paths.  Link the
// object library quorvane_alloc_counter into the test.
#ifndef QUORVANE_TESTS_ALLOC_COUNTER_H
#define QUORVANE_TESTS_ALLOC_COUNTER_H

namespace quorvane::test {

// False where the count cannot be taken (the sanitizer build has its own
// allocator; only glibc's is interposed): the test should skip.
bool allocations_counted();

// Arms the count from 0.
void start_counting_allocations();

// Disarms it; the allocations since the start.
long stop_counting_allocations();

}  // namespace quorvane::test

#endif
