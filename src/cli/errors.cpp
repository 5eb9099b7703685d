#include "cli/errors.h"

#include <clocale>
#include <cwctype>
#include <locale.h>
#include <string_view>

#include "base/context.h"
#include "base/utf8.h"
#include "rpc/errors.h"
#include "rpc/status_error.h"

namespace cli {

const base::Error ErrFrameWasCanceled = base::NewError("frame was canceled");
const base::Error ErrUserCanceled = base::NewError("operation canceled by the user");
const base::Error ErrConnectionCancelled = base::NewError("The connection was cancelled.");
const char kDaemonStopped[] =
    "the daemon stopped at once without answering; its reason is in its journal: journalctl -u skyfarrow-daemon";

namespace {

constexpr int kCancelled = 1;
constexpr int kDeadlineExceeded = 4;
// A backend error code the daemon passes on as the status code.
constexpr int kDeviceNameTaken = 301028;

// What the transport reports when the daemon's end closed the connection before any answer: the
// socket was there (systemd holds it) but the daemon it started ended at once, as one whose
// configuration names no backend does. A missing socket, one nobody listens on or one the user
// may not open reads otherwise ("No such file or directory", "Connection refused", "Permission
// denied") and keeps the transport's own words.
bool ClosedWithoutAnswer(const rpc::StatusError& status) {
  if (status.code() != rpc::kCodeUnavailable) return false;
  const std::string& m = status.message();
  // "Transport closed": the connection the client made by hand and handed over was closed.
  for (std::string_view closed :
       {": Socket closed", ": Broken pipe", ": Connection reset by peer", ": Transport closed"}) {
    if (m.ends_with(closed) || m == closed.substr(2)) return true;
  }
  return false;
}

}  // namespace

const std::regex& OrganizationPattern() {
  static const std::regex re("^[a-zA-Z0-9._-]{3,}$");
  return re;
}

const std::regex& YesNoPattern() {
  static const std::regex re("^(y|n|yes|no)$");
  return re;
}

const std::regex& DeviceNamePattern() {
  static const std::regex re("^[a-zA-Z0-9]{0,32}$");
  return re;
}

namespace {

// The e-mail pattern runs on code points. std::regex knows no Unicode letter class, so every
// letter beyond ASCII becomes kLetter and every other character beyond ASCII kOther before
// matching; the pattern names kLetter wherever a letter of any script may stand.
constexpr wchar_t kLetter = 0xE000;
constexpr wchar_t kOther = 0xE001;

#define SF_L L"a-zA-Z\\uE000"
#define SF_QTEXT L"\\x01-\\x08\\x0b\\x0c\\x0e-\\x1f"
#define SF_QPAIR L"\\\\[\\x01-\\x09\\x0b\\x0c\\x0e-\\x7f]"
#define SF_OCTET L"(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)"
const wchar_t kEmailPattern[] =
    L"(?:[" SF_L L"0-9!#$%&'*+/=?^_`{|}~-]+(?:\\.[" SF_L L"0-9!#$%&'*+/=?^_`{|}~-]+)*"
    L"|\"(?:[" SF_QTEXT L"\\x21\\x23-\\x5b\\x5d-\\x7f]|" SF_QPAIR L")*\")"
    L"@"
    L"(?:(?:[" SF_L L"0-9](?:[a-z0-9-]*[" SF_L L"0-9])?\\.)+[" SF_L L"0-9](?:[" SF_L L"0-9-]*[" SF_L L"0-9])?"
    L"|\\[(?:" SF_OCTET L"\\.){3}(?:" SF_OCTET L"|[" SF_L L"0-9-]*[" SF_L L"0-9]:(?:[" SF_QTEXT
    L"\\x21-\\x7f]|" SF_QPAIR L")+)\\])";
#undef SF_L
#undef SF_QTEXT
#undef SF_QPAIR
#undef SF_OCTET

bool IsLetter(char32_t c) {
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return utf8 != static_cast<locale_t>(nullptr) && ::iswalpha_l(static_cast<wint_t>(c), utf8) != 0;
}

}  // namespace

bool ContainsEmailAddress(std::string_view text) {
  static const std::wregex re(kEmailPattern);
  std::wstring wide;
  while (!text.empty()) {
    char32_t c = 0;
    size_t n = base::DecodeRune(text, &c);
    if (n == 0) {
      wide += kOther;
      text.remove_prefix(1);
      continue;
    }
    text.remove_prefix(n);
    if (c < 0x80) {
      wide += static_cast<wchar_t>(c);
    } else {
      wide += IsLetter(c) ? kLetter : kOther;
    }
  }
  return std::regex_search(wide, re);
}

base::Error ParseGrpcErr(const base::Error& err) {
  const auto* status = base::As<rpc::StatusError>(err);
  if (!status) return err;
  switch (status->code()) {
    case 0: return {};
    case kCancelled: return base::ErrCanceled;
    case kDeadlineExceeded: return base::ErrDeadlineExceeded;
    case rpc::kCodeUnauthenticated: return UserError("You’re logged out. Log in and try again.");
    case kDeviceNameTaken: return base::NewError("This device name is already used in this organization");
    case rpc::kCodeUnavailable:
      if (ClosedWithoutAnswer(*status)) return UserError(kDaemonStopped);
      [[fallthrough]];
    default: return base::NewError(status->message().empty() ? rpc::CodeName(status->code()) : status->message());
  }
}

base::Error WrapGrpcErr(const base::Error& err, std::string_view context) {
  base::Error parsed = ParseGrpcErr(err);
  if (!parsed) parsed = err;  // only ever called with a failure
  return base::Wrap(parsed, context);
}

bool IsDaemonError(const base::Error& err, const base::Error& fixed) {
  const auto* status = base::As<rpc::StatusError>(err);
  const auto* want = base::As<rpc::StatusError>(fixed);
  return status && want && status->code() == want->code() && status->message() == want->message();
}

}  // namespace cli
