/*
 * Keeps the host's pairings in a map and mirrors them in the "pairings" folder, where "id.secret"
 * holds the raw secret and "id.claimed" marks one already taken. load rebuilds the map from the
 * folder at start. After that, unclaimed, add_claimed and claim write to disk first and change the
 * map only once the write has succeeded, so memory does not run ahead of what a restart would
 * find. The public methods that use the map take mutex_, and the shared helper add relies on its
 * caller holding it.
 */
#include "host/host_pairings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/host_space.h"
#include "host/host_state_file.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/random.h"
#include "platform/uuid.h"

namespace qm {
namespace host_pairings_detail {

constexpr std::string_view kSecretSuffix = ".secret";
constexpr std::string_view kClaimedSuffix = ".claimed";

std::string failed(std::string_view what, const IoError& error) {
  return std::string(what) + ": " + std::string(error.kind_text());
}

// Carries the out-of-space verdict beside the text, so a caller can tell a full disk from other
// failures without parsing the message.
PairingWriteError write_failed(std::string_view what, const IoError& error) {
  return {failed(what, error), host_space::is_out_of_space(error)};
}

// Reads exactly `size` bytes of a secret file into secure memory.
std::expected<SecretBytes, std::string> read_secret(const std::filesystem::path& path,
                                                    std::size_t size) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(failed("reading a pairing secret", IoError::last()));
  // The extra byte exposes a file that is too long without reading all of it. For a size of 32, a
  // 40-byte file fills at most 33 bytes and fails the check below, while a good file gives 32 and
  // then end of file.
  SecretBytes secret = SecretBytes::zeroed(size + 1);
  std::size_t filled = 0;
  for (;;) {
    // filled is at most size here, so the count asked for is at least 1 and a return of 0 can only
    // mean end of file.
    const ssize_t n = ::read(fd.get(), secret.mutable_bytes().data() + filled, size + 1 - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(failed("reading a pairing secret", IoError::last()));
    if (n == 0 || filled + static_cast<std::size_t>(n) > size) {
      filled += static_cast<std::size_t>(n);
      break;
    }
    filled += static_cast<std::size_t>(n);
  }
  if (filled != size) return std::unexpected("a pairing secret file has the wrong size");
  return SecretBytes(secret.bytes().first(size));
}

// Writes `bytes` as `folder / name` (host/host_state_file.h); `what`
// names the step in the error.
std::expected<void, PairingWriteError> write_file(const std::filesystem::path& folder,
                                                  const std::string& name, std::string_view bytes,
                                                  std::string_view what) {
  if (auto written = host_state_file::write(folder, name, bytes); !written) {
    return std::unexpected(write_failed(what, written.error()));
  }
  return {};
}

std::expected<void, PairingWriteError> write_secret(const std::filesystem::path& folder,
                                                    const std::string& id,
                                                    const SecretBytes& secret) {
  // A view over the secret's own memory, so no ordinary string holding the secret is made here.
  const std::string_view bytes(reinterpret_cast<const char*>(secret.bytes().data()), secret.size());
  return write_file(folder, id + std::string(kSecretSuffix), bytes, "writing a pairing secret");
}

// The mark holds the time of the claim: a record for whoever reads the
// state folder, and a byte that a full disk refuses, as it refuses the
// secrets, where an empty file would still find an entry.
std::expected<void, PairingWriteError> write_claimed_mark(const std::filesystem::path& folder,
                                                          const std::string& id) {
  // An example is "claimed 1700000000". load looks only at whether the file exists, never at this
  // text.
  const std::string text = "claimed " + std::to_string(unix_seconds(system_clock())) + "\n";
  return write_file(folder, id + std::string(kClaimedSuffix), text, "marking a pairing claimed");
}

// Removes what a failed add wrote of a pairing; a leftover mark without a
// secret is ignored by load, a leftover secret would be a pairing.
void remove_pairing_files(const std::filesystem::path& folder, const std::string& id) {
  // The secret goes first, so an interruption between the two leaves at most the mark. Results are
  // ignored because either file may never have been written.
  for (const std::string_view suffix : {kSecretSuffix, kClaimedSuffix}) {
    ::unlink((folder / (id + std::string(suffix))).c_str());
  }
}

}  // namespace host_pairings_detail

using namespace host_pairings_detail;

// The mutex is not moved: the new object starts with its own, and other's is not locked, so no
// other thread may be using other during the move.
HostPairings::HostPairings(HostPairings&& other) noexcept
    : folder_(std::move(other.folder_)), pairings_(std::move(other.pairings_)) {}

std::expected<HostPairings, std::string> HostPairings::load(const std::filesystem::path& state) {
  HostPairings out(state / "pairings");
  // EEXIST is the normal case on later starts. Mode 0700 keeps other users out of a newly made
  // folder.
  if (::mkdir(out.folder_.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(failed("making the pairings folder", IoError::last()));
  }
  host_state_file::sweep(out.folder_);
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(out.folder_, error)) {
    const std::string name = entry.path().filename().string();
    // The secret files alone define the pairings, so marks and other names are skipped here.
    if (!name.ends_with(kSecretSuffix)) continue;
    // "abc.secret" has 10 characters and the suffix 7, which leaves the id "abc".
    const std::string id = name.substr(0, name.size() - kSecretSuffix.size());
    auto secret = read_secret(entry.path(), kSecretBytes);
    // One unreadable or wrongly sized secret fails the whole load, rather than silently dropping a
    // client's pairing.
    if (!secret) return std::unexpected(std::move(secret.error()));
    const bool claimed =
        std::filesystem::exists(out.folder_ / (id + std::string(kClaimedSuffix)), error);
    out.pairings_.emplace(id, Pairing{std::move(*secret), claimed});
  }
  // If the folder cannot be opened, the iterator starts at its end and the loop does not run, so
  // this test is what separates that failure from an empty folder.
  if (error) return std::unexpected("reading the pairings folder: " + error.message());
  return out;
}

// Search and creation share one lock, so two simultaneous callers get the same waiting pairing
// instead of making one each.
std::expected<std::string, PairingWriteError> HostPairings::unclaimed() {
  std::lock_guard lock(mutex_);
  for (const auto& [id, pairing] : pairings_) {
    if (!pairing.claimed) return id;
  }
  return add(false);
}

std::expected<std::string, PairingWriteError> HostPairings::add_claimed() {
  std::lock_guard lock(mutex_);
  return add(true);
}

// mutex_ must already be held: locking it here again would deadlock both callers.
std::expected<std::string, PairingWriteError> HostPairings::add(bool claimed) {
  SecretBytes secret = SecretBytes::zeroed(kSecretBytes);
  random_bytes(secret.mutable_bytes());
  const std::string id = new_uuid_v7();
  // The mark is written before the secret. If the process dies in between, only a mark is left,
  // whereas the reverse order could leave a secret that the next start offers as unclaimed. An
  // unclaimed pairing starts from a success value, so the secret is still written.
  auto written =
      claimed ? write_claimed_mark(folder_, id) : std::expected<void, PairingWriteError>();
  if (written) written = write_secret(folder_, id, secret);
  if (!written) {
    remove_pairing_files(folder_, id);
    return std::unexpected(std::move(written.error()));
  }
  pairings_.emplace(id, Pairing{std::move(secret), claimed});
  return id;
}

// The id must be in the map, because at throws for an unknown one.
SecretBytes HostPairings::secret(const std::string& id) const {
  std::lock_guard lock(mutex_);
  return SecretBytes(pairings_.at(id).secret.bytes());
}

// A snapshot of claimed and unclaimed ids alike; pairings added later do not appear in it.
std::vector<std::string> HostPairings::ids() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [id, pairing] : pairings_) out.push_back(id);
  return out;
}

// visit runs with mutex_ held, so it must not call back into a method that locks it, and a slow
// visit delays the other users of the map.
void HostPairings::for_each_secret(
    const std::function<void(const std::string&, std::span<const std::uint8_t>)>& visit) const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, pairing] : pairings_) visit(id, pairing.secret.bytes());
}

std::expected<void, PairingWriteError> HostPairings::claim(const std::string& id) {
  // Held while the mark is written: a second request of the same pairing
  // waits for the first one's claim rather than being served before it.
  std::lock_guard lock(mutex_);
  auto found = pairings_.find(id);
  // An unknown id and a repeated claim both count as success and write nothing, so callers may
  // claim on each request.
  if (found == pairings_.end() || found->second.claimed) return {};
  // If the mark cannot be written, claimed stays false and a later call tries again.
  if (auto marked = write_claimed_mark(folder_, id); !marked) return marked;
  found->second.claimed = true;
  return {};
}

}  // namespace qm
