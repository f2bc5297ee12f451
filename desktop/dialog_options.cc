#include "desktop/dialog_options.h"

#include <array>
#include <cctype>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/path_text.h"
#include "records/record.h"

namespace qm::desktop {
namespace dialog_options_detail {

using records::JsonNode;

constexpr std::string_view kNotAnObject = "dialog options must be a JSON object";
constexpr std::string_view kSaveFolder = "a save dialog cannot choose a folder";
constexpr std::string_view kFilterShape =
    "a filter is {\"name\": string, \"extensions\": [string]}";

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;
  static constexpr auto kRecord =
      records::record<DialogFilter>("DialogFilter", records::field("name", &DialogFilter::name),
                                    records::field("extensions", &DialogFilter::extensions));
};

// A filter as the page writes it: an object. The array form that a record
// also reads is not one of its shapes.
struct FilterObject {
  DialogFilter filter;
};

struct DialogOptions {
  std::optional<std::string> title;
  std::optional<std::string> default_path;
  std::optional<bool> directory;
  std::optional<std::vector<FilterObject>> filters;
  static constexpr auto kRecord = records::record<DialogOptions>(
      "DialogOptions", records::optional("title", &DialogOptions::title),
      records::optional("defaultPath", &DialogOptions::default_path),
      records::optional("directory", &DialogOptions::directory),
      records::optional("filters", &DialogOptions::filters));
};

}  // namespace dialog_options_detail
}  // namespace qm::desktop

namespace qm::records {

template <>
struct Codec<desktop::dialog_options_detail::FilterObject> {
  static bool read(Reader& reader, const records::JsonNode& node,
                   desktop::dialog_options_detail::FilterObject& out) {
    if (!node.is_object()) return reader.invalid_type(node, "struct DialogFilter");
    return Codec<desktop::dialog_options_detail::DialogFilter>::read(reader, node, out.filter);
  }
};

}  // namespace qm::records

namespace qm::desktop {
namespace dialog_options_detail {

// The options in the order their faults are looked for, each with the text
// of a value that does not read.
struct Option {
  std::string_view key;
  std::string_view fault;
};
constexpr std::array<Option, 4> kOptions = {{
    {"title", "\"title\" must be a string"},
    {"defaultPath", "\"defaultPath\" must be a string"},
    {"directory", "\"directory\" must be a boolean"},
    {"filters", "\"filters\" must be a list"},
}};

// A folder is chosen with an open dialog only.
bool asks_save_folder(const DialogOptions& options, bool save) {
  return save && options.directory.value_or(false);
}

// The text of a value of `option` that does not read: a list of filters
// whose element is at fault is worded by the filter's shape.
std::string_view fault_text(const Option& option, const JsonNode& value) {
  if (option.key == "filters" && value.is_array()) return kFilterShape;
  return option.fault;
}

// The first fault of `args` in the order of kOptions: each option is read on
// its own, so a later option's fault never hides an earlier one's, whatever
// the order of the keys.
std::string first_fault(const JsonNode& args, bool save) {
  for (const Option& option : kOptions) {
    const JsonNode* value = args.find(option.key);
    if (value == nullptr) continue;
    const auto alone = records::read<DialogOptions>(
        JsonNode::object({records::JsonMember{std::string(option.key), *value}}));
    if (!alone) return std::string(fault_text(option, *value));
    if (asks_save_folder(*alone, save)) return std::string(kSaveFolder);
  }
  return std::string(kNotAnObject);  // not reached: some option was at fault
}

// The dialog of options that read and passed asks_save_folder.
DialogRequest dialog_request(DialogOptions options, bool save) {
  DialogRequest request;
  request.mode = save ? DialogRequest::Mode::SaveFile : DialogRequest::Mode::OpenFile;
  if (options.directory.value_or(false)) request.mode = DialogRequest::Mode::OpenFolder;
  request.title = std::move(options.title).value_or("");
  const std::string default_path = std::move(options.default_path).value_or("");
  // A path from the page may come in its file: URI form (platform/path_text.h).
  const std::filesystem::path start =
      path_from_text(default_path).value_or(std::filesystem::path(default_path));
  if (save && !default_path.empty()) {
    request.start_folder = start.parent_path();
    request.file_name = start.filename().string();
  } else {
    request.start_folder = start;
  }
  if (options.filters) {
    for (FilterObject& f : *options.filters) {
      request.filters.push_back({std::move(f.filter.name), std::move(f.filter.extensions)});
    }
  }
  return request;
}

}  // namespace dialog_options_detail

std::expected<DialogRequest, std::string> read_dialog_options(const records::CallBody& body,
                                                              bool save) {
  using namespace dialog_options_detail;
  if (body.is_bytes()) return std::unexpected(std::string(kNotAnObject));
  const JsonNode& args = body.arguments();
  if (args.is_null()) return dialog_request({}, save);
  if (!args.is_object()) return std::unexpected(std::string(kNotAnObject));
  auto options = records::read<DialogOptions>(args);
  if (!options || asks_save_folder(*options, save)) {
    return std::unexpected(first_fault(args, save));
  }
  return dialog_request(std::move(*options), save);
}

std::string case_blind_pattern(std::string_view extension) {
  std::string pattern = "*.";
  for (const char c : extension) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) {
      pattern += '[';
      pattern += static_cast<char>(std::tolower(u));
      pattern += static_cast<char>(std::toupper(u));
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      pattern += '[';
      pattern += c;
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

}  // namespace qm::desktop
