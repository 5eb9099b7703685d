/*
 * Turns the two gateway lists into text or into template values. For the text, Table goes over a
 * list twice, first to find the column widths and then to write the rows; ToValue builds nested
 * maps and lists for a template instead.
 */
#include "cli/text/gateways.h"

#include <algorithm>

#include <fmt/format.h>

namespace cli::text {

namespace {

List ToList(const std::vector<Gateway>& gateways) {
  List out;
  for (const auto& g : gateways) {
    Map m;
    m.emplace("Id", Value(g.Id));
    m.emplace("ID", Value(g.Id));
    m.emplace("Name", Value(g.Name));
    m.emplace("Type", Value(g.Type));
    out.emplace_back(std::move(m));
  }
  return out;
}

// The box characters take several bytes in UTF-8, so the fill constructor of std::string cannot
// repeat them.
std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Pads on the left to width characters (code points), as widths are taken in bytes but padding
// counts characters; nothing is cut.
std::string RightAlign(std::string_view s, size_t width) {
  // Continuation bytes, 10xxxxxx, are not counted: "Zürich" is 7 bytes but 6 characters.
  size_t chars =
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
  return std::string(width > chars ? width - chars : 0, ' ') + std::string(s);
}

// The row layout: name and id right-aligned in their widths.
std::string GenFormat(size_t name_width, size_t id_width, std::string_view name, std::string_view id) {
  return RightAlign(name, name_width) + " │ " + RightAlign(id, id_width) + " │\n";
}

std::string GenSeparator(size_t name_width, size_t id_width) {
  // The extra 1 and 2 cover the spaces around the bars: widths 12 and 2 give 13 and 4 dashes.
  return Repeat("─", name_width + 1) + "┼" + Repeat("─", id_width + 2) + "│\n";
}

std::string Table(std::string_view heading, const std::vector<Gateway>& gateways) {
  if (gateways.empty()) return "";
  // The starting widths are the lengths of the headings "Name/Country" and "ID".
  size_t w = 12, v = 2;
  for (const auto& g : gateways) {
    w = std::max(w, g.Name.size());
    v = std::max(v, g.Id.size());
  }
  std::string out = fmt::format("{}\n", heading);
  out += GenFormat(w, v, "Name/Country", "ID");
  out += GenSeparator(w, v);
  for (const auto& g : gateways) out += GenFormat(w, v, g.Name, g.Id);
  out += "\n";
  return out;
}

}  // namespace

Value ToValue(const GatewaysTemplateData& data) {
  Map m;
  m.emplace("Shared", Value(ToList(data.Shared)));
  m.emplace("Private", Value(ToList(data.Private)));
  return m;
}

std::string RenderBuiltIn(const GatewaysTemplateData& data) {
  return Table("Private gateways:", data.Private) + Table("Shared gateways:", data.Shared);
}

}  // namespace cli::text
