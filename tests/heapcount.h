// The bytes the test binary holds through operator new, as malloc rounds
// them up: its own count (test_allocation.cpp replaces the global operator
// new), so that it holds under a sanitizer's allocator as well as glibc's.
#ifndef VELMOR_HEAPCOUNT_H
#define VELMOR_HEAPCOUNT_H

long long LiveHeapBytes();

#endif
