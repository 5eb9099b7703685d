// Secrets (passwords, tokens, keys) in memory that is locked against swapping, guarded against
// overruns and wiped when released. Their content has no printed form: fmt and test printers show
// only "[secret]", so a secret cannot reach a log by accident.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "base/error.h"

namespace base {

class SecureBuffer {
 public:
  SecureBuffer() = default;
  // size zeroed bytes. Running out of memory for a secret ends the process.
  explicit SecureBuffer(size_t size);
  explicit SecureBuffer(std::span<const uint8_t> bytes);
  SecureBuffer(SecureBuffer&& o) noexcept;
  SecureBuffer& operator=(SecureBuffer&& o) noexcept;
  SecureBuffer(const SecureBuffer&) = delete;
  SecureBuffer& operator=(const SecureBuffer&) = delete;
  ~SecureBuffer() { Clear(); }

  // An explicit copy, so copies of a secret are visible in the code.
  SecureBuffer Clone() const { return SecureBuffer(Bytes()); }

  uint8_t* Data() { return data_; }
  const uint8_t* Data() const { return data_; }
  size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }
  std::span<uint8_t> Bytes() { return {data_, size_}; }
  std::span<const uint8_t> Bytes() const { return {data_, size_}; }

  // Wipes and frees now.
  void Clear();
  // Constant-time comparison of contents.
  bool Equal(const SecureBuffer& o) const;

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// Text secrets. View() hands out the characters for the moment they are needed (to fill a
// request, to derive a key); keep no std::string copies.
class SecureString {
 public:
  SecureString() = default;
  explicit SecureString(std::string_view text)
      : buf_(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size())) {}

  SecureString Clone() const { return SecureString(View()); }
  std::string_view View() const { return {reinterpret_cast<const char*>(buf_.Data()), buf_.Size()}; }
  size_t Size() const { return buf_.Size(); }
  bool Empty() const { return buf_.Empty(); }
  void Clear() { buf_.Clear(); }
  bool Equal(const SecureString& o) const { return buf_.Equal(o.buf_); }
  friend bool operator==(const SecureString& a, const SecureString& b) { return a.Equal(b); }

 private:
  SecureBuffer buf_;
};

// The purge at shut-down: wipes every live secure buffer of the process and unlocks its pages.
// Every buffer registers its memory when it takes it and unregisters before it frees it, under
// one lock, so the purge never touches released memory. A purged buffer stays allocated, zeroed,
// until its owner releases it; buffers made after the purge are ordinary again.
void PurgeSecureBuffers();

// How many secure buffers hold memory now.
size_t LiveSecureBuffers();

// Wipes any ordinary memory that held secret bytes (a read buffer, a parsed field).
void WipeMemory(void* p, size_t n);

// Wipes the whole buffer of a string that held secret bytes (up to its capacity, so what an
// earlier, longer content left behind goes too) and empties it.
void WipeString(std::string& s);

// Appends to a string that holds secret bytes. When the buffer has to grow, the old one is wiped
// before it is freed, so building a secret text leaves no stale copy on the heap. more must not
// point into out.
void AppendWiped(std::string& out, std::string_view more);

// Test printers (gtest looks these up): never the content.
inline void PrintTo(const SecureBuffer&, std::ostream* os) { *os << "[secret]"; }
inline void PrintTo(const SecureString&, std::ostream* os) { *os << "[secret]"; }

}  // namespace base

template <>
struct fmt::formatter<base::SecureBuffer> : fmt::formatter<fmt::string_view> {
  auto format(const base::SecureBuffer&, fmt::format_context& ctx) const {
    return base::FormatText(*this, "[secret]", ctx);
  }
};
template <>
struct fmt::formatter<base::SecureString> : fmt::formatter<fmt::string_view> {
  auto format(const base::SecureString&, fmt::format_context& ctx) const {
    return base::FormatText(*this, "[secret]", ctx);
  }
};
