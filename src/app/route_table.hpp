#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/application.hpp"

namespace app {

// The route table as the routing reads it: each rule split once into literal
// text and placeholders, and matched by one pass over the path, so that no path
// length costs more than its own characters.
class RouteTable {
 public:
  struct Match {
    const Route* route;
    std::map<std::string, std::string> path_params;
  };

  // Throws std::invalid_argument for a rule the matching can't read in one pass:
  // an unclosed placeholder, a "<path:...>" before the rule's end, or a "<name>"
  // followed by text that does not start with "/".
  explicit RouteTable(const std::vector<Route>& routes);

  // The route for `method` on `path`: exact routes first, then patterned ones in table order.
  std::optional<Match> find(std::string_view method, std::string_view path) const;

  // Every method of the routes whose rule matches `path`, in sorted order.
  std::set<std::string> methods_for(std::string_view path) const;

  // The longest body any route takes.
  std::size_t largest_body_limit() const;

 private:
  struct Part {
    enum class Kind { kLiteral, kSegment, kRest } kind;
    std::string text;  // the literal text, or the placeholder's name
  };
  struct Entry {
    Route route;
    bool exact;
    std::vector<Part> parts;

    bool accepts(std::string_view method) const;
  };

  static Entry compile(const Route& route);
  static bool matches(const Entry& entry, std::string_view path, std::map<std::string, std::string>* path_params);

  std::vector<Entry> _entries;
};

}  // namespace app
