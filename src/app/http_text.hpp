#pragma once

#include <chrono>
#include <string>
#include <string_view>

// The text of requests as the service reads it and of the log lines it writes.
namespace app {

// "1.5 s".
std::string seconds_text(std::chrono::milliseconds duration);
// text percent-decoded; a '%' that starts no escape stays as it is.
std::string percent_decoded(std::string_view text);
// localhost, 127.x.x.x or [::1], each with or without a port. A request without
// Host (HTTP/1.0) passes: browsers always send one.
bool is_loopback_host(std::string_view host);
// The path of a request target, percent-decoded.
std::string decoded_path(std::string_view target);
// `text` on one line of the log: control characters read '?'.
std::string one_line(std::string_view text);
// The request target as the log shows it: at most 200 characters of it, "-"
// before the target is known.
std::string logged_target(std::string_view target);

}  // namespace app
