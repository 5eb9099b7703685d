// The QR code on the terminal, read back by a real decoder (zbarimg): the drawn modules carry
// the key URI unchanged, also for an organisation name with characters that mean something in
// a URI.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/process.h"
#include "cli/two_factor.h"

namespace cli {
namespace {

constexpr std::string_view kDark = "\033[40m  \033[0m";
constexpr std::string_view kLight = "\033[47m  \033[0m";

// The screen back into rows of modules (true for dark); empty on anything else in it.
std::vector<std::vector<bool>> Modules(std::string_view screen) {
  std::vector<std::vector<bool>> rows(1);
  while (!screen.empty()) {
    if (screen.front() == '\n') {
      rows.emplace_back();
      screen.remove_prefix(1);
    } else if (screen.starts_with(kDark)) {
      rows.back().push_back(true);
      screen.remove_prefix(kDark.size());
    } else if (screen.starts_with(kLight)) {
      rows.back().push_back(false);
      screen.remove_prefix(kLight.size());
    } else {
      return {};
    }
  }
  if (rows.back().empty()) rows.pop_back();
  return rows;
}

std::string Decode(const std::vector<std::vector<bool>>& rows, const std::filesystem::path& dir) {
  constexpr int kScale = 6;
  const auto file = dir / "qr.pgm";
  {
    std::ofstream out(file, std::ios::binary);
    const size_t w = rows.at(0).size() * kScale, h = rows.size() * kScale;
    out << "P5\n" << w << " " << h << "\n255\n";
    for (const auto& row : rows) {
      std::string line;
      for (bool dark : row) line.append(kScale, dark ? '\0' : '\xff');
      for (int i = 0; i < kScale; ++i) out << line;
    }
  }
  std::string text;
  if (auto zbarimg = base::Launch("zbarimg", {.args = {"--raw", "-q", file.string()},
                                              .search_path = true,
                                              .fds = {{STDERR_FILENO, STDERR_FILENO}},
                                              .stdout_pipe = true})) {
    text = base::ReadAll(zbarimg->Stdout().Get()).value_or("");
    base::IgnoreError(zbarimg->Wait(), "the decoded text is the answer");
  }
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(QRCode, DecodesBackToTheKeyUri) {
  char tmpl[] = "/tmp/sf-qr-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir(tmpl);
  for (const auto& org : {std::string("Acme"), std::string("Acme & Co?secret=x#y")}) {
    const std::string uri = OtpauthURI(org, "JBSWY3DPEHPK3PXP");
    auto screen = RenderQR(uri);
    ASSERT_TRUE(screen) << screen.error().Text();
    auto rows = Modules(*screen);
    ASSERT_FALSE(rows.empty()) << org;
    // Square, with the light quiet zone of four modules on every side.
    for (const auto& r : rows) ASSERT_EQ(r.size(), rows.size()) << org;
    for (size_t i = 0; i < rows.size(); ++i) {
      for (size_t q = 0; q < 4; ++q) {
        EXPECT_FALSE(rows[q][i] || rows[rows.size() - 1 - q][i] || rows[i][q] || rows[i][rows.size() - 1 - q]);
      }
    }
    EXPECT_EQ(Decode(rows, dir), uri) << org;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace cli
