/*
 * Replaces the global operator new and delete with forms over malloc and free, so that a block can
 * be searched for a watched byte string before it is freed. A Watch fills a thread-local State and
 * points t_watch at it. The deletes below go through Release, which runs Inspect on the block and
 * then frees it; on a thread without a watch Inspect returns at once.
 */
#include "testing/heapwatch/heapwatch.h"

#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <new>

namespace testing::heapwatch {
namespace {

// Stored needle bytes are XORed with this: 'A' (0x41) is kept as 0x1B.
constexpr uint8_t kVeil = 0x5A;

struct State {
  uint8_t veiled[kMaxNeedle];
  size_t size = 0;
  size_t found = 0;
  bool busy = false;
};

thread_local State* t_watch = nullptr;

// Searched in place, without allocating: this runs inside operator delete.
void Inspect(const void* p, size_t n) {
  State* w = t_watch;
  if (!w || w->busy || !p || w->size == 0 || n < w->size) return;
  w->busy = true;
  const auto* b = static_cast<const uint8_t*>(p);
  // A needle of 3 bytes in a block of 8 is tried at offsets 0 to 5. The first match ends the
  // search, so a block counts once however often it holds the needle.
  for (size_t i = 0; i + w->size <= n; ++i) {
    size_t k = 0;
    while (k < w->size && (b[i + k] ^ kVeil) == w->veiled[k]) ++k;
    if (k == w->size) {
      ++w->found;
      break;
    }
  }
  w->busy = false;
}

void* Allocate(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}

void Release(void* p, size_t n) {
  if (!p) return;
  // Unsized deletes pass 0, and the allocator's usable size stands in. It can exceed what was
  // asked for, so the slack at the end is searched too.
  Inspect(p, n ? n : malloc_usable_size(p));
  std::free(p);
}

}  // namespace

Watch::Watch(std::string_view needle) {
  if (t_watch || needle.empty() || needle.size() > kMaxNeedle) std::abort();
  // Static storage keeps the state off the heap, and the reset starts a new watch with a count of
  // zero.
  static thread_local State state;
  state = State{};
  for (size_t i = 0; i < needle.size(); ++i) state.veiled[i] = static_cast<uint8_t>(needle[i]) ^ kVeil;
  state.size = needle.size();
  t_watch = &state;
}

Watch::~Watch() { t_watch = nullptr; }

size_t Watch::Found() const { return t_watch ? t_watch->found : 0; }

}  // namespace testing::heapwatch

// The replaceable allocation functions, all over malloc and free so that every pair matches
// (also under the address sanitizer). The aligned forms keep the library's own pair.
void* operator new(size_t n) { return testing::heapwatch::Allocate(n); }
void* operator new[](size_t n) { return testing::heapwatch::Allocate(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void operator delete(void* p) noexcept { testing::heapwatch::Release(p, 0); }
void operator delete[](void* p) noexcept { testing::heapwatch::Release(p, 0); }
void operator delete(void* p, size_t n) noexcept { testing::heapwatch::Release(p, n); }
void operator delete[](void* p, size_t n) noexcept { testing::heapwatch::Release(p, n); }
void operator delete(void* p, const std::nothrow_t&) noexcept { testing::heapwatch::Release(p, 0); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { testing::heapwatch::Release(p, 0); }
