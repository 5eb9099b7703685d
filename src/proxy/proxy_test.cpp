/*
 * Checks the two proxy extension exporters against golden files and checks the string helpers they
 * depend on. The export tests pass one shared configuration through a writer callback, either
 * collecting the chunks in a string or failing at once to see that the error comes back. The
 * remaining tests are tables of inputs and expected results for the profile name, the default file
 * name and JSON escaping, where the unit is the byte and not the character.
 */
#include "proxy/proxy.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/file.h"

namespace proxy {
namespace {

// Without SF_SOURCE_DIR the path is relative, so the test must then run from the source root. A
// file that can't be read records a failure and yields an empty string, and the test carries on.
std::string Golden(const std::string& name) {
  const char* src = std::getenv("SF_SOURCE_DIR");
  std::string dir = src ? std::string(src) + "/src/proxy/testdata/" : "src/proxy/testdata/";
  auto content = base::ReadFile(dir + name);
  EXPECT_TRUE(content) << "missing golden file " << dir + name;
  return content.value_or("");
}

// The writer appends, so the result is the same however the exporter splits its output into
// chunks.
std::string Generate(const Extension& ext, const Config& c) {
  std::string out;
  auto r = ext.GenerateConfig(
      [&](std::string_view s) -> base::Result<void> {
        out.append(s);
        return {};
      },
      c);
  EXPECT_TRUE(r.has_value());
  return out;
}

// The password holds a quote, a backslash and a tab, which must be escaped; the non-ASCII user
// name must be kept byte for byte.
const Config kBerlin{"Main Office Berlin", "Berlin 1", "swg-ber1.example.net", "jürgen@example.com", "p\"a\\ss\tw0rd"};

TEST(Export, FilesMatchGoldenFilesByteForByte) {
  struct Case {
    const Extension& ext;
    std::string golden;
  };
  FoxyProxy foxy;
  SwitchyOmega omega;
  for (const Case& c : {Case{foxy, "foxyProxy_Main_Office_Berlin_config.json"},
                        Case{omega, "switchyOmega_Main_Office_Berlin_config.bak"}}) {
    EXPECT_EQ(c.ext.DefaultConfigName(kBerlin.GatewayName), c.golden);
    std::string got = Generate(c.ext, kBerlin);
    EXPECT_EQ(got, Golden(c.golden)) << c.golden;
    // The golden files must therefore end without a newline too; an editor that adds one on saving
    // breaks the comparison above.
    EXPECT_FALSE(got.ends_with("\n"));
    EXPECT_EQ(got.find("Berlin 1"), std::string::npos) << "server name leaked into " << c.golden;
  }
}

TEST(Export, WriterFailureIsReturned) {
  auto failing = [](std::string_view) -> base::Result<void> { return base::Fail(base::NewError("disk full")); };
  FoxyProxy foxy;
  SwitchyOmega omega;
  // The casts give both elements one type, which the braced list needs for its type to be deduced.
  for (const Extension* ext : {static_cast<const Extension*>(&foxy), static_cast<const Extension*>(&omega)}) {
    auto r = ext->GenerateConfig(failing, kBerlin);
    // Stops the test here on an unexpected success, since the next line reads the error.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "disk full");
  }
}

TEST(Config, ProfileNameKeepsFirstTenBytes) {
  struct Case {
    std::string gateway, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"Main Office Berlin", "Main Offic"},
           {"Tokyo", "Tokyo"},
           {"0123456789", "0123456789"},
           {"", ""},
           // "ä" is two bytes: the tenth byte is the first half of the fifth one.
           {"aäääääx", std::string("aääää") + "\xc3"},
       }) {
    EXPECT_EQ(Config{.GatewayName = c.gateway}.ProfileName(), c.want) << c.gateway;
  }
}

TEST(Extension, FileNamesAreOneSafePathElement) {
  struct Case {
    std::string gateway, foxy, omega;
  };
  FoxyProxy foxy;
  SwitchyOmega omega;
  // Replacement is per byte: the two bytes of "ü" become two underscores, and the newline ending
  // "a/b\c\n" becomes one that stands next to the separator before "config".
  for (const Case& c : std::initializer_list<Case>{
           {"Main Office Berlin", "foxyProxy_Main_Office_Berlin_config.json",
            "switchyOmega_Main_Office_Berlin_config.bak"},
           {"../../etc/passwd", "foxyProxy_.._.._etc_passwd_config.json", "switchyOmega_.._.._etc_passwd_config.bak"},
           {"a/b\\c\n", "foxyProxy_a_b_c__config.json", "switchyOmega_a_b_c__config.bak"},
           {"Zürich-2.x", "foxyProxy_Z__rich-2.x_config.json", "switchyOmega_Z__rich-2.x_config.bak"},
       }) {
    EXPECT_EQ(foxy.DefaultConfigName(c.gateway), c.foxy);
    EXPECT_EQ(omega.DefaultConfigName(c.gateway), c.omega);
  }
}

TEST(JSONStringContents, EscapesOnlyWhatJSONRequires) {
  struct Case {
    std::string in, want;
  };
  // Inputs with a NUL need the explicit length, as a plain literal would end at it. The last row
  // shows that DEL and even the invalid UTF-8 byte 0xff pass through unchanged.
  for (const Case& c : std::initializer_list<Case>{
           {"plain", "plain"},
           {"q\"b\\", "q\\\"b\\\\"},
           {"\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
           {std::string("\x01\x1f", 2), "\\u0001\\u001f"},
           {std::string("a\0b", 3), "a\\u0000b"},
           {"<&>/ \x7f ü \xff", "<&>/ \x7f ü \xff"},
       }) {
    EXPECT_EQ(JSONStringContents(c.in), c.want) << c.in;
  }
}

TEST(Extension, NamesAndAddresses) {
  FoxyProxy foxy;
  SwitchyOmega omega;
  EXPECT_EQ(foxy.Name(), "FoxyProxy Standard");
  EXPECT_EQ(omega.Name(), "Proxy SwitchyOmega");
  EXPECT_EQ(foxy.DownloadURL(), kFoxyProxyDownloadURL);
  EXPECT_EQ(omega.HelpURL(), kSwitchyOmegaHelpURL);
}

}  // namespace
}  // namespace proxy
