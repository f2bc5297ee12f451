#include "api-host/link_dispatch.h"

#include "api-host/link_open/link_open.h"
#include "toolkit/audit_emit.h"

namespace qm::link_dispatch {

std::expected<void, std::string> open_external_link(const std::string& href, LinkOpener& opener) {
  const auto target = link_open::check_external_link(href);
  if (!target) {
    link_open::emit_link_blocked(href, target.error());
    return std::unexpected(std::string(link_open::reason_word(target.error())));
  }
  const std::string scheme = link_open::link_scheme_label(*target);
  if (!opener.open(*target)) {
    audit_emit::emit_failure(link_open::kAuditStream, "link_open_failed", {{"scheme", scheme}});
    return std::unexpected(std::string("open_failed"));
  }
  audit_emit::emit_success(link_open::kAuditStream, "link_opened", {{"scheme", scheme}});
  return {};
}

}  // namespace qm::link_dispatch
