// Bytes in live heap blocks of the whole process, the library and the HDF4
// library included.  Under AddressSanitizer the count is its allocator's;
// otherwise heap_in_use.cpp, linked into the test executable, interposes the
// C allocator over glibc's and counts every allocation and release.
// mallinfo2 will not do, since it counts blocks parked in glibc's
// per-thread cache as in use.
#ifndef QUORVANE_TESTS_HEAP_IN_USE_H
#define QUORVANE_TESTS_HEAP_IN_USE_H

namespace quorvane::test {

long heap_in_use();

// Descriptors this process has open (entries of /proc/self/fd), or -1.
int open_descriptors();

}  // namespace quorvane::test

#endif
