// Finds secret bytes that the code under test frees without wiping them. A test binary that links
// this package gets its own global operator new and delete; while a Watch is alive, every heap
// block that its thread hands back is searched for the needle just before it is freed, while the
// block is still live. Nothing reads memory after it was freed.
//
//   heapwatch::Watch watch(password);
//   session->CommandRequest("load-shared", msg);
//   msg.Wipe();
//   EXPECT_EQ(watch.Found(), 0u);
//
// Only the watching thread's frees are searched, so a peer thread of the test (a fake server that
// decodes what it is sent) does not count. Blocks from aligned or C allocations are not seen.
#pragma once

#include <cstddef>
#include <string_view>

namespace testing::heapwatch {

inline constexpr size_t kMaxNeedle = 256;

class Watch {
 public:
  // The needle is kept disguised, so the watch's own copy never matches. One watch per thread.
  explicit Watch(std::string_view needle);
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // How many blocks freed so far still held the needle.
  size_t Found() const;
};

}  // namespace testing::heapwatch
