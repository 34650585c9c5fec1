#include "app/route_table.hpp"

#include <algorithm>
#include <stdexcept>

namespace app {

RouteTable::RouteTable(const std::vector<Route>& routes) {
  for (const auto& route : routes) _entries.push_back(compile(route));
}

std::optional<RouteTable::Match> RouteTable::find(std::string_view method, std::string_view path) const {
  for (const auto& entry : _entries) {
    if (entry.exact && entry.accepts(method) && entry.route.rule == path) return Match{&entry.route, {}};
  }
  for (const auto& entry : _entries) {
    if (entry.exact || !entry.accepts(method)) continue;
    Match match{&entry.route, {}};
    if (matches(entry, path, &match.path_params)) return match;
  }
  return std::nullopt;
}

std::set<std::string> RouteTable::methods_for(std::string_view path) const {
  std::set<std::string> methods;
  for (const auto& entry : _entries) {
    if (entry.exact ? entry.route.rule == path : matches(entry, path, nullptr)) {
      methods.insert(entry.route.methods.begin(), entry.route.methods.end());
    }
  }
  return methods;
}

std::size_t RouteTable::largest_body_limit() const {
  std::size_t largest = 0;
  for (const auto& entry : _entries) largest = std::max(largest, entry.route.max_body_bytes);
  return largest;
}

bool RouteTable::Entry::accepts(std::string_view method) const {
  return std::find(route.methods.begin(), route.methods.end(), method) != route.methods.end();
}

RouteTable::Entry RouteTable::compile(const Route& route) {
  Entry entry{route, true, {}};
  const std::string& rule = route.rule;
  std::size_t at = 0;
  for (std::size_t open; (open = rule.find('<', at)) != std::string::npos;) {
    const std::size_t close = rule.find('>', open);
    if (close == std::string::npos) {
      throw std::invalid_argument("route rule \"" + rule + "\" has a '<' without its '>'");
    }
    if (open > at) entry.parts.push_back({Part::Kind::kLiteral, rule.substr(at, open - at)});
    const std::string placeholder = rule.substr(open + 1, close - open - 1);
    const bool rest = placeholder.starts_with("path:");
    entry.parts.push_back(
        {rest ? Part::Kind::kRest : Part::Kind::kSegment, rest ? placeholder.substr(5) : placeholder});
    at = close + 1;
    if (rest && at != rule.size()) {
      throw std::invalid_argument("route rule \"" + rule + "\" has text after its \"<" + placeholder + ">\"");
    }
    if (!rest && at != rule.size() && rule[at] != '/') {
      throw std::invalid_argument("route rule \"" + rule + "\" has \"<" + placeholder +
                                  ">\" followed by text that does not start with '/'");
    }
    entry.exact = false;
  }
  if (at < rule.size()) entry.parts.push_back({Part::Kind::kLiteral, rule.substr(at)});
  return entry;
}

// A segment placeholder ends at the next '/', where the rule's next literal
// starts, so every part has one place to end and the path is read once.
bool RouteTable::matches(const Entry& entry, std::string_view path, std::map<std::string, std::string>* path_params) {
  std::size_t at = 0;
  for (const Part& part : entry.parts) {
    switch (part.kind) {
      case Part::Kind::kLiteral:
        if (path.substr(at, part.text.size()) != part.text) return false;
        at += part.text.size();
        break;
      case Part::Kind::kSegment: {
        const std::size_t end = std::min(path.find('/', at), path.size());
        if (end == at) return false;
        if (path_params) path_params->emplace(part.text, path.substr(at, end - at));
        at = end;
        break;
      }
      case Part::Kind::kRest:
        if (path_params) path_params->emplace(part.text, path.substr(at));
        at = path.size();
        break;
    }
  }
  return at == path.size();
}

}  // namespace app
