// A command line from fuzz input: the words between zero bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

inline std::vector<std::string> WordsOf(const uint8_t* data, size_t size) {
  std::vector<std::string> words(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      words.emplace_back();
    } else {
      words.back().push_back(static_cast<char>(data[i]));
    }
  }
  return words;
}
