/*
 * Builds the code table once and answers lookups from it, for a bare code or for an error chain.
 */
#include "errmap/errmap.h"

#include <initializer_list>
#include <utility>

namespace errmap {

namespace {

ErrorMap BuildErrorCodes() {
  ErrorMap m;
  auto same = [&m](ErrorCode from, ErrorCode to) {
    for (ErrorCode c = from; c <= to; ++c) m[c] = c;
  };
  same(1000, 1008);
  same(1010, 1017);
  same(1019, 1033);
  same(1035, 1037);
  same(1039, 1042);
  same(1044, 1044);
  same(1145, 1145);
  same(1149, 1149);
  same(301004, 301007);
  same(301009, 301009);
  same(301011, 301015);
  same(301017, 301019);
  for (ErrorCode c : {301022, 301023, 301026, 301028}) m[c] = c;
  // These keys change value, so 301001 becomes 1029. The targets 1009 and 1018 are not keys
  // themselves: Translate(1009) gives kUnknownCode.
  for (auto [from, to] : std::initializer_list<std::pair<ErrorCode, ErrorCode>>{
           {301000, 1000}, {301001, 1029}, {301002, 1001}, {301003, 1018}, {301008, 1009}, {301016, 1044}}) {
    m[from] = to;
  }
  return m;
}

}  // namespace

const ErrorMap ErrorCodes = BuildErrorCodes();

ErrorCode Translate(ErrorCode code) {
  // A missing key must give kUnknownCode; operator[] would insert a zero instead.
  auto it = ErrorCodes.find(code);
  return it == ErrorCodes.end() ? kUnknownCode : it->second;
}

base::Error TranslateRemote(const base::Error& err) {
  const auto* remote = base::As<RemoteError>(err);
  if (!remote) return base::Error();
  // Context added by wrapping is not carried over, only the code and message.
  return NewRemoteError(Translate(remote->Code), remote->Message);
}

}  // namespace errmap
