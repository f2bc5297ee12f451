// The rows of the linearity benchmark (linear_bench.cc): one for each reader
// of outside bytes and each shape of input that stresses it. A reader is
// named as its fuzz target is (fuzz/CMakeLists.txt), and a row calls the
// entry the program uses, as that target does; `make` writes an input of
// the shape of about the bytes asked for, and `read` reads it once.
//
// `cap` is the largest input the reader is measured at: its own cap where it
// refuses more (its cost past the cap is that of a refusal), else the cap of
// what hands it its bytes (a file, an object, a request head, a call).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace qm::bench::linear {

struct LinearCase {
  std::string_view reader;
  std::string_view shape;
  std::size_t cap;
  std::string (*make)(std::size_t bytes);
  void (*read)(std::string_view input);
};

// The caps the rows share.
inline constexpr std::size_t kKiB = 1024;
inline constexpr std::size_t kMiB = 1024 * kKiB;
// A file the program reads whole (kMaxFileBytes) and a control object a
// destination hands over (kBufferedObjectLimit): 16 MiB.
inline constexpr std::size_t kFileCap = 16 * kMiB;
// A command's call: the input line takes 64 MiB, but no command takes more
// than its document (8 MiB) or dropped table (5 MiB) in one argument; the
// text of a call is measured to 16 MiB, twice the largest argument.
inline constexpr std::size_t kCallCap = 16 * kMiB;

// The most memory a reader holds at once, stated beside its rows: at most
// `times_input` times its input and `fixed` bytes more, at every size it is
// read at, its cap included. Where the program holds the whole input in a
// block of its own while the reader reads it (`input_held`: a picture's
// blob, read whole before its EXIF is), that block counts as well; a row
// does not make it, as copying its input at every call would time the
// processor's caches more than the reader. A row over its reader's mark
// fails the run. A reader without a mark states none.
struct MemoryMark {
  std::string_view reader;
  double times_input;
  std::size_t fixed;
  bool input_held;

  std::size_t allowed(std::size_t input) const {
    return static_cast<std::size_t>(times_input * static_cast<double>(input)) + fixed;
  }
  // What the program holds for a call that held `peak` of an input of
  // `input` bytes.
  std::size_t held(std::size_t peak, std::size_t input) const {
    return peak + (input_held ? input : 0);
  }
};

// The rows, by the folders whose readers they call.
std::span<const LinearCase> records_cases();    // JSON text, records, command arguments
std::span<const LinearCase> notebook_cases();   // notebook files, pictures, typed paths and links
std::span<const LinearCase> content_cases();    // documents, tags, tables, calendars
std::span<const LinearCase> search_cases();     // the query languages and the glob matcher
std::span<const LinearCase> backup_cases();     // backup objects, declarations, codes
std::span<const LinearCase> transport_cases();  // object stores and the paired host

// The marks, beside the rows of the readers they bound.
std::span<const MemoryMark> notebook_marks();
std::span<const MemoryMark> content_marks();

}  // namespace qm::bench::linear
