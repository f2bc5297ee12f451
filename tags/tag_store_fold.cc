#include "tags/tag_store_fold.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "platform/text.h"

namespace qm::tag_store {
namespace tag_store_fold_detail {

int combining_class(char32_t cp) {
  return utf8proc_get_property(static_cast<utf8proc_int32_t>(cp))->combining_class;
}

// The canonical decomposition of `cp` appended to `out`.
void append_decomposed(std::vector<char32_t>& out, char32_t cp) {
  std::array<utf8proc_int32_t, 8> parts{};
  const auto options = static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE);
  int boundclass = UTF8PROC_BOUNDCLASS_START;
  const utf8proc_ssize_t n = utf8proc_decompose_char(
      static_cast<utf8proc_int32_t>(cp), parts.data(), parts.size(), options, &boundclass);
  if (n < 0 || static_cast<std::size_t>(n) > parts.size()) {
    out.push_back(cp);  // no canonical decomposition is longer than four
    return;
  }
  for (utf8proc_ssize_t i = 0; i < n; ++i) out.push_back(static_cast<char32_t>(parts[i]));
}

// Sorts `run` by combining class, characters of one class keeping their
// order (a sort on class and place: std::stable_sort of g++ 12's library
// builds on a call clang marks deprecated).
void sort_by_class(std::span<char32_t> run) {
  std::vector<std::pair<int, char32_t>> keyed;  // class, place in the run
  keyed.reserve(run.size());
  for (std::size_t i = 0; i < run.size(); ++i) {
    keyed.emplace_back(combining_class(run[i]), static_cast<char32_t>(i));
  }
  if (std::ranges::is_sorted(keyed)) return;
  std::ranges::sort(keyed);
  std::vector<char32_t> sorted;
  sorted.reserve(run.size());
  for (const auto& [klass, place] : keyed) sorted.push_back(run[place]);
  std::ranges::copy(sorted, run.begin());
}

// The canonical decomposition of `text` in canonical order (NFD): every run
// of characters of a combining class above 0 sorted by class, characters of
// one class keeping their order. utf8proc orders a run by swapping
// neighbours, at the cost of the square of the run's length, so a text of a
// few thousand marks after one letter would take seconds; sorted here, it
// reaches utf8proc in order and is passed in one sweep.
std::string canonically_ordered(std::string_view text) {
  std::vector<char32_t> cps;
  cps.reserve(text.size());
  for (const char32_t cp : code_points(text)) append_decomposed(cps, cp);
  for (std::size_t at = 0; at < cps.size();) {
    std::size_t end = at;
    while (end < cps.size() && combining_class(cps[end]) != 0) ++end;
    if (end - at > 1) sort_by_class(std::span(cps).subspan(at, end - at));
    at = std::max(end, at + 1);
  }
  std::string out;
  out.reserve(text.size());
  for (const char32_t cp : cps) append_utf8(out, cp);
  return out;
}

// Canonical composition (NFC) or decomposition (NFD) through utf8proc's call
// that takes the length, so a text holding U+0000 is normalised whole. The
// text is valid UTF-8, so the only failure left is memory.
std::string normalize(std::string_view text, utf8proc_option_t form) {
  const std::string ordered = canonically_ordered(text);
  utf8proc_uint8_t* out = nullptr;
  const auto options = static_cast<utf8proc_option_t>(UTF8PROC_STABLE | form);
  const utf8proc_ssize_t length =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(ordered.data()),
                   static_cast<utf8proc_ssize_t>(ordered.size()), &out, options);
  const std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(out, &std::free);
  if (length < 0) throw std::bad_alloc();
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(length));
}

bool is_mark(char32_t cp) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
      return true;
    default:
      return false;
  }
}

std::string without_marks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // A mark is written as nothing; every other character as it stands.
  append_escaped(out, text, [](std::string&, char32_t cp) { return is_mark(cp); });
  return out;
}

}  // namespace tag_store_fold_detail

std::string fold_text(std::string_view text) {
  using namespace tag_store_fold_detail;
  const std::string valid = is_valid_utf8(text) ? std::string(text) : to_lossy_utf8(text);
  const std::string lower = unicode_lower(normalize(valid, UTF8PROC_COMPOSE));
  return normalize(without_marks(normalize(lower, UTF8PROC_DECOMPOSE)), UTF8PROC_COMPOSE);
}

}  // namespace qm::tag_store
