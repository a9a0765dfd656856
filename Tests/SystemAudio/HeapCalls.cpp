#include "Tests/SystemAudio/HeapCalls.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>

// Every allocation and release of this program goes through the functions below, which count the
// calls a thread makes while it has asked them to.

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELLORAN_SANITIZER_OWNS_MALLOC 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELLORAN_SANITIZER_OWNS_MALLOC 1
#endif
#endif

namespace {

thread_local bool countingHeapCalls = false;
thread_local int heapCalls = 0;

void noteHeapCall() noexcept {
  if (countingHeapCalls) ++heapCalls;
}

}  // namespace

namespace velloran::testing {

HeapCallCounter::HeapCallCounter() {
  heapCalls = 0;
  countingHeapCalls = true;
}

HeapCallCounter::~HeapCallCounter() {
  countingHeapCalls = false;
}

int HeapCallCounter::count() const {
  return heapCalls;
}

}  // namespace velloran::testing

#ifdef VELLORAN_SANITIZER_OWNS_MALLOC

// The sanitizer's runtime replaces the C allocation functions itself; its allocator calls these
// hooks for every allocation and release, C or C++.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*,
                                                                            std::size_t),
                                                         void (*freeHook)(const volatile void*));

namespace {
[[maybe_unused]] const int hooksInstalled = __sanitizer_install_malloc_and_free_hooks(
    [](const volatile void*, std::size_t) { noteHeapCall(); },
    [](const volatile void*) { noteHeapCall(); });
}  // namespace

#else

// glibc's own allocator under its exported internal names, so that the replacements below keep
// one allocator for the whole program, the C library's internal calls included.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* memory, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* memory);
}

namespace {
bool isPowerOfTwo(std::size_t value) {
  return value != 0 && (value & (value - 1)) == 0;
}
}  // namespace

extern "C" {

void* malloc(std::size_t size) noexcept {
  noteHeapCall();
  return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) noexcept {
  noteHeapCall();
  return __libc_calloc(count, size);
}

void* realloc(void* memory, std::size_t size) noexcept {
  noteHeapCall();
  return __libc_realloc(memory, size);
}

void* reallocarray(void* memory, std::size_t count, std::size_t size) noexcept {
  std::size_t bytes = 0;
  if (__builtin_mul_overflow(count, size, &bytes)) {
    errno = ENOMEM;
    return nullptr;
  }
  return realloc(memory, bytes);
}

void free(void* memory) noexcept {
  // Freeing nothing is no heap call.
  if (memory != nullptr) noteHeapCall();
  __libc_free(memory);
}

void* memalign(std::size_t alignment, std::size_t size) noexcept {
  noteHeapCall();
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  noteHeapCall();
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** memory, std::size_t alignment, std::size_t size) noexcept {
  if (!isPowerOfTwo(alignment) || alignment % sizeof(void*) != 0) return EINVAL;
  noteHeapCall();
  void* const allocated = __libc_memalign(alignment, size);
  if (allocated == nullptr) return ENOMEM;
  *memory = allocated;
  return 0;
}

}  // extern "C"

#endif

// operator new and delete in every form, on top of malloc and free (counted above): one more count
// each, which changes nothing for a test that expects none. A sanitizer's runtime brings its own,
// which its hooks count already; with clang's runtime, linked into the program, a second
// definition would not even link.
#ifndef VELLORAN_SANITIZER_OWNS_MALLOC
namespace {

void* allocate(std::size_t size, std::size_t alignment) {
  noteHeapCall();
  const std::size_t rounded =
      (std::max<std::size_t>(size, 1) + alignment - 1) / alignment * alignment;
  void* memory = alignment <= alignof(std::max_align_t) ? std::malloc(rounded)
                                                        : std::aligned_alloc(alignment, rounded);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

void release(void* memory) noexcept {
  if (memory == nullptr) return;
  noteHeapCall();
  std::free(memory);
}

}  // namespace

void* operator new(std::size_t size) {
  return allocate(size, alignof(std::max_align_t));
}
void* operator new[](std::size_t size) {
  return allocate(size, alignof(std::max_align_t));
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size, alignof(std::max_align_t));
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return ::operator new(size, tag);
}
void operator delete(void* memory) noexcept {
  release(memory);
}
void operator delete[](void* memory) noexcept {
  release(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
  release(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
  release(memory);
}
void operator delete(void* memory, std::align_val_t) noexcept {
  release(memory);
}
void operator delete[](void* memory, std::align_val_t) noexcept {
  release(memory);
}
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept {
  release(memory);
}
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept {
  release(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
  release(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
  release(memory);
}

#endif
