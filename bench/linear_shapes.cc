/*
 * Builds benchmark inputs in memory and, for readers that need a file, stores them in a temporary
 * folder. Text shapes come from fill, which grows a run of numbered units and hands it to put for
 * the hole, while nested and noise stand alone. file_holding gets its folder from scratch_folder
 * and keeps a record across calls of what each name was last written with.
 */
#include "bench/linear_shapes.h"

#include <fcntl.h>
#include <stdlib.h>

#include <cstdint>
#include <map>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "platform/fs.h"

namespace qm::bench::linear {

namespace linear_shapes_detail {

// Only the first '#' gives way to the number: "k#" with 12 becomes "k12".
void append_numbered(std::string& out, std::string_view unit, std::size_t number) {
  const std::size_t mark = unit.find('#');
  if (mark == std::string_view::npos) {
    out.append(unit);
    return;
  }
  out.append(unit.substr(0, mark));
  out.append(std::to_string(number));
  out.append(unit.substr(mark + 1));
}

class ScratchFolder {
 public:
  ScratchFolder() {
    const std::filesystem::path parent = std::filesystem::is_directory("/dev/shm")
                                             ? std::filesystem::path("/dev/shm")
                                             : std::filesystem::temp_directory_path();
    std::string pattern = parent / "qm-linear-XXXXXX";
    // mkdtemp replaces the trailing X's inside the string's own buffer, so the path is taken from
    // the pattern only afterwards.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a scratch folder");
    path_ = pattern;
  }
  ~ScratchFolder() {
    // With an error code, a failed removal is ignored rather than thrown out of a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace linear_shapes_detail

const std::filesystem::path& scratch_folder() {
  // Created at the first call and shared by later ones; its destructor runs at normal program
  // exit.
  static const linear_shapes_detail::ScratchFolder folder;
  return folder.path();
}

std::filesystem::path file_holding(std::string_view name, std::string_view bytes) {
  // Keeps addresses and lengths, not copies, so a caller must not change a buffer in place and
  // expect the file to follow.
  static std::map<std::string, std::pair<const char*, std::size_t>, std::less<>> written;
  const std::filesystem::path path = scratch_folder() / name;
  const std::pair<const char*, std::size_t> these{bytes.data(), bytes.size()};
  const auto last = written.find(name);
  if (last != written.end() && last->second == these) return path;
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd || !write_all(fd.get(), bytes)) {
    throw std::runtime_error("cannot write " + path.string());
  }
  written.insert_or_assign(std::string(name), these);
  return path;
}

std::string put(std::string_view text, std::string_view part) {
  const std::size_t hole = text.find('@');
  if (hole == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size() + part.size());
  out.append(text.substr(0, hole));
  out.append(part);
  out.append(text.substr(hole + 1));
  return out;
}

std::string fill(std::string_view around, std::string_view unit, std::size_t bytes,
                 std::string_view separator) {
  // The '@' disappears, hence the + 1. An 11-byte `around` and 40 bytes leave room for 30, which
  // is five 6-byte units and a whole of exactly 40.
  const std::size_t room = bytes > around.size() ? bytes - around.size() + 1 : 0;
  std::string units;
  units.reserve(room + unit.size() + 16);
  std::string piece;
  for (std::size_t number = 0;; ++number) {
    piece.assign(number > 0 ? separator : "");
    linear_shapes_detail::append_numbered(piece, unit, number);
    // Measured after numbering, since digits lengthen a piece. Piece 0 skips the test, so one unit
    // goes in even when room is 0. Ending relies on pieces having length: unit and separator must
    // not both be empty.
    if (number > 0 && units.size() + piece.size() > room) break;
    units.append(piece);
  }
  return put(around, units);
}

std::string nested(std::string_view open, std::string_view inner, std::string_view close,
                   std::size_t depth) {
  std::string out;
  out.reserve(depth * (open.size() + close.size()) + inner.size());
  for (std::size_t i = 0; i < depth; ++i) out.append(open);
  out.append(inner);
  for (std::size_t i = 0; i < depth; ++i) out.append(close);
  return out;
}

std::string noise(std::size_t bytes) {
  std::string out(bytes, '\0');
  // A xorshift generator needs a nonzero state, as zero would only yield zeros; the fixed seed
  // makes a shorter result a prefix of a longer one.
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  for (char& c : out) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    c = static_cast<char>(state >> 56);
  }
  return out;
}

}  // namespace qm::bench::linear
