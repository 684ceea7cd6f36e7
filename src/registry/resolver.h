// The node's resolver state: what it has learned about names and what it has
// bound locally. Both tables start empty and the program neither fills nor
// reads them; the node owns them beside its other components.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace qorva::registry::resolver {

// The outcomes a lookup of a full name can have.
struct Resolved {
  std::string node_id;  // full hexadecimal form
};
struct Delegated {
  std::string full_name;  // the name the lookup was handed on to
  std::string via;        // the node that answered with the delegation
};
struct Unresolvable {
  std::string reason;
};
using Resolution = std::variant<Resolved, Delegated, Unresolvable>;

class TruthResolver {
 public:
  using Cache = std::unordered_map<std::string, Resolution>;
  using Bindings = std::unordered_map<std::string, std::vector<std::uint8_t>>;

  // Both tables empty.
  TruthResolver() = default;

  const Cache& cache() const { return cache_; }
  const Bindings& bindings() const { return bindings_; }

 private:
  Cache cache_;        // full name -> last resolution
  Bindings bindings_;  // full name -> node ID bytes bound here
};

}  // namespace qorva::registry::resolver
