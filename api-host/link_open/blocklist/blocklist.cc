#include "api-host/link_open/blocklist/blocklist.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "api-host/link_open/blocklist/shipped_list.h"
#include "platform/hex.h"
#include "platform/sha256.h"
#include "platform/text.h"

namespace qm::link_open {
namespace blocklist_detail {

// The host as its candidates are cut from it: ASCII lower case, one trailing
// dot dropped, the non-empty labels joined with single dots.
std::string normalised_host(std::string_view host) {
  std::string lower = ascii_lower(host);
  if (lower.ends_with('.')) lower.pop_back();
  std::string out;
  out.reserve(lower.size());
  for (std::size_t pos = 0; pos <= lower.size();) {
    const std::size_t end = std::min(lower.find('.', pos), lower.size());
    if (end > pos) {
      if (!out.empty()) out += '.';
      out.append(lower, pos, end - pos);
    }
    pos = end + 1;
  }
  return out;
}

}  // namespace blocklist_detail

HostKey host_key(std::string_view name) {
  const Sha256Digest digest = sha256(name);
  const std::string hex = to_hex(std::span(digest).first<kKeyDigits / 2>());
  HostKey key;
  std::ranges::copy(hex, key.begin());
  return key;
}

HostKeyList HostKeyList::shipped() { return HostKeyList(detail::shipped_key_text()); }

std::expected<HostKeyList, KeyListError> HostKeyList::from_text(std::string_view text) {
  if (auto checked = check_key_list(text); !checked) return std::unexpected(checked.error());
  return HostKeyList(text);
}

bool HostKeyList::contains(const HostKey& key) const {
  std::size_t low = 0;
  std::size_t high = size();
  while (low < high) {
    const std::size_t middle = low + (high - low) / 2;
    const int order = std::memcmp(text_.data() + middle * kKeyLineBytes, key.data(), kKeyDigits);
    if (order == 0) return true;
    if (order < 0) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return false;
}

bool host_is_blocklisted(std::string_view host, const HostKeyList& list) {
  using namespace blocklist_detail;
  const std::string name = normalised_host(host);
  // Each candidate is the name from the start of one label to the end; the
  // last label alone is not one.
  for (std::size_t start = 0;;) {
    const std::size_t dot = name.find('.', start);
    if (dot == std::string::npos) return false;
    const std::string_view candidate = std::string_view(name).substr(start);
    if (candidate.size() <= kMaxHostBytes && list.contains(host_key(candidate))) return true;
    start = dot + 1;
  }
}

}  // namespace qm::link_open
