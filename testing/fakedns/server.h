// A DNS server for tests: UDP and TCP on one address and port, answering A and AAAA questions
// from a table, with names that fail, stay silent or send truncated UDP answers. It records every
// question it was asked.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/netip.h"
#include "base/unique_fd.h"

namespace testing::fakedns {

struct Record {
  std::vector<std::string> a;
  std::vector<std::string> aaaa;
  uint8_t rcode = 0;          // 3: no such name, 2: server failure
  bool truncate_udp = false;  // answer UDP with the truncation flag and nothing else
  bool silent = false;        // never answer
  bool silent_aaaa = false;   // never answer AAAA questions
};

struct Query {
  std::string name;
  uint16_t type = 0;  // 1 A, 28 AAAA
  bool tcp = false;
  friend bool operator==(const Query&, const Query&) = default;
};

class Server {
 public:
  // Listens on addr (port 0 picks a free one, the same for UDP and TCP). Names without a record
  // get "no such name".
  static base::Result<std::unique_ptr<Server>> Start(base::IPAddrPort addr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const base::IPAddrPort& Addr() const { return addr_; }
  void Set(const std::string& name, Record record);
  std::vector<Query> Queries() const;
  // Waits until a question of the type (0: any type) has arrived, or the limit passes (false).
  bool AwaitQuery(uint16_t type, std::chrono::milliseconds limit) const;

 private:
  Server() = default;
  void Serve();
  // The answer to a query message, or nothing when it goes unanswered.
  std::vector<uint8_t> Answer(const std::vector<uint8_t>& query, bool tcp);

  base::IPAddrPort addr_;
  base::UniqueFd udp_, tcp_, stop_;
  mutable std::mutex mu_;
  mutable std::condition_variable asked_;
  std::map<std::string, Record> records_;
  std::vector<Query> queries_;
  std::thread thread_;
};

}  // namespace testing::fakedns
