#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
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

// The most bytes of a client's text that a reason, a header or a log line quotes.
inline constexpr std::size_t kExcerptBytes = 1000;
// The text when it is at most max_bytes long; else its start, cut before a UTF-8
// sequence that would not fit, and "... (<size> bytes)".
std::string excerpt(std::string_view text, std::size_t max_bytes = kExcerptBytes);
// The bytes in base64 (RFC 4648, with '=' padding), as JSON carries binary data.
std::string base64(std::span<const std::uint8_t> bytes);

}  // namespace base
