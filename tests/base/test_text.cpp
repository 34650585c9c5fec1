#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"

namespace {

using namespace std::string_literals;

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

}  // namespace
