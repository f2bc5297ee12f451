// Where a core of a running child process, as gdb's `gcore` writes it,
// holds a text: what a crash report or a debugger's dump would carry away.
// Besides the memory, a core holds each thread's registers, the vector
// registers too (the notes of the core), which no file under /proc shows.
// gcore leaves out what the process marked not to be dumped (MADV_DONTDUMP,
// the "dd" of /proc/<pid>/smaps: libsodium's secure memory), so a secret
// held only there is absent from the core. gdb attaches with ptrace, which a
// child that made itself not dumpable allows only to root.
//
// The core is written to a temporary folder and removed once read. gdb
// writes every byte of every mapping it keeps, untouched pages included: a
// core of the released program runs to a gigabyte, one of a sanitizer
// build (whose allocator keeps terabytes mapped) to terabytes. So a core may
// be taken of the registers alone (the child's coredump_filter set to no
// mapping for the while), its memory being what memory_scan.h reads with
// MemoryRegions::dumped.
#pragma once

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "testing/test_support.h"

namespace qm::testing {
namespace core_scan_detail {

// The line of /proc/<pid>/maps whose range holds `address`; "" when none.
inline std::string mapping_of(pid_t pid, std::uint64_t address) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range;
    fields >> range;
    const auto dash = range.find('-');
    if (dash == std::string::npos) continue;
    const std::uint64_t begin = std::stoull(range.substr(0, dash), nullptr, 16);
    const std::uint64_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    if (begin <= address && address < end) return line;
  }
  return "";
}

inline std::string hex_address(std::uint64_t address) {
  std::ostringstream out;
  out << "0x" << std::hex << address;
  return out.str();
}

// A core file mapped for reading, unmapped and closed when it goes.
class MappedFile {
 public:
  explicit MappedFile(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    struct stat st{};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0 || st.st_size == 0) return;
    void* at =
        ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd_, 0);
    if (at == MAP_FAILED) return;
    data_ = static_cast<const char*>(at);
    size_ = static_cast<std::size_t>(st.st_size);
  }
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(const_cast<char*>(data_), size_);
    if (fd_ >= 0) ::close(fd_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  std::string_view bytes() const { return {data_, size_}; }

 private:
  int fd_;
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace core_scan_detail

// What a core holds.
enum class CoreParts {
  memory_and_registers,  // all that gcore writes by default
  registers,             // the threads' registers, no mapping
};

// Every copy of each of `needles` that a core of the running child `pid`
// holds, with its address and the mapping (its line of /proc/<pid>/maps)
// that address lies in, as "<needle> at <address> in <line>", or "<needle>
// in the core's notes" for a thread's registers; the error says why no core
// could be taken or read.
inline std::expected<std::vector<std::string>, std::string> core_holding(
    pid_t pid, const std::vector<std::string>& needles,
    CoreParts parts = CoreParts::memory_and_registers) {
  using namespace core_scan_detail;
  const TempDir dir;
  const std::filesystem::path filter = "/proc/" + std::to_string(pid) + "/coredump_filter";
  const std::string kept_filter = read_text(filter);
  if (parts == CoreParts::registers) write_text(filter, "0");
  const std::filesystem::path prefix = dir.path() / "core";
  const ProgramRun gcore = run_program({"sh", "-c", "exec gcore -o \"$0\" \"$1\" 2>&1 </dev/null",
                                        prefix.string(), std::to_string(pid)});
  if (parts == CoreParts::registers) write_text(filter, kept_filter);
  const std::filesystem::path core = prefix.string() + "." + std::to_string(pid);
  const MappedFile file(core);
  const std::string_view bytes = file.bytes();
  if (gcore.status != 0 || bytes.size() < sizeof(Elf64_Ehdr)) {
    return std::unexpected("gcore took no core of " + std::to_string(pid) + ": " + gcore.out);
  }
  Elf64_Ehdr header{};
  std::memcpy(&header, bytes.data(), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_type != ET_CORE || header.e_phentsize != sizeof(Elf64_Phdr) ||
      header.e_phoff + std::uint64_t{header.e_phnum} * sizeof(Elf64_Phdr) > bytes.size()) {
    return std::unexpected("gcore wrote no 64-bit ELF core");
  }
  std::vector<std::string> found;
  for (std::size_t n = 0; n < header.e_phnum; ++n) {
    Elf64_Phdr segment{};
    std::memcpy(&segment, bytes.data() + header.e_phoff + n * sizeof segment, sizeof segment);
    if ((segment.p_type != PT_LOAD && segment.p_type != PT_NOTE) || segment.p_filesz == 0) continue;
    if (segment.p_offset > bytes.size() || segment.p_filesz > bytes.size() - segment.p_offset) {
      return std::unexpected("the core's segment at " + hex_address(segment.p_vaddr) +
                             " runs past its end");
    }
    const std::string_view content = bytes.substr(segment.p_offset, segment.p_filesz);
    for (const std::string& needle : needles) {
      for (auto at = content.find(needle); at != std::string_view::npos;
           at = content.find(needle, at + 1)) {
        if (segment.p_type == PT_NOTE) {
          found.push_back(needle + " in the core's notes (a thread's registers)");
          continue;
        }
        const std::uint64_t address = segment.p_vaddr + at;
        found.push_back(needle + " at " + hex_address(address) + " in " + mapping_of(pid, address));
      }
    }
  }
  return found;
}

}  // namespace qm::testing
