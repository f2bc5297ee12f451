#include "platform/process_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/app_data.h"
#include "platform/fs.h"
#include "platform/hex.h"
#include "platform/random.h"

namespace qm {
namespace process_identity_detail {

namespace fs = std::filesystem;

std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The fields after the command name, which is in parentheses and may hold
// anything, parentheses and spaces included: read from the last ')'.
struct StatFields {
  char state = 0;
  std::optional<std::uint64_t> started;
};
std::optional<StatFields> read_stat(std::uint64_t pid) {
  auto text = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  if (!text) return std::nullopt;
  const std::size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*text).substr(close + 1);
  StatFields out;
  // Field 3 (state) is the first after the name; field 22 (starttime) the 20th.
  for (int field = 3; field <= 22; ++field) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const std::size_t end = std::min(rest.find(' '), rest.size());
    const std::string_view word = rest.substr(0, end);
    if (word.empty()) return std::nullopt;
    if (field == 3) out.state = word.front();
    if (field == 22) out.started = decimal(word);
    rest.remove_prefix(end);
  }
  if (!out.started) return std::nullopt;
  return out;
}

// 32 lower-case hex digits, as machine-id(5) has it.
std::optional<std::string> read_identity_file(const fs::path& path) {
  auto text = read_file(path);
  if (!text) return std::nullopt;
  std::string id = *text;
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  if (id.size() != 32) return std::nullopt;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return id;
}

// A random identity written once into `folder`: the first writer's stays
// (the file is taken with O_EXCL and filled before it is renamed in place).
std::optional<std::string> kept_identity(const fs::path& folder) {
  const fs::path path = folder / "machine-id";
  if (auto id = read_identity_file(path)) return id;
  std::error_code ec;
  fs::create_directories(folder, ec);
  std::array<std::uint8_t, 16> bytes{};
  random_bytes(bytes);
  const std::string id = to_hex(bytes);
  auto temp = create_private_temp_file(folder);
  if (!temp || !write_all(temp->fd(), id + "\n") || !fsync_fd(temp->fd())) return std::nullopt;
  // Another process may have written its own meanwhile: then that one
  // stays and is the answer (the temporary name, gone or not, is removed).
  (void)rename_no_replace(temp->path(), path);
  // The new name lasts a crash only once the folder's entry is on disk: a
  // lost identity would be drawn again, and the owned temporary names it
  // marks would no longer be this computer's.
  (void)fsync_dir(folder);
  return read_identity_file(path);
}

}  // namespace process_identity_detail

std::string ProcessIdentity::tag() const {
  return std::to_string(pid) + "-" + std::to_string(started);
}

std::optional<ProcessIdentity> ProcessIdentity::from_name(std::string_view name) {
  using process_identity_detail::decimal;
  const std::size_t dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::size_t second = name.find('-', dash + 1);
  auto pid = decimal(name.substr(0, dash));
  auto started = decimal(name.substr(
      dash + 1, second == std::string_view::npos ? std::string_view::npos : second - dash - 1));
  if (!pid || !started || *pid == 0) return std::nullopt;
  return ProcessIdentity{*pid, *started};
}

std::optional<ProcessIdentity> process_identity(std::uint64_t pid) {
  auto stat = process_identity_detail::read_stat(pid);
  if (!stat || stat->state == 'Z' || stat->state == 'X') return std::nullopt;
  return ProcessIdentity{pid, *stat->started};
}

ProcessIdentity this_process() {
  const auto pid = static_cast<std::uint64_t>(::getpid());
  return process_identity(pid).value_or(ProcessIdentity{pid, 0});
}

bool still_running(const ProcessIdentity& who) {
  if (who.pid == 0 || who.pid > static_cast<std::uint64_t>(INT32_MAX)) return false;
  if (auto now = process_identity(who.pid)) return *now == who;
  // No readable entry: gone when there is no such process (or a zombie,
  // whose stat read above), alive when /proc cannot tell.
  struct stat info{};
  const std::string entry = "/proc/" + std::to_string(who.pid);
  if (::stat(entry.c_str(), &info) != 0) return errno != ENOENT;
  return !process_identity_detail::read_stat(who.pid).has_value();
}

std::optional<std::string> machine_identity(
    const std::optional<std::filesystem::path>& fallback_folder) {
  using process_identity_detail::read_identity_file;
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    if (auto id = read_identity_file(path)) return id;
  }
  if (!fallback_folder) return std::nullopt;
  return process_identity_detail::kept_identity(*fallback_folder);
}

std::optional<std::string> this_machine() {
  const std::optional<std::filesystem::path> data = app_data_folder();
  return machine_identity(data ? std::optional(app_files_folder(*data)) : std::nullopt);
}

}  // namespace qm
