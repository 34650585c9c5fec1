#pragma once

#include <string>
#include <string_view>

// Text helpers for names, headers, digests and settings. Letters are ASCII
// letters, whatever the process's locale.
namespace base {

// Spaces and tabs, as around HTTP header values.
inline constexpr std::string_view kSpaceAndTab = " \t";
// All of C's white space.
inline constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

// The text with its ASCII capitals made small; every other byte as it was.
std::string lower_case(std::string_view text);
// Equal when ASCII capitals are taken as small letters.
bool equal_ignoring_case(std::string_view a, std::string_view b);
// The text without the blanks at either end; empty when it holds nothing else.
std::string_view trimmed(std::string_view text, std::string_view blanks = kSpaceAndTab);

}  // namespace base
