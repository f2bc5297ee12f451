// The one fuzz program, run under a reader's own name: qm_fuzz_<reader> is a
// link to it, and libFuzzer's own restarts keep the name. Linking every
// reader into one program costs one link instead of one for each reader.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "fuzz/readers.h"

namespace qm::fuzz::fuzz_main_detail {

using Entry = int (*)(const std::uint8_t*, std::size_t);

struct Reader {
  std::string_view name;
  Entry entry;
};

#define QM_FUZZ_READER(reader) Reader{#reader, &reader##_fuzz::one_input},
constexpr Reader kReaders[] = {
#include "fuzz_readers.inc"
};
#undef QM_FUZZ_READER

// The reader the program's name picks; a name that picks none stops the
// program.
Entry entry_for(std::string_view program) {
  constexpr std::string_view prefix = "qm_fuzz_";
  if (program.starts_with(prefix)) {
    for (const Reader& reader : kReaders) {
      if (reader.name == program.substr(prefix.size())) return reader.entry;
    }
  }
  std::fprintf(stderr, "%.*s: run me as qm_fuzz_<reader>, a link named after a reader\n",
               static_cast<int>(program.size()), program.data());
  std::exit(2);
}

}  // namespace qm::fuzz::fuzz_main_detail

// Checks the name before libFuzzer starts, so that a wrong one stops the run
// without being taken for a finding.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qm::fuzz::fuzz_main_detail::entry_for(program_invocation_short_name);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qm::fuzz::fuzz_main_detail;
  static const Entry entry = entry_for(program_invocation_short_name);
  return entry(data, size);
}
