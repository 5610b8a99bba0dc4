/*
 * Feeds byte strings through quote() and compares the results exactly: plain text, control
 * characters, valid and broken UTF-8, and invisible code points.
 */
#include "config/format.h"

#include <gtest/gtest.h>

namespace velquor::config {
namespace {

TEST(QuoteTest, EscapesLikePercentQ) {
  struct Case {
    std::string_view in, out;
  };
  // The NUL case passes its length of 3 explicitly, because a string_view made from a plain
  // literal would end at the first zero byte.
  const Case cases[] = {
      {"", R"("")"},
      {"api-v1", R"("api-v1")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"a\nb\tc\rd\ae\bf\fg\vh", R"("a\nb\tc\rd\ae\bf\fg\vh")"},
      {std::string_view("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},  // printable UTF-8 kept
      {"\xff" "a\xc3", R"("\xffa\xc3")"},                     // invalid UTF-8: byte escapes
      {"\xc0\xaf", R"("\xc0\xaf")"},                          // overlong form
      {"\xc2\x85 \xc2\xad \xe2\x80\xa8 \xef\xbb\xbf", R"("\u0085 \u00ad \u2028 \ufeff")"},  // invisible characters
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace velquor::config
