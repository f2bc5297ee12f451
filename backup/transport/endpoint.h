// Where an object store is reached: the store's location as a destination
// names it, and the check that turns its endpoint into the base URL of
// every request. Only HTTPS is spoken; a plain "http://" endpoint is refused
// rather than quietly upgraded, so a user never believes a store is reached
// the way they wrote it when it is not.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qm {

// How the bucket appears in a request: as the first label of the host
// ("bucket.host", virtual-hosted) or as the first segment of the path.
enum class ObjectStoreAddressing : std::uint8_t { VirtualHosted, Path };

// Its words, as the records engine reads and writes them.
constexpr std::array<std::string_view, 2> record_words(ObjectStoreAddressing) {
  return {"virtual-hosted", "path"};
}

struct ObjectStoreLocation {
  std::string bucket;
  std::string region;
  // A bare host, optionally ":port", optionally written after "https://".
  std::string endpoint;
  ObjectStoreAddressing addressing = ObjectStoreAddressing::VirtualHosted;
};

// Why an endpoint cannot be used.
struct EndpointRejected {
  enum class Kind : std::uint8_t { Insecure, Invalid };
  Kind kind;
  std::string text;  // for Invalid, which rule failed
};

namespace transport {

// "https://" and the bare host. Refuses, in this order: an empty text
// (Invalid "endpoint host is empty"); a text beginning "http://" (Insecure);
// after a leading "https://" is dropped, another scheme (Invalid "endpoint
// carries an unsupported scheme"); nothing left or a "/" in it (Invalid
// "endpoint must be a bare host"). Nothing else is checked: a port, capitals
// and spaces pass, and the store's name lookup judges them.
std::expected<std::string, EndpointRejected> endpoint_base_url(std::string_view endpoint);

// `text` without a leading "https://" (unchanged when it has none).
std::string strip_https(std::string_view text);

}  // namespace transport
}  // namespace qm
