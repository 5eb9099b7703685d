/*
 * Turns the iso-codes JSON list into a map from two-letter code to display name. GetCountryNames
 * reads and parses the file, then hands each object in the "3166-1" array to NormaliseCountryName,
 * which reads its members through Field. Parsing runs without exceptions, so invalid JSON comes
 * back as an error result, as does an unreadable file.
 */
#include "isocodes/isocodes.h"

#include <nlohmann/json.hpp>

#include "base/file.h"

namespace isocodes {

const base::Error ErrNoCountries = base::NewError("failed to parse countries");

namespace {

// A missing member and one that is not a string both give "", so callers test only for empty.
std::string Field(const nlohmann::json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// The name users know a country by where the list gives only its formal name.
std::string NormaliseCountryName(const nlohmann::json& entry) {
  std::string common = Field(entry, "common_name");
  if (!common.empty()) return common;
  std::string code = Field(entry, "alpha_2");
  std::string name;
  if (code == "CD") name = "DR Congo";
  else if (code == "FM") name = Field(entry, "official_name");
  else if (code == "IR") name = "Iran";
  else if (code == "KP") name = "North Korea";
  else if (code == "KR") name = "South Korea";
  else if (code == "MK") name = "North Macedonia";
  else if (code == "PS") name = "Palestine";
  else if (code == "SZ") name = "Eswatini";
  // An "FM" entry without official_name is still empty here and falls through to its plain name.
  if (!name.empty()) return name;
  return Field(entry, "name");
}

}  // namespace

base::Result<std::map<std::string, std::string>> GetCountryNames(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return base::Fail(text.error());
  auto doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return base::Fail(base::NewError("parse " + path + ": invalid JSON"));
  std::map<std::string, std::string> out;
  if (doc.is_object()) {
    auto list = doc.find("3166-1");
    if (list != doc.end() && list->is_array()) {
      for (const auto& entry : *list) {
        if (!entry.is_object()) continue;
        // Plain assignment, so the later of two entries with the same code wins.
        out[Field(entry, "alpha_2")] = NormaliseCountryName(entry);
      }
    }
  }
  if (out.empty()) return base::Fail(ErrNoCountries);
  return out;
}

}  // namespace isocodes
