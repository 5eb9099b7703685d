// The daemon's own line format:
//   INFO[0012] starting daemon                          component=daemon app_version=3.0.0
#pragma once

#include <string>
#include <string_view>

#include "base/time.h"
#include "log/structured.h"

namespace logging {

// The moment the process started: the reference of the seconds printed in every line. Taken
// while the program's static objects are initialised and only read afterwards.
base::Time StartTime();

class LineFormatter final : public Formatter {
 public:
  // Lines are coloured when Terminal is set.
  bool Terminal = false;
  // The reference of the printed seconds for an entry without a monotonic reading; the process
  // start unless a test sets another.
  base::Time Start = StartTime();

  std::string Format(const Entry& entry) const override;
  // text wrapped in the colour escape of the severity.
  std::string applyColor(std::string_view text, Severity s) const;
};

// Replaces every character that could end a line or drive a terminal (C0 and C1 controls, DEL,
// bytes that are not UTF-8) by a visible escape, so that text from outside cannot forge lines.
std::string EscapeControl(std::string_view text);

// Unicode code points in text; each byte that is not part of a valid UTF-8 sequence counts one.
size_t CodePoints(std::string_view text);

}  // namespace logging
