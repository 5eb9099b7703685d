// skyfarrow-resolvconf's command line (the words after the program name, split at zero bytes),
// and the nameserver and interface words of an accepted one as the program checks them.
#include <cstdint>

#include "cmd/resolvconf/address.h"
#include "cmd/resolvconf/command_line.h"
#include "fuzz/args.h"

using namespace cmd::resolvconf;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto words = WordsOf(data, size);
  auto inv = ParseCommandLine(words);
  if (!inv) return 0;
  for (const auto& a : inv->addresses) base::IgnoreError(ParseNameserver(a), "only the parsing matters");
  (void)IsInterfaceName(inv->intf);
  return 0;
}
