/*
 * Reads version text into numbers, label and build number, writes it back and compares versions.
 * ParseVersion splits off the label at the first dash, checks it, then scans the dotted numbers
 * and gives up at the first breach. An absent minor or patch stays empty rather than 0, and both
 * Equal and Less depend on that difference.
 */
#include "core/version.h"

#include <charconv>
#include <limits>

#include "core/errors.h"

namespace core {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsWord(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

// The build number hides in labels like "test45" or "stg7" (in that order of prefixes); other
// labels carry none. A number too large for a signed 64-bit value is capped there.
uint64_t BuildNumFromLabel(std::string_view label) {
  // Both prefixes may go, but only in this order: "teststg9" gives 9, while "stgtest9" keeps
  // "test9" and gives 0.
  if (label.starts_with("test")) label.remove_prefix(4);
  if (label.starts_with("stg")) label.remove_prefix(3);
  if (label.empty()) return 0;
  for (char c : label) {
    if (!IsDigit(c)) return 0;
  }
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(label.data(), label.data() + label.size(), n);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<int64_t>::max();
  if (ec != std::errc() || ptr != label.data() + label.size()) return 0;
  return static_cast<uint64_t>(n);
}

}  // namespace

std::optional<Version> ParseVersion(std::string_view text) {
  // Each quote is dropped on its own, so text with a quote at one end only is read too.
  if (text.starts_with('"')) text.remove_prefix(1);
  if (text.ends_with('"')) text.remove_suffix(1);

  std::string_view numbers = text;
  std::string_view label;
  bool has_label = false;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    numbers = text.substr(0, dash);
    label = text.substr(dash + 1);
    has_label = true;
  }
  if (has_label) {
    if (label.empty()) return std::nullopt;
    // A second dash lands in the label and is refused here.
    for (char c : label) {
      if (!IsWord(c)) return std::nullopt;
    }
  }

  uint64_t groups[3] = {0, 0, 0};
  size_t count = 0;
  size_t i = 0;
  while (true) {
    if (count == 3) return std::nullopt;
    size_t start = i;
    uint64_t v = 0;
    // Reading a fourth digit is enough to see that a number is too long, and the limit keeps v at
    // 9999 or less.
    while (i < numbers.size() && IsDigit(numbers[i]) && i - start < 4) {
      v = v * 10 + static_cast<uint64_t>(numbers[i] - '0');
      ++i;
    }
    size_t len = i - start;
    // A length of 0 catches empty text and stray dots, as in "1." or "1..2".
    if (len < 1 || len > 3) return std::nullopt;
    groups[count++] = v;
    if (i == numbers.size()) break;
    if (numbers[i] != '.') return std::nullopt;
    ++i;
  }

  Version v;
  v.Major = groups[0];
  if (count >= 2) v.Minor = groups[1];
  if (count == 3) v.Patch = groups[2];
  v.Label = std::string(label);
  v.BuildNum = BuildNumFromLabel(label);
  return v;
}

std::string Version::MajorMinorPatch() const {
  std::string out = std::to_string(Major);
  if (Minor) {
    out += "." + std::to_string(*Minor);
    if (Patch) out += "." + std::to_string(*Patch);
  }
  return out;
}

std::string Version::String() const {
  std::string out = MajorMinorPatch();
  if (!Label.empty()) out += "-" + Label;
  return out;
}

bool Version::Equal(const Version& other) const {
  return Major == other.Major && Minor == other.Minor && Patch == other.Patch && Label == other.Label;
}

base::Result<bool> Version::Less(const Version& other) const {
  // Checked before the majors, so "1" against "2" fails too; the dereferences below rely on it.
  if (!Minor || !Patch || !other.Minor || !other.Patch) return base::Fail(ErrUndefinedComparison);
  if (Major != other.Major) return Major < other.Major;
  if (*Minor != *other.Minor) return *Minor < *other.Minor;
  // Labels play no part: 1.2.3-test5 and 1.2.3-test9 are not Equal, yet neither is less.
  return *Patch < *other.Patch;
}

}  // namespace core
