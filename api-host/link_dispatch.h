// The link command: `open_external_link` checks an href against the link
// policy (api-host/link_open), hands an allowed target to the desktop's
// link opener, and writes one audit event under the stream
// "quillmark.link_interaction" for every outcome. It keeps no state.
#pragma once

#include <expected>
#include <string>

#include "api-host/shell_parts.h"

namespace qm::link_dispatch {

// Null (an empty success) when the target was opened; otherwise the error
// text for the front end:
//   refused by the policy  -> its reason word; WARN `link_blocked` {scheme, reason}
//   the opener failed      -> "open_failed";   WARN `link_open_failed` {scheme}
//   opened                 ->                  INFO `link_opened` {scheme}
// The opener is called only for an allowed target; `scheme` is the label of
// the href as received (a share path is "unc"). The parameters are in the
// order of the command's keys: `href` from the call, then the opener the
// shell hands over under `app`.
std::expected<void, std::string> open_external_link(const std::string& href, LinkOpener& opener);

}  // namespace qm::link_dispatch
