// The desktop's Secret Service (org.freedesktop.secrets on the session bus)
// through libsecret: one item per (service, user), found by exactly those
// two attributes and kept in the default collection.
//
// Promises:
//   - Values are bytes: every byte survives, NUL included, and no secret
//     passes through a C string. A value read stays in libsecret's secure
//     memory until its `SecretServiceValue` is dropped.
//   - The schema name is not matched, so items that other tools (secret-tool)
//     store under the same two attributes are found, and theirs are ours.
//   - Every call blocks its thread until the service answers, an unlock
//     prompt included; none holds a lock of ours.
//
// Failures:
//   NoService  no session bus, or no Secret Service on it
//   Locked     the collection or item is locked, and an unlock prompt was
//              dismissed or could not be shown
//   Refused    a service or user name that is not UTF-8 text without NUL
//              (asked of no one), or the service refused the arguments or
//              does not support the call
//   Error      anything else, two items for one (service, user) included
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace qm {

enum class SecretServiceFailure : std::uint8_t { NoService, Refused, Locked, Error };
constexpr std::array<std::string_view, 4> enum_words(SecretServiceFailure) {
  return {"no service", "refused", "locked", "error"};
}

template <class T>
using SecretServiceResult = std::expected<T, SecretServiceFailure>;

// One value read from the service, still in libsecret's secure memory,
// released (and so wiped) when this is dropped.
class SecretServiceValue {
 public:
  struct Held;
  explicit SecretServiceValue(std::unique_ptr<Held> held);
  SecretServiceValue(SecretServiceValue&&) noexcept;
  SecretServiceValue& operator=(SecretServiceValue&&) noexcept;
  ~SecretServiceValue();

  std::span<const std::uint8_t> bytes() const;

 private:
  std::unique_ptr<Held> held_;
};

// A connection to the session bus's Secret Service with a session opened.
// Safe to use from several threads at once.
class SecretServiceConnection {
 public:
  // Connects to the session bus named by DBUS_SESSION_BUS_ADDRESS and opens
  // a session with the Secret Service there. Any failure is NoService.
  static SecretServiceResult<SecretServiceConnection> connect();

  SecretServiceConnection(SecretServiceConnection&&) noexcept;
  SecretServiceConnection& operator=(SecretServiceConnection&&) noexcept;
  ~SecretServiceConnection();

  // The item's value, or none when there is no item. A locked item is
  // unlocked first (the service may prompt). Nothing found while the default
  // collection is locked is Locked, not none: a locked store may hide items.
  SecretServiceResult<std::optional<SecretServiceValue>> read(std::string_view service,
                                                              std::string_view user) const;
  // Creates the item, or replaces the value of the one with the same two
  // attributes. The label names the user only.
  SecretServiceResult<void> write(std::string_view service, std::string_view user,
                                  std::span<const std::uint8_t> secret) const;
  // Deletes every item of (service, user), unlocking them first; none there
  // counts as deleted.
  SecretServiceResult<void> remove(std::string_view service, std::string_view user) const;

 private:
  struct Service;
  explicit SecretServiceConnection(std::unique_ptr<Service> service);
  std::unique_ptr<Service> service_;
};

}  // namespace qm
