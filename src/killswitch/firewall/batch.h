// One nftables transaction: messages queued between a batch begin and a batch end, sent in one
// datagram, applied by the kernel entirely or not at all.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "killswitch/firewall/tables.h"

struct nlmsghdr;

namespace killswitch::firewall {

class Batch {
 public:
  Batch();

  // Removes the inet table when it exists: an add of the table (which leaves an existing one as
  // it is) followed by its deletion, so the transaction succeeds either way.
  void DeleteTableIfPresent(std::string_view table);
  // Removes the inet table; the transaction fails when there is none.
  void DeleteTable(std::string_view table);
  // Adds the table with its sets, elements, chains and rules. The transaction fails when an inet
  // table of that name remains in force.
  void AddTable(const Table& table);
  // Appends one rule to a chain of a table.
  void AddRule(std::string_view table, const Rule& rule);

  // Closes the batch; the bytes to send. Nothing may be queued afterwards.
  std::span<const char> Finish();
  // Messages queued so far, batch begin and end not counted.
  size_t messages() const { return messages_; }

 private:
  // Reserves room for one message and returns where it starts.
  char* Reserve();
  void Commit(const nlmsghdr* nlh);
  uint32_t NextSeq() { return seq_++; }

  std::vector<char> buf_;
  size_t len_ = 0;
  uint32_t seq_ = 1;
  size_t messages_ = 0;
  uint32_t set_ids_ = 0;
  bool finished_ = false;
};

}  // namespace killswitch::firewall
