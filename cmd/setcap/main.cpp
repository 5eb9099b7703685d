// skyfarrow-setcap: sets the file capabilities of one file from a capability text.
#include <sys/capability.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <fmt/format.h>

namespace {

constexpr int kFailed = 2;

struct CapFree {
  void operator()(cap_t caps) const { cap_free(caps); }
};

// Every message goes out without a trailing newline.
int Fail(const std::string& message) {
  std::fputs(message.c_str(), stderr);
  return kFailed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return Fail("usage: skyfarrow-setcap <set> <filename>");

  // Capability names are lower case in the text form; upper-case input means the same thing.
  std::string text = argv[1];
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::unique_ptr<std::remove_pointer_t<cap_t>, CapFree> caps(cap_from_text(text.c_str()));
  if (!caps) return Fail(fmt::format("set: {}", std::strerror(errno)));
  if (cap_set_file(argv[2], caps.get()) != 0) return Fail(fmt::format("apply: {}", std::strerror(errno)));
  return 0;
}
