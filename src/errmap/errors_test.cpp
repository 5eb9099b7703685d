/*
 * Checks when a response body becomes an error, that a RemoteError can be found by type under
 * wrapping, and that the fixed errors keep their texts.
 */
#include "errmap/errors.h"

#include <gtest/gtest.h>

namespace errmap {
namespace {

TEST(Response, CodeZeroIsNoError) {
  EXPECT_TRUE((Response{0, "ignored"}).Err().IsNil());
  EXPECT_TRUE(Response{}.Err().IsNil());

  base::Error err = Response{1029, "bad"}.Err();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "error code 1029: bad");
  const auto* remote = base::As<RemoteError>(err);
  ASSERT_NE(remote, nullptr);
  EXPECT_EQ(remote->Code, 1029);
  EXPECT_EQ(remote->Message, "bad");
}

TEST(RemoteError, FoundThroughWrapping) {
  base::Error err = base::Wrap(base::Wrap(NewRemoteError(-5, "x"), "get user"), "fetch");
  // Each wrap puts its context in front, so the outermost, "fetch", comes first.
  EXPECT_EQ(err.Text(), "fetch: get user: error code -5: x");
  const auto* remote = base::As<RemoteError>(err);
  ASSERT_NE(remote, nullptr);
  EXPECT_EQ(remote->Code, -5);
  // The lookup goes by type: a plain error with the same wording is no RemoteError.
  EXPECT_EQ(base::As<RemoteError>(base::NewError("error code 1: x")), nullptr);
}

TEST(FixedErrors, HaveTheirTexts) {
  EXPECT_EQ(ErrUnknown.Text(), "unknown error");
  EXPECT_EQ(ErrDefaultClient.Text(), "fallback to default client");
  EXPECT_EQ(ErrDefaultLogger.Text(), "fallback to default logger");
  // An equal text does not make an error match the fixed one.
  EXPECT_FALSE(base::Is(base::NewError("unknown error"), ErrUnknown));
}

}  // namespace
}  // namespace errmap
