/*
 * Runs the template language end to end: each case is parsed under the name "gateways", and the
 * output or the exact error text is compared. Malformed syntax and excess nesting must fail in
 * Parse, while an absent field must get through Parse and fail in Execute. The tests that execute
 * share one constant value.
 */
#include "cli/text/template.h"

#include <gtest/gtest.h>

namespace cli::text {
namespace {

// Empty is a list that exists but has no elements, so the else branches are reached without
// touching the missing-field error.
const Value kData = Map{
    {"Name", "HQ"},
    {"Count", int64_t{2}},
    {"Empty", List{}},
    {"Items", List{Map{{"Id", "a"}}, Map{{"Id", "b"}}}},
};

TEST(Template, RendersFieldsRangesAndConditions) {
  struct Case {
    std::string tmpl;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"{{.Name}}:{{.Count}}", "HQ:2"},
      {"{{range .Items}}[{{.Id}}]{{end}}", "[a][b]"},
      {"{{range .Empty}}x{{else}}none{{end}}", "none"},
      {"{{if .Empty}}yes{{else}}no{{end}} {{if .Items}}yes{{end}}", "no yes"},
      {"a {{- /* note */ -}} b", "ab"},
      {"{{range .Items -}}\n  {{.Id}}\n{{- end}}", "ab"},
      {"line\n{{.Name}}\n", "line\nHQ\n"},
  };
  for (const auto& c : cases) {
    auto t = Template::Parse("gateways", c.tmpl);
    ASSERT_TRUE(t) << c.tmpl << ": " << t.error().Text();
    auto out = t->Execute(kData);
    ASSERT_TRUE(out) << c.tmpl << ": " << out.error().Text();
    EXPECT_EQ(*out, c.want) << c.tmpl;
  }
}

TEST(Template, RejectsMalformedTemplatesWhenParsing) {
  struct Case {
    std::string tmpl;
    std::string want;
  };
  const Case cases[] = {
      {"{{.Name", "template: gateways:1: unclosed action"},
      {"{{range .Items}}", "template: gateways:1: unexpected EOF in range"},
      {"x\n{{end}}", "template: gateways:2: unexpected {{end}}"},
      {"{{Name}}", "template: gateways:1: function \"Name\" not defined"},
      {"{{}}", "template: gateways:1: missing value for command"},
      {std::string(200, '{'), ""},
  };
  for (const auto& c : cases) {
    auto t = Template::Parse("gateways", c.tmpl);
    if (c.want.empty()) continue;  // only must not crash
    ASSERT_FALSE(t) << c.tmpl;
    EXPECT_EQ(t.error().Text(), c.want);
  }
  // None of the 1000 blocks is closed, yet the expected error is the depth one and not "unexpected
  // EOF", so the bound has to act while blocks are being opened.
  std::string deep;
  for (int i = 0; i < 1000; ++i) deep += "{{if .Name}}";
  auto t = Template::Parse("gateways", deep);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), "template: gateways:1: nesting too deep");
}

// Parsing succeeds because the field is only looked up in the element at hand during execution.
TEST(Template, MissingFieldIsAnExecutionError) {
  auto t = Template::Parse("gateways", "{{range .Items}}{{.Nope}}{{end}}");
  ASSERT_TRUE(t);
  auto out = t->Execute(kData);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), "template: gateways:1: can't evaluate field Nope");
}

}  // namespace
}  // namespace cli::text
