// The `--format` template of the gateways command, parsed and run over a gateway list of the
// shape the command passes.
#include <cstdint>
#include <string_view>

#include "cli/text/gateways.h"
#include "cli/text/template.h"

namespace {

const cli::text::Value& Data() {
  static const cli::text::Value data = cli::text::ToValue({
      .Shared = {{"1", "Frankfurt", "SHARED_GATEWAY"}, {"2", "", "SHARED_GATEWAY"}},
      .Private = {{"p-7", "HQ {{.Name}}", "PRIVATE_GATEWAY"}},
  });
  return data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = cli::text::Template::Parse("gateways", text);
  if (!t) return 0;
  base::IgnoreError(t->Execute(Data()), "a template that fails to run is refused like one that fails to parse");
  return 0;
}
