/*
 * Records seen counters as bits in a ring that advances with the highest accepted counter.
 */
#include "engine/replay/replay.h"

#include <algorithm>

namespace engine::replay {

void Filter::Reset() {
  last_ = 0;
  // The other blocks are cleared when the window first moves onto them.
  ring_[0] = 0;
}

bool Filter::ValidateCounter(uint64_t counter, uint64_t limit) {
  if (counter >= limit) return false;
  uint64_t index_block = counter >> kBlockBitsLog;
  if (counter > last_) {
    uint64_t current = last_ >> kBlockBitsLog;
    // One lap of 128 blocks clears everything; moving from 100 to 200 clears blocks 2 and 3.
    uint64_t diff = std::min(index_block - current, kRingBlocks);
    for (uint64_t i = current + 1; i <= current + diff; ++i) ring_[i & kBlockMask] = 0;
    last_ = counter;
  } else if (last_ - counter > kWindowSize) {
    return false;
  }
  // At most 127 blocks behind the newest, so not yet reused.
  uint64_t& block = ring_[index_block & kBlockMask];
  uint64_t bit = uint64_t{1} << (counter & (kBlockBits - 1));
  uint64_t old = block;
  block |= bit;
  return (old & bit) == 0;
}

}  // namespace engine::replay
