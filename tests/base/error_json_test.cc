/*
 * Tests the base error, JSON and result helpers: wrapping keeps identity and typed detail, JSON
 * integers accept only whole in-range numbers, invalid text parses to no value, and Result holds
 * either a value or an error.
 */
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"

namespace varnel {
namespace {

struct StatusDetail : ErrorDetail {
  explicit StatusDetail(int c) : code(c) {}
  int code;
};

TEST(ErrorTest, WrapKeepsIdentityAndDetail) {
  const Error sentinel = Error::New("not found");
  Error wrapped = Error::Wrap(Error::Wrap(sentinel, "inner"), "outer");
  EXPECT_EQ(wrapped.message(), "outer: inner: not found");
  EXPECT_TRUE(wrapped.Is(sentinel));
  // A new error with the same text is not the sentinel: Is compares identity, not message.
  EXPECT_FALSE(Error::New("not found").Is(sentinel));
  // Wrapping an ok error stays ok.
  EXPECT_TRUE(Error::Wrap(Error(), "ctx").ok());

  Error typed = Error::WithDetail("upload 500: x", std::make_shared<StatusDetail>(500));
  Error outer = Error::WrapAs(typed, "push: upload 500: x");
  ASSERT_NE(outer.As<StatusDetail>(), nullptr);
  EXPECT_EQ(outer.As<StatusDetail>()->code, 500);
  EXPECT_TRUE(IsUsageError(Error::New("usage: varnel start")));
  EXPECT_FALSE(IsUsageError(Error::New("bad usage:")));
}

TEST(JsonTest, NumbersAcceptWholeDoublesOnly) {
  Json obj = ParseJson(R"({"a":2,"b":2.0,"c":2.5,"d":"2","e":null,"f":1e30,"g":-7})").value();
  EXPECT_EQ(JsonInt64Member(obj, "a"), 2);
  EXPECT_EQ(JsonInt64Member(obj, "b"), 2);
  EXPECT_EQ(JsonInt64Member(obj, "c"), std::nullopt);
  EXPECT_EQ(JsonInt64Member(obj, "d"), std::nullopt);
  EXPECT_EQ(JsonInt64Member(obj, "e"), std::nullopt);
  // 1e30 is whole but beyond int64, so it is rejected too.
  EXPECT_EQ(JsonInt64Member(obj, "f"), std::nullopt);
  EXPECT_EQ(JsonInt64Member(obj, "g"), -7);
  EXPECT_EQ(JsonInt64Member(obj, "missing"), std::nullopt);
  EXPECT_EQ(JsonStringMember(obj, "d"), "2");
  // The string accessor gives "" for a number instead of converting it.
  EXPECT_EQ(JsonStringMember(obj, "a"), "");
}

TEST(JsonTest, InvalidInputNeverThrows) {
  EXPECT_FALSE(ParseJson("{").has_value());
  EXPECT_FALSE(ParseJson("{} x").has_value());
  EXPECT_TRUE(ParseJson("{} \n").has_value());
  Json j = {{"b", 1}, {"a", std::string("ok\xff\xfe")}};
  // Keys come out in sorted order and each invalid UTF-8 byte becomes a replacement character
  // instead of throwing.
  EXPECT_EQ(DumpJson(j), "{\"a\":\"ok\xEF\xBF\xBD\xEF\xBF\xBD\",\"b\":1}");
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> good = 3;
  Result<int> bad = Error::New("boom");
  EXPECT_TRUE(good.ok());
  EXPECT_EQ(*good, 3);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "boom");
  EXPECT_EQ(bad.value_or(9), 9);
}

}  // namespace
}  // namespace varnel
