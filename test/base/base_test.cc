/*
 * Checks small helpers for trimming, ASCII case, percent decoding, hex digests, results that hold
 * a value or a failure text, and HTTP reason phrases. The tests share no state, so they can run
 * alone or in another order.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/digest.h"
#include "base/status.h"
#include "base/text.h"
#include "http/status_text.h"

namespace velquor::base {
namespace {

// U+00A0 and U+3000 are trimmed by the Unicode variant only, and line breaks stay put for
// trimSpacesAndTabs: "\r\n\v\fx\n" comes back whole.
TEST(Trim, EachTrimRemovesItsOwnSetOnly) {
  struct Case {
    std::string_view in, ascii, unicode, tabs;
  } cases[] = {
      {"  a b \t", "a b", "a b", "a b"},
      {"\r\n\v\fx\n", "x", "x", "\r\n\v\fx\n"},
      {"\xC2\xA0key\xE3\x80\x80", "\xC2\xA0key\xE3\x80\x80", "key", "\xC2\xA0key\xE3\x80\x80"},
      // A lone continuation byte or a cut sequence is not white space.
      {"\xA0x\xE2\x80", "\xA0x\xE2\x80", "\xA0x\xE2\x80", "\xA0x\xE2\x80"},
      {" \t ", "", "", ""},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimAsciiSpace(c.in), c.ascii) << c.in;
    EXPECT_EQ(trimUnicodeSpace(c.in), c.unicode) << c.in;
    EXPECT_EQ(trimSpacesAndTabs(c.in), c.tabs) << c.in;
  }
}

TEST(Text, CaseAndPercentDecoding) {
  EXPECT_TRUE(asciiIEquals("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(asciiIEquals("a", "ab"));
  EXPECT_FALSE(asciiIEquals("\xC4", "\xE4"));  // only ASCII letters fold
  EXPECT_EQ(asciiLowered("X-Ab_9"), "x-ab_9");

  // "%00" needs an explicit length of 1, as a view built from the literal alone would end at the
  // NUL and be empty. A plus sign stays a plus sign and doesn't become a space.
  struct Case {
    std::string_view in;
    bool ok;
    std::string_view out;
  } cases[] = {{"/a%2e%2E/b", true, "/a../b"}, {"p%40ss+w", true, "p@ss+w"}, {"%00", true, std::string_view("\0", 1)},
               {"/a%2", false, ""},           {"/a%zz", false, ""},           {"%", false, ""}};
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(percentDecode(c.in, out), c.ok) << c.in;
    if (c.ok) EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(Digest, HexOfKnownDigests) {
  const unsigned char bytes[] = {0x00, 0x9f, 0xff};
  // Starts non-empty to show that the digits are appended and don't replace what is there.
  std::string hex = "x";
  appendHex(hex, bytes, sizeof bytes);
  EXPECT_EQ(hex, "x009fff");
  // The second argument counts digest bytes, not digits: 4 bytes give 8 characters.
  EXPECT_EQ(sha256Hex("abc", 4), "ba7816bf");
  EXPECT_EQ(sha256Hex("abc").size(), 64u);
  EXPECT_EQ(sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

Result<int> half(int n) {
  if (n % 2 != 0) return fail(std::to_string(n) + " is odd");
  return n / 2;
}

TEST(Status, CarriesAValueOrTheFailureText) {
  auto good = half(8);
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 4);
  EXPECT_TRUE(good.status().ok());
  auto bad = half(3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "3 is odd");
  EXPECT_EQ(bad.status().error(), "3 is odd");
  // A Status built without a failure has an empty text.
  EXPECT_EQ(Status().error(), "");
}

TEST(StatusText, RegisteredPhrasesAndNoneForOthers) {
  EXPECT_EQ(http::reasonPhrase(103), "Early Hints");
  EXPECT_EQ(http::reasonPhrase(400), "Bad Request");
  EXPECT_EQ(http::reasonPhrase(413), "Payload Too Large");
  EXPECT_EQ(http::reasonPhrase(599), "Network Connect Timeout Error");
  EXPECT_EQ(http::reasonPhrase(299), "");
}

}  // namespace
}  // namespace velquor::base
