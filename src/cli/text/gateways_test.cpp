/*
 * Pins the built-in table down to each space and bar, since widths, padding and separators are
 * compared as one string, and runs a small template over the same kind of data.
 */
#include "cli/text/gateways.h"

#include <gtest/gtest.h>

namespace cli::text {
namespace {

TEST(GatewaysTable, UsesMinimumWidthsForShortNames) {
  // Ten spaces bring "HQ" up to the minimum width of 12.
  GatewaysTemplateData data{.Private = {{.Id = "7", .Name = "HQ", .Type = "PRIVATE_GATEWAY"}}};
  EXPECT_EQ(RenderBuiltIn(data),
            "Private gateways:\n"
            "Name/Country │ ID │\n"
            "─────────────┼────│\n"
            "          HQ │  7 │\n"
            "\n");
}

TEST(GatewaysTable, WidensToLongestNameAndIdPrivateFirst) {
  // Widths are worked out for each table alone: the private one grows to 17 and 7, the shared one
  // stays at 12 and 2. Shared is filled first here, yet the private table is expected first.
  GatewaysTemplateData data{
      .Shared = {{.Id = "s1", .Name = "Germany", .Type = "SHARED_GATEWAY"}},
      .Private = {{.Id = "long-id", .Name = "Headquarters-Main", .Type = "PRIVATE_GATEWAY"},
                  {.Id = "9", .Name = "Zürich", .Type = "PRIVATE_GATEWAY"}},
  };
  EXPECT_EQ(RenderBuiltIn(data),
            "Private gateways:\n"
            "     Name/Country │      ID │\n"
            "──────────────────┼─────────│\n"
            "Headquarters-Main │ long-id │\n"
            "           Zürich │       9 │\n"
            "\n"
            "Shared gateways:\n"
            "Name/Country │ ID │\n"
            "─────────────┼────│\n"
            "     Germany │ s1 │\n"
            "\n");
}

TEST(GatewaysTable, EmptyListsWriteNothing) { EXPECT_EQ(RenderBuiltIn({}), ""); }

TEST(GatewaysTable, CustomTemplateReachesIdNameAndType) {
  GatewaysTemplateData data{.Private = {{.Id = "7", .Name = "HQ", .Type = "PRIVATE_GATEWAY"}}};
  // Both spellings of the id must give "7".
  auto t = Template::Parse("gateways", "{{range .Private}}{{.ID}},{{.Id}},{{.Name}},{{.Type}};{{end}}");
  ASSERT_TRUE(t);
  auto out = t->Execute(ToValue(data));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "7,7,HQ,PRIVATE_GATEWAY;");
}

}  // namespace
}  // namespace cli::text
