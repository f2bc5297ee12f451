#include "desktop/asset_server.h"

#include "desktop/assets/assets.h"

namespace qm::desktop {
namespace asset_server_detail {

AssetResponse text_response(int status, std::string reason) {
  AssetResponse r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  r.body.assign(reason.begin(), reason.end());
  r.reason = std::move(reason);
  return r;
}

}  // namespace asset_server_detail

AssetResponse asset_not_found() { return asset_server_detail::text_response(404, "Not Found"); }

AssetResponse serve_asset(std::string_view path) {
  using namespace asset_server_detail;
  if (path.empty() || path == "/") path = "/index.html";
  const assets::Asset* asset = assets::find(path);
  if (!asset) return asset_not_found();
  auto bytes = assets::decompress(*asset);
  if (!bytes) return text_response(500, "Internal Server Error");
  AssetResponse r;
  r.reason = "OK";
  r.content_type = std::string(asset->content_type);
  r.body = std::move(*bytes);
  return r;
}

}  // namespace qm::desktop
