/*
 * Asks PolicyKit whether a subject may perform an action, and describes the calling process as
 * such a subject. ThisUnixProcess combines the pid with the start time that ProcStartTime takes
 * from the stat file; the caller then passes the subject to CheckAuthorization, which sends it and
 * unpacks the answer. A closed connection, an error reply and a malformed stat file come back as
 * error values, whereas an unreadable stat file counts as start time 0.
 */
#include "dbus/polkit/polkit.h"

#include <unistd.h>

#include <charconv>
#include <vector>

#include "base/file.h"
#include "dbus/bus/sdbus_access.h"

namespace dbus::polkit {
namespace {

class AuthorityImpl final : public Authority {
 public:
  explicit AuthorityImpl(bus::ConnectionPtr conn) : conn_(std::move(conn)) {}

  base::Result<CheckResults> CheckAuthorization(const Subject& subject, const Action& action,
                                                const polkit::Details& details) override {
    auto sd = bus::Sdbus(*conn_);
    if (!sd) return base::Fail(sd.error());
    return bus::Guard([&]() -> base::Result<CheckResults> {
      auto proxy = sdbus::createProxy(**sd, kBusName, kObjectPath);
      std::map<std::string, sdbus::Variant> subject_details;
      for (const auto& [k, v] : subject.Details) subject_details.emplace(k, bus::SdbusVariant(v));
      // The reply is one structure, (bba{ss}), not three separate results, so it is stored whole
      // and taken apart by position.
      sdbus::Struct<bool, bool, std::map<std::string, std::string>> result;
      // The arguments go out as (sa{sv})sa{ss}us: subject, action, details, flags and cancellation
      // id. Flags of 0 leave user interaction off.
      proxy->callMethod("CheckAuthorization")
          .onInterface(kInterface)
          .withArguments(
              sdbus::Struct<std::string, std::map<std::string, sdbus::Variant>>(subject.Kind, subject_details), action,
              details, uint32_t{0}, std::string())
          .storeResultsTo(result);
      return CheckResults{std::get<0>(result), std::get<1>(result), std::get<2>(result)};
    });
  }

 private:
  bus::ConnectionPtr conn_;
};

}  // namespace

std::unique_ptr<Authority> NewAuthority(bus::ConnectionPtr conn) {
  return std::make_unique<AuthorityImpl>(std::move(conn));
}

std::unique_ptr<Authority> DefaultProvider(const bus::ConnectionPtr& conn) { return NewAuthority(conn); }

base::Result<uint64_t> ProcStartTime(std::string_view proc_root, int pid) {
  auto read = base::ReadFile(fmt::format("{}/{}/stat", proc_root, pid));
  if (!read) return uint64_t{0};
  // The words below are views into this string, so it must stay alive and unchanged until the
  // number is parsed.
  const std::string content = std::move(*read);
  // Split at every single blank, as the kernel writes the fields; the process name in field 2
  // may itself hold blanks, which this counts as the kernel's readers always have.
  std::vector<std::string_view> words;
  std::string_view rest(content);
  // The last word is stored before the loop ends, so text without a blank gives one word. Two
  // blanks in a row give an empty word between them, which counts as a field.
  while (true) {
    auto pos = rest.find(' ');
    words.push_back(rest.substr(0, pos));
    if (pos == std::string_view::npos) break;
    rest.remove_prefix(pos + 1);
  }
  if (words.size() < 22) return base::Fail(base::Errorf("stat file has {} fields, want at least 22", words.size()));
  std::string_view field = words[21];
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
  // from_chars stops at the first character it cannot use, so the end is checked as well;
  // otherwise 42x would pass as 42. An empty field fails through ec.
  if (ec != std::errc() || ptr != field.data() + field.size()) {
    return base::Fail(base::Errorf("strconv.ParseUint: parsing \"{}\": invalid syntax", field));
  }
  return v;
}

base::Result<Subject> ThisUnixProcess(std::string_view proc_root) {
  int pid = static_cast<int>(::getpid());
  auto start = ProcStartTime(proc_root, pid);
  if (!start) return base::Fail(start.error());
  Subject s;
  s.Kind = "unix-process";
  // The integer widths are part of the message: pid travels as u and start-time as t.
  s.Details.emplace("pid", bus::Variant::Uint32(static_cast<uint32_t>(pid)));
  s.Details.emplace("start-time", bus::Variant::Uint64(*start));
  return s;
}

}  // namespace dbus::polkit
