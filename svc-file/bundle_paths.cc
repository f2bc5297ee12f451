#include "svc-file/bundle_paths.h"

#include <utf8proc.h>

#include <algorithm>
#include <system_error>
#include <tuple>

#include "platform/text.h"
#include "svc-file/bundle_manifest.h"
#include "svc-file/errors/notebook.h"
#include "toolkit/log.h"

namespace qm::bundle {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "quillmark_svc_file::bundle";

bool has_bundle_extension(std::string_view name) {
  return is_valid_utf8(name) && ends_with_ascii_ci(name, kBundleExtension);
}

// Unicode's Cased property: letters with case, and characters that have a
// case mapping (circled letters, Roman numerals).
bool is_cased(char32_t cp) {
  const auto c = static_cast<utf8proc_int32_t>(cp);
  switch (utf8proc_category(c)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
      return true;
    default:
      return utf8proc_tolower(c) != c || utf8proc_toupper(c) != c;
  }
}

// Unicode's Case_Ignorable property: marks, format characters, modifier
// letters and symbols, and the apostrophes, dots and colons that may stand
// inside a word.
bool is_case_ignorable(char32_t cp) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_SK:
      return true;
    default:
      break;
  }
  static constexpr char32_t kInsideWord[] = {0x0027, 0x002E, 0x003A, 0x00B7, 0x0387, 0x055F,
                                             0x05F4, 0x2018, 0x2019, 0x2024, 0x2027, 0xFE13,
                                             0xFE52, 0xFE55, 0xFF07, 0xFF0E, 0xFF1A};
  return std::ranges::find(kInsideWord, cp) != std::end(kInsideWord);
}

// Whether, past the case-ignorable characters, the next one is cased.
template <class It>
bool cased_after_ignorables(It it, It end) {
  it = std::find_if_not(it, end, is_case_ignorable);
  return it != end && is_cased(*it);
}

// The full lower-case form of valid UTF-8 text: each code point's lower-case
// mapping, with the two mappings that a single code point cannot give:
// U+0130 (capital I with dot above) becomes "i" with a combining dot, and a
// capital sigma that ends a word becomes the final sigma.
std::string unicode_lower(std::string_view text) {
  const std::u32string cps = code_points(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const char32_t cp = cps[i];
    if (cp == 0x130) {
      out += "i\xCC\x87";
    } else if (cp == 0x3A3) {
      const bool word_final = cased_after_ignorables(cps.rbegin() + (cps.size() - i), cps.rend()) &&
                              !cased_after_ignorables(cps.begin() + (i + 1), cps.end());
      append_utf8(out, word_final ? 0x3C2 : 0x3C3);
    } else {
      append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
    }
  }
  return out;
}

// A directory entry that is a usable bundle, or nothing.
std::optional<BundleListEntry> bundle_entry(const fs::directory_entry& entry) {
  std::error_code ec;
  const auto own_status = entry.symlink_status(ec);  // links are not followed
  if (ec || !fs::is_directory(own_status)) return std::nullopt;
  const std::string file_name = entry.path().filename().native();
  if (!has_bundle_extension(file_name)) return std::nullopt;
  auto manifest = read_checked_manifest(entry.path());
  if (!manifest) return std::nullopt;
  return BundleListEntry{
      .name = file_name.substr(0, file_name.size() - kBundleExtension.size()),
      .path = to_lossy_utf8(entry.path().native()),
      .notebook_id = std::move(manifest->notebook_id),
  };
}

}  // namespace

std::optional<std::string> last_component(const fs::path& path) {
  std::string_view s = path.native();
  for (;;) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    if (s.empty()) return std::nullopt;
    const auto slash = s.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? s : s.substr(slash + 1);
    if (last == ".") {
      if (slash == std::string_view::npos) return std::nullopt;
      s = s.substr(0, slash);
      continue;
    }
    if (last == "..") return std::nullopt;
    return std::string(last);
  }
}

std::string basename_text(const fs::path& path) {
  const auto last = last_component(path);
  return last ? to_lossy_utf8(*last) : std::string();
}

SvcResult<void> validate_notebook_name(const fs::path& path) {
  const auto reject = [&](FixedText reason) -> SvcResult<void> {
    report_path_rejected(reason, path);
    return std::unexpected(svc_error::NotebookPathRejected{reason});
  };
  const std::string text = to_lossy_utf8(path.native());
  if (text.empty()) return reject("empty");
  if (has_control_char(text)) return reject("control_char");
  const auto last = last_component(path);
  if (!last || !has_bundle_extension(*last)) return reject("extension");
  return {};
}

void report_path_rejected(FixedText reason, const fs::path& path) {
  log::event(log::Level::Info, kTarget,
             {{"event", "notebook_path_rejected"},
              {"reason", reason.text},
              {"basename", basename_text(path)}});
}

std::vector<BundleListEntry> list_bundles_in_root(const fs::path& root) {
  struct Keyed {
    std::string lower;
    BundleListEntry entry;
  };
  std::vector<Keyed> found;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (auto entry = bundle_entry(*it)) {
      std::string lower = unicode_lower(entry->name);
      found.push_back({std::move(lower), std::move(*entry)});
    }
  }
  // Names equal but for the ending's case fall back to the folder's own path,
  // so the order never depends on the order the folder lists its entries in.
  std::sort(found.begin(), found.end(), [](const Keyed& a, const Keyed& b) {
    return std::tie(a.lower, a.entry.name, a.entry.path) <
           std::tie(b.lower, b.entry.name, b.entry.path);
  });
  std::vector<BundleListEntry> out;
  out.reserve(found.size());
  for (auto& k : found) out.push_back(std::move(k.entry));
  return out;
}

}  // namespace qm::bundle
