// The desktop's link opener, as the link command needs it: hands an allowed
// target to the desktop's default handler for it (browser, mail program,
// file manager). Each shell serves it its own way; tests pass their own.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace qm {

class LinkOpener {
 public:
  virtual ~LinkOpener() = default;
  // Opens `target` (a target the link policy allowed, exactly as it allowed
  // it) with no particular application named, and waits for the desktop's
  // answer. Callable from any thread. The error text says why, for the
  // shell's own log; the command neither audits nor returns it.
  virtual std::expected<void, std::string> open(std::string_view target) = 0;
};

}  // namespace qm
