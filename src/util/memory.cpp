/*
 * Raises glibc's mmap and trim thresholds; other C libraries are untouched.
 */
#include "util/memory.h"

#include <malloc.h>

namespace zelka {

void tune_allocator_for_documents() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
#endif
}

}  // namespace zelka
