#pragma once

namespace velloran::testing {

// Counts the heap calls the calling thread makes while it lives: operator new and delete in every
// form, and the C allocation functions (malloc, calloc, realloc, free and the aligned ones), so
// that a std::vector, a std::function that spills, a strdup or a plain malloc all count. The
// counting comes from replacements linked into the test executable (HeapCalls.cpp); in a sanitizer
// build, whose runtime owns the C allocation functions, its allocation hooks count those instead.
class HeapCallCounter {
 public:
  HeapCallCounter();
  ~HeapCallCounter();
  HeapCallCounter(const HeapCallCounter&) = delete;
  HeapCallCounter& operator=(const HeapCallCounter&) = delete;

  int count() const;
};

}  // namespace velloran::testing
