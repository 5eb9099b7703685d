// For tests of the store and of what runs on it: a private directory, raw reads of the database
// file.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "store/sqlite.h"
#include "testing/tempdir/temp_dir.h"

namespace testing::storefiles {

// A directory of the test's own, memory-backed when the host has it: the tests check contents,
// not disk syncs.
class TempDir : public ::testing::tempdir::TempDir {
 public:
  TempDir() : ::testing::tempdir::TempDir(Backing::kMemory), path_(::testing::tempdir::TempDir::path()) {}
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string ReadFile(const std::string& path) { return base::ReadFile(path).value_or(""); }

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Every row of a query as texts (NULL as "NULL"), read over a connection of its own.
inline std::vector<std::vector<std::string>> Query(const std::string& path, const std::optional<std::string>& key,
                                                   const std::string& sql) {
  std::vector<std::vector<std::string>> out;
  auto conn = store::Connection::Open(path, key);
  if (!conn) {
    ADD_FAILURE() << conn.error().Text();
    return out;
  }
  auto stmt = (*conn)->Prepare(sql);
  if (!stmt) {
    ADD_FAILURE() << stmt.error().Text();
    return out;
  }
  for (;;) {
    auto row = (*stmt)->Step();
    if (!row) {
      ADD_FAILURE() << row.error().Text();
      break;
    }
    if (!*row) break;
    std::vector<std::string> cols;
    for (int i = 0; i < (*stmt)->ColumnCount(); ++i) {
      store::Value v = (*stmt)->Column(i);
      if (std::holds_alternative<std::monostate>(v)) {
        cols.push_back("NULL");
      } else if (auto* s = std::get_if<std::string>(&v)) {
        cols.push_back(*s);
      } else if (auto* n = std::get_if<int64_t>(&v)) {
        cols.push_back(std::to_string(*n));
      } else {
        cols.push_back(fmt::format("{}", std::get<double>(v)));
      }
    }
    out.push_back(std::move(cols));
  }
  (*stmt)->Reset();
  return out;
}

}  // namespace testing::storefiles
