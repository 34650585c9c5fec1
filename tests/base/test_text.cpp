#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.hpp"

namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

TEST(Text, LowerCaseChangesOnlyAsciiCapitals) {
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"mixed", "Application/JSON", "application/json"},
      {"the letters next to the capitals", "@AZ[`az{", "@az[`az{"},
      {"digits and signs", "SHA256:0A-9f", "sha256:0a-9f"},
      {"non-ASCII bytes kept (capital A with grave in UTF-8)", "\xC3\x80X", "\xC3\x80x"},
      {"an embedded NUL kept", "A\0B"s, "a\0b"s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::lower_case(c.text), c.expected) << "case " << c.name;
  }
}

TEST(Text, EqualIgnoringCase) {
  struct Case {
    std::string name;
    std::string_view a, b;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"same", "gzip", "gzip", true},
      {"capitals", "100-Continue", "100-continue", true},
      {"prefix is not equal", "100-continue", "100-continu", false},
      {"longer is not equal", "png", "pngx", false},
      {"both empty", "", "", true},
      {"'[' is not '{' (they differ by the case bit)", "[", "{", false},
      {"other letter", "jpeg", "jpeh", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::equal_ignoring_case(c.a, c.b), c.expected) << "case " << c.name;
    EXPECT_EQ(base::equal_ignoring_case(c.b, c.a), c.expected) << "case " << c.name << ", swapped";
  }
}

TEST(Text, TrimmedCutsTheBlanksAtBothEndsOnly) {
  struct Case {
    std::string name;
    std::string_view text;
    std::string_view blanks;
    std::string_view expected;
  };
  const std::vector<Case> cases = {
      {"both ends", " \t gzip \t", base::kSpaceAndTab, "gzip"},
      {"inner blanks kept", "  a b  ", base::kSpaceAndTab, "a b"},
      {"only blanks", " \t ", base::kSpaceAndTab, ""},
      {"empty", "", base::kSpaceAndTab, ""},
      {"a newline is no header blank", "\nx\n", base::kSpaceAndTab, "\nx\n"},
      {"a newline is white space", "\r\n\v\fx \t", base::kWhiteSpace, "x"},
      {"nothing to cut", "x", base::kWhiteSpace, "x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::trimmed(c.text, c.blanks), c.expected) << "case " << c.name;
  }
}

TEST(Text, ExcerptBoundsTheTextWithoutSplittingACharacter) {
  const std::string e_acute = "\xC3\xA9";
  struct Case {
    std::string name;
    std::string text;
    std::size_t max_bytes;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"within the bound", "abc", 3, "abc"},
      {"empty", "", 0, ""},
      {"over the bound", "abcdef", 4, "abcd... (6 bytes)"},
      {"a cut inside a two-byte character backs off to its start", "ab" + e_acute + "cd", 3, "ab... (6 bytes)"},
      {"a cut after a whole character keeps it", "ab" + e_acute + "cd", 4, "ab" + e_acute + "... (6 bytes)"},
      {"a four-byte character cut after its first byte", "a\xF0\x9F\x98\x80", 2, "a... (5 bytes)"},
      {"continuation bytes only: nothing of them is kept", "\x80\x80\x80", 2, "... (3 bytes)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::excerpt(c.text, c.max_bytes), c.expected) << "case " << c.name;
  }
  const std::string long_text(70000, 'x');
  EXPECT_EQ(base::excerpt(long_text).size(), base::kExcerptBytes + std::string("... (70000 bytes)").size());
}

TEST(Text, Base64PadsEachLengthAndTakesEveryByte) {
  const auto encoded = [](std::string_view text) {
    return base::base64({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  };
  // RFC 4648's test vectors, then bytes that use the last digits and the high bit.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf\x00"sv, "+/+/AA=="},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(encoded(text), expected) << "bytes of \"" << text << "\"";
}

}  // namespace
