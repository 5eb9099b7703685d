/*
 * Checks GetCountryNames against small JSON files written to /tmp and, where it is installed,
 * against the host's own list.
 */
#include "isocodes/isocodes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace isocodes {
namespace {

// mkstemp creates the file and writes its unique name into path. The caller must remove it.
std::string WriteTemp(const std::string& body) {
  char path[] = "/tmp/isocodes_test.XXXXXX";
  int fd = mkstemp(path);
  close(fd);
  // The unnamed stream is destroyed at the end of this statement, which flushes the body before a
  // test reads the file.
  std::ofstream(path) << body;
  return path;
}

// "KR" keeps "Korea" because common_name beats the override, "FM" has no official_name and uses
// its name, and the second "FR" replaces the first.
TEST(CountryNames, OverridesApplyOnlyWithoutCommonName) {
  std::string path = WriteTemp(R"({"3166-1": [
    {"alpha_2": "MK", "name": "Macedonia, Republic of"},
    {"alpha_2": "FM", "name": "Micronesia"},
    {"alpha_2": "KR", "name": "Korea, Republic of", "common_name": "Korea"},
    {"alpha_2": "IR", "name": "Iran, Islamic Republic of", "extra": 1},
    {"alpha_2": "FR", "name": "France", "official_name": "French Republic"},
    {"alpha_2": "FR", "name": "France again"}
  ]})");
  auto names = GetCountryNames(path);
  // Removed before the assertions, so a failing ASSERT_TRUE leaves no file behind.
  std::remove(path.c_str());
  ASSERT_TRUE(names) << names.error().Text();
  const std::map<std::string, std::string> want = {
      {"MK", "North Macedonia"}, {"FM", "Micronesia"}, {"KR", "Korea"}, {"IR", "Iran"}, {"FR", "France again"}};
  EXPECT_EQ(*names, want);
}

TEST(CountryNames, Failures) {
  // Valid JSON without a "3166-1" list must give ErrNoCountries, not a parse error.
  std::string no_list = WriteTemp(R"({"3166-2": []})");
  EXPECT_TRUE(base::Is(GetCountryNames(no_list).error(), ErrNoCountries));
  EXPECT_EQ(GetCountryNames(no_list).error().Text(), "failed to parse countries");
  std::remove(no_list.c_str());
  std::string bad = WriteTemp("{not json");
  EXPECT_FALSE(GetCountryNames(bad));
  std::remove(bad.c_str());
  EXPECT_FALSE(GetCountryNames("/nonexistent/iso.json"));
}

TEST(CountryNames, HostListHasOverrides) {
  if (access(kCountriesPath, R_OK) != 0) GTEST_SKIP() << "iso-codes not installed";
  auto names = GetCountryNames();
  ASSERT_TRUE(names);
  EXPECT_EQ(names->at("MK"), "North Macedonia");
  EXPECT_EQ(names->at("SZ"), "Eswatini");
  EXPECT_EQ(names->at("DE"), "Germany");
}

}  // namespace
}  // namespace isocodes
