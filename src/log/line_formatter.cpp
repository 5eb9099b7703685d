/*
 * Turns one log entry into one line of text that ends in its only line feed. Format orders the
 * fields, escapes everything that came from the caller, pads the message to a column of 40 and
 * adds colours last. EscapeControl and CodePoints walk the text with the same decoder, where a
 * length of 0 marks an invalid byte that is then consumed alone.
 */
#include "log/line_formatter.h"

#include <fmt/format.h>

#include "base/utf8.h"

#include <cctype>
#include <vector>

namespace logging {
namespace {

// Taken during static initialisation so that the seconds count from process start, not from the
// first use of the logger.
[[maybe_unused]] const bool kStartTaken = (StartTime(), true);

// Panic, fatal and values outside the enum share the colour of info.
int ColorOf(Severity s) {
  switch (s) {
    case Severity::kError: return 31;
    case Severity::kWarning: return 33;
    case Severity::kDebug: return 34;
    case Severity::kTrace: return 36;
    default: return 37;
  }
}

}  // namespace

base::Time StartTime() {
  // A local static is set by the first call, so the time is valid even if another file's static
  // initialiser asks for it earlier.
  static const base::Time start = SystemNow();
  return start;
}

size_t CodePoints(std::string_view text) {
  size_t count = 0;
  while (!text.empty()) {
    char32_t cp;
    size_t n = base::DecodeRune(text, &cp);
    // An invalid byte still advances by one, otherwise the loop would not end.
    text.remove_prefix(n == 0 ? 1 : n);
    ++count;
  }
  return count;
}

std::string EscapeControl(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    char32_t cp;
    size_t n = base::DecodeRune(text, &cp);
    // Only one byte is consumed, and decoding starts afresh at the next: the truncated sequence e2
    // 98 becomes \xe2\x98.
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    switch (cp) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
        } else if (cp >= 0x80 && cp <= 0x9F) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        } else {
          out.append(text.substr(0, n));
        }
    }
    text.remove_prefix(n);
  }
  return out;
}

std::string LineFormatter::applyColor(std::string_view text, Severity s) const {
  return fmt::format("\33[{}m{}\33[0m", ColorOf(s), text);
}

std::string LineFormatter::Format(const Entry& entry) const {
  // component and procedure lead; std::map already holds the rest in byte order.
  std::vector<const Fields::value_type*> order;
  order.reserve(entry.fields.size());
  for (const char* lead : {"component", "procedure"}) {
    // The pointers refer into entry.fields, which outlives this call, so no text is copied.
    if (auto it = entry.fields.find(lead); it != entry.fields.end()) order.push_back(&*it);
  }
  for (const auto& kv : entry.fields) {
    if (kv.first != "component" && kv.first != "procedure") order.push_back(&kv);
  }

  // Four letters keep the column fixed: "warning" becomes WARN.
  std::string level(SeverityText(entry.severity).substr(0, 4));
  for (char& c : level) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  std::string_view raw = entry.message;
  // Removes one line feed only; a second one stays and is escaped.
  if (raw.ends_with('\n')) raw.remove_suffix(1);
  std::string message = EscapeControl(raw);

  // Must follow the upper-casing, which would turn the m that ends the colour escape into M.
  if (Terminal) level = applyColor(level, entry.severity);

  // The monotonic reading when there is one: a step of the wall clock must not move or negate it.
  const base::Duration since = entry.elapsed ? *entry.elapsed : entry.time.Sub(Start);
  // Truncates rather than rounds: 1999 ms prints as 0001.
  int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();

  std::string out = fmt::format("{}[{:04d}] {}", level, seconds, message);
  // Measured after escaping, as that is what is shown: a line feed inside the message takes two
  // columns.
  size_t width = CodePoints(message);
  if (width < 40) out.append(40 - width, ' ');

  for (const auto* kv : order) {
    std::string key = EscapeControl(kv->first) + "=";
    out += ' ';
    // The key is escaped before it is coloured; the other way round the colour escape itself would
    // be made visible.
    out += Terminal ? applyColor(key, entry.severity) : key;
    out += EscapeControl(kv->second);
  }
  out += '\n';
  return out;
}

}  // namespace logging
