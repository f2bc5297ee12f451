#include "desktop/page_scripts.h"

#include "desktop/path_text.h"
#include "records/json_writer.h"

namespace qm::lib {
namespace {

// Dispatches the CustomEvent `name` on window, with `options` (a JavaScript
// object text) when given.
std::string dispatch_script(const char* name, const std::string& options = "") {
  return std::string("window.dispatchEvent(new CustomEvent(\"") + name + "\"" +
         (options.empty() ? "" : ", " + options) + "));";
}

}  // namespace

std::string startup_script() {
  return R"JS((() => {
  window.alert = function alert() {};
  window.confirm = function confirm() { return false; };
  document.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const target = event.target instanceof Element ? event.target.closest("a[href]") : null;
    if (!target) return;
    const newWindow = target.target === "_blank" || event.ctrlKey || event.shiftKey;
    if (!newWindow) return;
    let url;
    try { url = new URL(target.href, document.baseURI); } catch { return; }
    if (["http:", "https:", "mailto:", "tel:"].includes(url.protocol)) event.preventDefault();
  }, true);
})();)JS";
}

std::string close_requested_script() { return dispatch_script(kCloseRequestedEvent); }

std::string drop_script(std::span<const std::filesystem::path> paths) {
  std::string list = "[";
  for (const auto& path : paths) {
    const auto text = path_text(path);
    if (!text) continue;  // a relative path that is not UTF-8: the toolkit gives none
    if (list.size() > 1) list += ",";
    records::append_json_string(list, *text);
  }
  list += "]";
  return dispatch_script(kDropEvent, "{detail: {paths: " + list + "}}");
}

}  // namespace qm::lib
