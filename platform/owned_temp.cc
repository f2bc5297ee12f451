#include "platform/owned_temp.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/fs.h"

namespace qm::owned_temp {
namespace owned_temp_detail {

constexpr std::size_t kMachineDigits = 8;
constexpr std::size_t kRandomChars = 6;

// This computer's machine id, cut short; "unknown" without one, whose names
// are then never stale.
std::string read_machine() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    auto text = read_file(path);
    if (text && text->size() >= kMachineDigits) return text->substr(0, kMachineDigits);
  }
  return "unknown";
}

const std::string& machine() {
  static const std::string id = read_machine();
  return id;
}

// Field 22 of /proc/<pid>/stat, counted after the command's closing
// parenthesis (the command may hold spaces); none when the process is gone.
std::optional<std::uint64_t> start_time(long pid) {
  auto text = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  const auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*text).substr(close + 1);
  // After ") " come field 3 (state) onwards; the start time is field 22.
  for (int field = 3; field < 22; ++field) {
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    rest.remove_prefix(std::min(rest.find(' '), rest.size()));
  }
  rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
  std::uint64_t ticks = 0;
  if (std::from_chars(rest.data(), rest.data() + rest.size(), ticks).ec != std::errc{}) {
    return std::nullopt;
  }
  return ticks;
}

const std::string& own_stem() {
  static const std::string stem = machine() + "-" + std::to_string(::getpid()) + "-" +
                                  std::to_string(start_time(::getpid()).value_or(0)) + "-";
  return stem;
}

template <class N>
std::optional<N> number(std::string_view text) {
  N value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace owned_temp_detail

std::string stem(std::string_view prefix) {
  return std::string(prefix) + owned_temp_detail::own_stem();
}

std::string name(std::string_view prefix) {
  // random_temp_name gives ".tmp" and six characters; its six are reused.
  return stem(prefix) + random_temp_name().substr(4);
}

bool is_stale(std::string_view file_name, std::string_view prefix) {
  using namespace owned_temp_detail;
  if (!file_name.starts_with(prefix)) return false;
  std::string_view rest = file_name.substr(prefix.size());
  const std::string_view here = machine();
  if (here == "unknown" || !rest.starts_with(here) || rest.size() <= here.size() + 1 ||
      rest[here.size()] != '-') {
    return false;
  }
  rest.remove_prefix(here.size() + 1);
  const auto first = rest.find('-');
  const auto second = first == std::string_view::npos ? first : rest.find('-', first + 1);
  if (second == std::string_view::npos || rest.size() - second - 1 != kRandomChars) return false;
  const auto pid = number<long>(rest.substr(0, first));
  const auto started = number<std::uint64_t>(rest.substr(first + 1, second - first - 1));
  if (!pid || !started || *pid <= 0) return false;
  const auto now = start_time(*pid);
  return !now || *now != *started;
}

void sweep(int dir_fd, std::string_view prefix) {
  const int fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), &::closedir);
  if (!dir) {
    ::close(fd);
    return;
  }
  while (const dirent* entry = ::readdir(dir.get())) {
    if (!is_stale(entry->d_name, prefix)) continue;
    struct stat st {};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    (void)::unlinkat(fd, entry->d_name, 0);
  }
}

}  // namespace qm::owned_temp
