// The registry's edits, in memory; the file is registry_file.cc's.
#include "backup/destination/destination_registry.h"

#include <algorithm>
#include <variant>

#include "backup/objects/errors/destination.h"
#include "platform/text.h"
#include "platform/uuid.h"

namespace qm::destination {
namespace destination_registry_detail {

// Why a nickname or location cannot be saved; none when it can.
std::optional<FixedText> refusal(std::string_view trimmed_nickname, const StoredAddress& location) {
  // The order of these checks decides which reason a caller sees when several things are wrong: an
  // empty name first, then control characters, then an unusable location.
  if (trimmed_nickname.empty()) return FixedText("the destination needs a name");
  if (auto unsafe = host_entry::control_character_refusal(trimmed_nickname, location)) {
    return unsafe;
  }
  if (host_entry::is_usable(location)) return std::nullopt;
  return std::visit([](const auto& at) { return KindOf<decltype(at)>::unusable_reason(at); },
                    location);
}

// Only the nickname is trimmed. The location is checked as given because add and update store it
// untrimmed. The trimmed view points into the caller's text, so the answer is a copy.
SvcResult<std::string> checked_nickname(std::string_view nickname, const StoredAddress& location) {
  const std::string_view trimmed = trim_unicode_white_space(nickname);
  if (auto reason = refusal(trimmed, location)) {
    return std::unexpected(svc_error::BackupRegistryEntryInvalid{*reason});
  }
  return std::string(trimmed);
}

}  // namespace destination_registry_detail

bool host_entry::address_is_usable(std::string_view address) {
  return HostKind::address_is_usable(address);
}

std::optional<FixedText> host_entry::control_character_refusal(std::string_view nickname,
                                                               const StoredAddress& location) {
  if (breaks_header_line(nickname)) {
    return FixedText("the nickname holds a line break or another control character");
  }
  return std::visit(
      [](const auto& at) { return KindOf<decltype(at)>::control_character_refusal(at); }, location);
}

bool host_entry::is_usable(const StoredAddress& location) {
  return std::visit([](const auto& at) { return KindOf<decltype(at)>::is_usable(at); }, location);
}

SvcResult<std::string> DestinationRegistry::add(std::string_view nickname, StoredAddress location) {
  // Rows that are not served take up room in the saved file too: 61 served and 3 kept rows already
  // refuse an add.
  if (destinations_.size() + kept_.size() >= kCapacity) {
    return std::unexpected(svc_error::BackupRegistryFull{kCapacity});
  }
  auto trimmed = destination_registry_detail::checked_nickname(nickname, location);
  if (!trimmed) return std::unexpected(std::move(trimmed.error()));
  std::string id = new_uuid_v4();
  destinations_.push_back({id, std::move(*trimmed), std::move(location), std::nullopt});
  return id;
}

SvcResult<void> DestinationRegistry::update(std::string_view id, std::string_view nickname,
                                            StoredAddress location) {
  // Runs before the lookup, so a bad name is reported even for an unknown id, and a refused update
  // leaves the row untouched.
  auto trimmed = destination_registry_detail::checked_nickname(nickname, location);
  if (!trimmed) return std::unexpected(std::move(trimmed.error()));
  const auto row = std::ranges::find(destinations_, id, &StoredEntry::id);
  if (row == destinations_.end()) {
    return std::unexpected(svc_error::BackupDestinationNotRegistered{});
  }
  // A cached id names what was found at the old location.
  if (row->location != location) row->cached_destination_id.reset();
  row->nickname = std::move(*trimmed);
  // Moved in only after the comparison above, which needs the old location and the new one side by
  // side.
  row->location = std::move(location);
  return {};
}

// The pointer leads into the vector, so a later add or remove can leave it dangling.
const StoredEntry* DestinationRegistry::find(std::string_view id) const {
  const auto row = std::ranges::find(destinations_, id, &StoredEntry::id);
  return row == destinations_.end() ? nullptr : &*row;
}

bool DestinationRegistry::remove(std::string_view id) {
  bool removed = false;
  // Walks backwards because an erase shifts only the rows after i, which have been visited
  // already.
  for (std::size_t i = destinations_.size(); i-- > 0;) {
    if (destinations_[i].id != id) continue;
    destinations_.erase(destinations_.begin() + static_cast<std::ptrdiff_t>(i));
    // Unserved rows after it keep their places among the rest.
    for (KeptRow& kept : kept_) {
      // With i = 2, a kept row after 10 served rows is now after 9; one with served_before 2 stood
      // ahead of the erased row and stays.
      if (kept.served_before > i) --kept.served_before;
    }
    removed = true;
  }
  return removed;
}

std::optional<std::string> DestinationRegistry::set_cached_destination_id(
    std::string_view id, std::string_view destination_id) {
  const auto row = std::ranges::find(destinations_, id, &StoredEntry::id);
  // An empty cached id equals no text, so a first id passes this test and the exchange answers the
  // empty value it replaced.
  if (row == destinations_.end() || row->cached_destination_id == destination_id) {
    return std::nullopt;
  }
  return std::exchange(row->cached_destination_id, std::string(destination_id));
}

}  // namespace qm::destination
