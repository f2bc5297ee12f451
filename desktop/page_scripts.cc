#include "desktop/page_scripts.h"

#include "platform/path_text.h"
#include "records/json_writer.h"

namespace qm::desktop {
namespace page_scripts_detail {

// Dispatches the CustomEvent `name` on window, with `options` (a JavaScript
// object text) when given.
std::string dispatch_script(const char* name, const std::string& options = "") {
  return std::string("window.dispatchEvent(new CustomEvent(\"") + name + "\"" +
         (options.empty() ? "" : ", " + options) + "));";
}

// The opening of both halves of the bridge, inside their function: the
// trusted origins, the guard that leaves every frame but the top one and
// every page of another origin alone, and the names of the two events.
std::string bridge_preamble(std::span<const std::string> origins) {
  std::string out = "(() => {\n  const origins = [";
  for (std::size_t i = 0; i < origins.size(); ++i) {
    if (i > 0) out += ",";
    records::append_json_string(out, origins[i]);
  }
  out += "];\n  if (window !== window.top || !origins.includes(self.origin)) return;\n";
  out += "  const callEvent = ";
  records::append_json_string(out, kBridgeCallEvent);
  out += ";\n  const replyEvent = ";
  records::append_json_string(out, kBridgeReplyEvent);
  out += ";\n";
  return out;
}

}  // namespace page_scripts_detail

std::string bridge_world_script(std::span<const std::string> origins) {
  using namespace page_scripts_detail;
  return bridge_preamble(origins) + R"JS(  const ipc = window.webkit.messageHandlers.ipc;
  const answer = (detail) => window.dispatchEvent(new CustomEvent(replyEvent, {detail}));
  window.addEventListener(callEvent, (event) => {
    const call = event.detail;
    if (typeof call !== "object" || call === null || typeof call.id !== "number") return;
    ipc.postMessage(call.message).then(
        (reply) => answer({id: call.id, reply}),
        (error) => answer({id: call.id, error: String(error && error.message || error)}));
  });
})();)JS";
}

std::string bridge_page_script(std::span<const std::string> origins) {
  using namespace page_scripts_detail;
  return bridge_preamble(origins) + R"JS(  const pending = new Map();
  let lastId = 0;
  window.addEventListener(replyEvent, (event) => {
    const detail = event.detail;
    const call = detail && pending.get(detail.id);
    if (!call) return;
    pending.delete(detail.id);
    if ("error" in detail) call.reject(new Error(detail.error));
    else call.resolve(detail.reply);
  });
  const bridge = Object.freeze({
    postMessage(message) {
      return new Promise((resolve, reject) => {
        const id = ++lastId;
        pending.set(id, {resolve, reject});
        window.dispatchEvent(new CustomEvent(callEvent, {detail: {id, message}}));
      });
    },
  });
  Object.defineProperty(window, "quillmarkBridge", {value: bridge, enumerable: true});
})();)JS";
}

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

std::string close_requested_script() {
  using namespace page_scripts_detail;
  return dispatch_script(kCloseRequestedEvent);
}

std::string drop_script(std::span<const std::filesystem::path> paths) {
  using namespace page_scripts_detail;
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

}  // namespace qm::desktop
