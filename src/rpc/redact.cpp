/*
 * Renders a protobuf message as one line of text with its secrets and personal data masked. Body
 * has RedactMessage make a masked copy and prints that, so the caller's message is not altered.
 * Walk does the masking by reflection: it follows the marks in the schema first, then a table of
 * unmarked fields, then enters nested singular messages. Settings lists need a pass of their own,
 * because there the item's name tells what is secret.
 */
#include "rpc/redact.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>

#include <set>
#include <string>
#include <utility>

#include "ipc/schema.h"
#include "ipc/settings.pb.h"

namespace rpc {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Unmarked fields that hold secrets: (message full name, field name).
const std::set<std::pair<std::string_view, std::string_view>>& UnmarkedSecrets() {
  // Both names must match, since a field name such as "code" or "token" says too little alone. The
  // views stay valid because they point at string literals.
  static const std::set<std::pair<std::string_view, std::string_view>> fields = {
      {"AuthenticateRequest", "two_factor_code"},
      {"AuthenticateResponse", "two_factor_setup_code"},
      {"TwoFactorStatusRequest", "token"},
      {"TwoFactorChallengeRequest", "setup_token"},
      {"TwoFactorEnableMethodRequest", "setup_token"},
      {"TwoFactorDisableMethodResponse", "setup_token"},
      {"TwoFactorEnableMethodRequest", "code"},
  };
  return fields;
}

// The name of the settings item that carries the VPN service password.
constexpr std::string_view kPasswordItem = "Password";

// An empty value stays empty, so the output still shows whether the field was filled.
std::string MaskSensitive(const std::string& v) { return v.empty() ? v : std::string(kMasked); }

// Keeps two bytes only of values longer than four: "annab" becomes "an" and an ellipsis, while
// "anna" becomes the ellipsis alone, as two of its four bytes would give away half.
std::string MaskPII(const std::string& v) {
  if (v.empty()) return v;
  // Cut by bytes, even inside a multi-byte character.
  if (v.size() > 4) return v.substr(0, 2) + "\xE2\x80\xA6";
  return "\xE2\x80\xA6";
}

void Walk(Message& m);

void MaskMarked(Message& m, const FieldDescriptor& f, bool pii) {
  const Reflection& r = *m.GetReflection();
  auto mask = [pii](const std::string& v) { return pii ? MaskPII(v) : MaskSensitive(v); };
  if (f.is_map()) return;
  if (f.is_repeated()) {
    if (f.type() != FieldDescriptor::TYPE_STRING) return;
    for (int i = 0; i < r.FieldSize(m, &f); ++i) r.SetRepeatedString(&m, &f, i, mask(r.GetRepeatedString(m, &f, i)));
    return;
  }
  switch (f.type()) {
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES: r.SetString(&m, &f, mask(r.GetString(m, &f))); return;
    // A marked message is dropped whole, so none of its inner fields need examining.
    case FieldDescriptor::TYPE_MESSAGE: r.ClearField(&m, &f); return;
    default: return;
  }
}

// Every Basic item named "Password" in a list of settings, Combo items included.
void MaskPasswordItems(google::protobuf::RepeatedPtrField<::Setting>& settings, int depth) {
  // The schema lets combos nest; the daemon's catalogue nests them twice. Bounded anyway.
  if (depth > 8) return;
  // Depth starts at 0 for the top list, so nine levels are visited.
  for (auto& s : settings) {
    if (s.name() == kPasswordItem && s.has_basic()) {
      s.mutable_basic()->set_current(MaskSensitive(s.basic().current()));
    }
    if (s.has_combo()) MaskPasswordItems(*s.mutable_combo()->mutable_items(), depth + 1);
  }
}

// ListFields returns only fields that are set, so the walk does not create any. A marked field is
// finished at once, and its content is not walked.
void Walk(Message& m) {
  const Reflection& r = *m.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  r.ListFields(m, &fields);
  const std::string& type = m.GetDescriptor()->full_name();
  for (const FieldDescriptor* f : fields) {
    auto marks = ipc::MarksOf(*f);
    if (marks.sensitive || marks.pii) {
      MaskMarked(m, *f, marks.pii);
      continue;
    }
    if (UnmarkedSecrets().contains({type, f->name()}) && f->type() == FieldDescriptor::TYPE_STRING &&
        !f->is_repeated()) {
      r.SetString(&m, f, MaskSensitive(r.GetString(m, f)));
      continue;
    }
    if (f->type() == FieldDescriptor::TYPE_MESSAGE && !f->is_repeated()) Walk(*r.MutableMessage(&m, f));
  }
  // The items carry an ordinary field called "current", which neither marks nor the table can
  // single out by item name.
  if (auto* settings = dynamic_cast<::SettingsGetResponse*>(&m)) MaskPasswordItems(*settings->mutable_settings(), 0);
}

}  // namespace

std::unique_ptr<Message> RedactMessage(const Message& message) {
  std::unique_ptr<Message> copy(message.New());
  copy->CopyFrom(message);
  Walk(*copy);
  return copy;
}

// Single-line mode leaves a trailing space, which is trimmed, and an empty message gives "{}".
// UTF-8 escaping is set so that the ellipsis of masked values prints as itself, not as octal
// escapes.
std::string Body(const Message& message) {
  auto masked = RedactMessage(message);
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  printer.SetUseUtf8StringEscaping(true);
  std::string text;
  printer.PrintToString(*masked, &text);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return "{" + text + "}";
}

}  // namespace rpc
