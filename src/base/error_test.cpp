/*
 * Checks that wrapping and joining keep an error findable by identity, type and errno while text
 * grows around it. The shared kFixed is the identity Is() looks for; Remote plays a caller's own
 * typed error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

const Error kFixed = NewError("fixed");

struct Remote : ErrorBase {
  explicit Remote(int c) : code(c) {}
  std::string Text() const override { return fmt::format("remote {}", code); }
  int code;
};

TEST(Error, WrapKeepsIdentityAndPrefixesText) {
  Error e = Wrap(Wrap(kFixed, "inner"), "outer");
  EXPECT_EQ(e.Text(), "outer: inner: fixed");
  EXPECT_TRUE(Is(e, kFixed));
  EXPECT_FALSE(Is(e, NewError("fixed")));             // same text, other identity
  EXPECT_FALSE(Is(Errorf("x: {}", kFixed), kFixed));  // formatting keeps only the text
}

TEST(Error, TypedErrorIsFoundThroughChain) {
  Error e = Wrap(Make<Remote>(1040), "login");
  ASSERT_NE(As<Remote>(e), nullptr);
  EXPECT_EQ(As<Remote>(e)->code, 1040);
  EXPECT_EQ(e.Text(), "login: remote 1040");
  EXPECT_EQ(As<Remote>(kFixed), nullptr);
}

TEST(Error, NilAndJoinAndErrno) {
  EXPECT_EQ(Error().Text(), "<nil>");
  EXPECT_TRUE(Join({Error(), Error()}).IsNil());
  Error j = Join({kFixed, NewError("b")});
  EXPECT_EQ(j.Text(), "fixed\nb");
  EXPECT_TRUE(Is(j, kFixed));
  // The errno node sits one level down, under "load", so ErrnoOf has to follow the cause to reach
  // it.
  Error en = Wrap(ErrnoError(ENOENT, "open x"), "load");
  EXPECT_EQ(ErrnoOf(en), ENOENT);
  EXPECT_EQ(en.Text(), "load: open x: No such file or directory");
}

}  // namespace
}  // namespace base
