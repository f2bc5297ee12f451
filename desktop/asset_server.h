// Serving the embedded front end under the application's own scheme: a
// request path is looked up in the asset table and the asset decompressed
// there and then. "/" stands for "/index.html"; anything not in the table is
// a 404.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm::desktop {

struct AssetResponse {
  int status = 200;
  std::string reason;
  std::string content_type;
  std::vector<std::uint8_t> body;
};

// The response for `path` (the path part of the URI, without query or
// fragment).
AssetResponse serve_asset(std::string_view path);

// The 404 response, for a path not in the table or a request outside the
// application's origin.
AssetResponse asset_not_found();

}  // namespace qm::desktop
