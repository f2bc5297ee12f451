#include "desktop/page_origin.h"

namespace qm::desktop {
namespace page_origin_detail {

bool under_origin(std::string_view uri, std::string_view origin) {
  if (origin.empty() || !uri.starts_with(origin)) return false;
  uri.remove_prefix(origin.size());
  // "quillmark://app.evil/" or "quillmark://app:8080/" is another origin.
  return uri.empty() || uri.front() == '/';
}

}  // namespace page_origin_detail

std::string start_uri(const AppConfig& config) {
  return config.dev_mode ? config.dev_origin + "/" : config.app_origin + config.start_path;
}

bool is_trusted_page(std::string_view uri, const AppConfig& config) {
  using namespace page_origin_detail;
  return under_origin(uri, config.app_origin) ||
         (config.dev_mode && under_origin(uri, config.dev_origin));
}

std::vector<std::string> trusted_origins(const AppConfig& config) {
  std::vector<std::string> origins{config.app_origin};
  if (config.dev_mode) origins.push_back(config.dev_origin);
  return origins;
}

}  // namespace qm::desktop
