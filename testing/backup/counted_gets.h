// CountedGets: a wrapper over a test destination's transport that counts
// the whole-object gets of each key, for a test of how often a command
// fetches the same object. Everything else goes to the wrapped transport
// unchanged, and `inner()` offers it, so the engine finds the layers beneath
// (the one that deletes and keeps the lease, the envelope's key, the
// destination's id) as it does without the wrapper.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backup/objects/object_interface.h"
#include "backup/objects/object_key.h"
#include "errors/error.h"

namespace qm::testing {

template <BackupTransport Inner>
class CountedGets {
 public:
  explicit CountedGets(Inner& inner) : inner_(inner) {}

  Inner& inner() { return inner_; }

  SvcResult<std::vector<std::uint8_t>> get(const ObjectKey& key) {
    ++gets_[key.text()];
    return inner_.get(key);
  }
  SvcResult<void> put(const ObjectKey& key, std::span<const std::uint8_t> body) {
    return inner_.put(key, body);
  }
  SvcResult<std::optional<ObjectMeta>> head(const ObjectKey& key) { return inner_.head(key); }
  SvcResult<std::vector<ObjectMeta>> list(std::string_view prefix) {
    ++lists_;
    return inner_.list(prefix);
  }
  SvcResult<std::uint64_t> get_to_sink(const ObjectKey& key, ByteSink& sink) {
    return inner_.get_to_sink(key, sink);
  }
  SvcResult<void> put_stream(const ObjectKey& key, ByteReader& reader, std::uint64_t declared) {
    return inner_.put_stream(key, reader, declared);
  }

  // How many gets each key has had since construction (or `restart`).
  const std::map<std::string, int>& gets() const { return gets_; }
  // The gets of keys that name a manifest ("manifest.json" at the top, or
  // "generations/<id>/manifest.json").
  std::map<std::string, int> manifest_gets() const {
    std::map<std::string, int> manifests;
    for (const auto& [key, count] : gets_) {
      if (key == "manifest.json" ||
          (key.starts_with("generations/") && key.ends_with("/manifest.json"))) {
        manifests.emplace(key, count);
      }
    }
    return manifests;
  }
  // The listings made through this wrapper.
  int lists() const { return lists_; }
  void restart() {
    gets_.clear();
    lists_ = 0;
  }

 private:
  Inner& inner_;
  std::map<std::string, int> gets_;
  int lists_ = 0;
};

}  // namespace qm::testing
