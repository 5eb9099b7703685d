#include "base/secret.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>

namespace base {
namespace {

// The live buffers' memory, by address. Built in place and never destroyed, so buffers with static
// storage may still register and unregister while the process ends.
class Registry {
 public:
  static Registry& Get() {
    alignas(Registry) static unsigned char storage[sizeof(Registry)];
    static Registry* const registry = ::new (storage) Registry();
    return *registry;
  }

  void Add(uint8_t* p, size_t size) {
    std::lock_guard lock(mu_);
    live_.emplace(p, size);
  }
  void Remove(uint8_t* p) {
    std::lock_guard lock(mu_);
    live_.erase(p);
  }
  void Purge() {
    std::lock_guard lock(mu_);
    // sodium_munlock wipes the bytes before it unlocks their pages.
    for (const auto& [p, size] : live_) sodium_munlock(p, size);
  }
  size_t Size() {
    std::lock_guard lock(mu_);
    return live_.size();
  }

 private:
  std::mutex mu_;
  std::unordered_map<uint8_t*, size_t> live_;
};

uint8_t* Allocate(size_t size) {
  static const bool ready = sodium_init() >= 0;
  if (!ready) {
    std::fputs("secure memory: libsodium failed to start\n", stderr);
    std::abort();
  }
  void* p = sodium_malloc(size);
  if (!p) {
    std::fputs("secure memory: out of memory\n", stderr);
    std::abort();
  }
  std::memset(p, 0, size);
  Registry::Get().Add(static_cast<uint8_t*>(p), size);
  return static_cast<uint8_t*>(p);
}

}  // namespace

SecureBuffer::SecureBuffer(size_t size) {
  if (size == 0) return;
  data_ = Allocate(size);
  size_ = size;
}

SecureBuffer::SecureBuffer(std::span<const uint8_t> bytes) : SecureBuffer(bytes.size()) {
  if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
}

SecureBuffer::SecureBuffer(SecureBuffer&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}

SecureBuffer& SecureBuffer::operator=(SecureBuffer&& o) noexcept {
  if (this != &o) {
    Clear();
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

void SecureBuffer::Clear() {
  if (!data_) return;
  Registry::Get().Remove(data_);
  sodium_memzero(data_, size_);
  sodium_free(data_);
  data_ = nullptr;
  size_ = 0;
}

bool SecureBuffer::Equal(const SecureBuffer& o) const {
  if (size_ != o.size_) return false;
  return size_ == 0 || sodium_memcmp(data_, o.data_, size_) == 0;
}

void PurgeSecureBuffers() { Registry::Get().Purge(); }

size_t LiveSecureBuffers() { return Registry::Get().Size(); }

void WipeMemory(void* p, size_t n) {
  if (p && n) sodium_memzero(p, n);
}

void WipeString(std::string& s) {
  // Growing to the capacity never reallocates, and makes every byte of the buffer part of the
  // content, so all of it can be wiped through the string's own interface.
  s.resize(s.capacity());
  WipeMemory(s.data(), s.size());
  s.clear();
}

void AppendWiped(std::string& out, std::string_view more) {
  if (more.size() > out.capacity() - out.size()) {
    std::string grown;
    grown.reserve(std::max(out.size() + more.size(), 2 * out.capacity()));
    grown.append(out);
    WipeString(out);
    out = std::move(grown);
  }
  out.append(more);
}

}  // namespace base
