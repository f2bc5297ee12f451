// The source file of a table import, dropped on the window or picked in a
// dialog, read whole into memory: at most 5 MiB, and never more than that
// plus one byte, whatever the file does meanwhile.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qm::svc_file {

inline constexpr std::uint64_t kMaxImportSourceBytes = 5'242'880;

enum class ImportSourceError : std::uint8_t {
  SymlinkRejected,  // kept for the reason word; links are followed on Linux
  NotFound,
  NotRegularFile,
  EmptyFile,
  FileTooLarge,
  Io,
};
constexpr std::array<std::string_view, 6> enum_words(ImportSourceError) {
  return {"symlink_rejected", "not_found",      "not_regular_file",
          "empty_file",       "file_too_large", "io_error"};
}

// The file's bytes. It is opened without waiting (a FIFO or a folder is
// NotRegularFile at once, a missing file NotFound; any other failure to open
// or to read is Io). The size the file states must be 1 to 5,242,880 bytes
// (EmptyFile, FileTooLarge) before any buffer is reserved, and a file that
// has grown since is FileTooLarge once the read passes the limit.
std::expected<std::string, ImportSourceError> read_import_source(const std::filesystem::path& path);

// The read of an opened source whose stated size was checked: a buffer
// reserved at `stated_size`, then the bytes up to the end of `fd` or up to
// one past the limit, which is FileTooLarge.
std::expected<std::string, ImportSourceError> read_checked_source(int fd,
                                                                  std::uint64_t stated_size);

}  // namespace qm::svc_file
