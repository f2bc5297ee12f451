#include "desktop/dialog_options.h"

#include <filesystem>

#include "desktop/path_text.h"
#include "records/json_node.h"

namespace qm::lib {
namespace {

using records::JsonNode;

std::expected<std::string, std::string> optional_string(const JsonNode& options, const char* key) {
  const JsonNode* value = options.find(key);
  if (!value || value->is_null()) return std::string();
  if (!value->is_string()) return std::unexpected(std::string("\"") + key + "\" must be a string");
  return value->as_string();
}

std::expected<FileFilter, std::string> read_filter(const JsonNode& node) {
  constexpr const char* kShape = "a filter is {\"name\": string, \"extensions\": [string]}";
  const JsonNode* name = node.find("name");
  const JsonNode* exts = node.find("extensions");
  if (!name || !name->is_string() || !exts || !exts->is_array()) return std::unexpected(kShape);
  FileFilter filter{name->as_string(), {}};
  for (const JsonNode& e : exts->items()) {
    if (!e.is_string()) return std::unexpected(kShape);
    filter.extensions.push_back(e.as_string());
  }
  return filter;
}

}  // namespace

std::expected<DialogRequest, std::string> read_dialog_options(const records::CallBody& body,
                                                              bool save) {
  DialogRequest request;
  request.mode = save ? DialogRequest::Mode::SaveFile : DialogRequest::Mode::OpenFile;
  if (body.is_bytes()) return std::unexpected("dialog options must be a JSON object");
  const JsonNode& args = body.arguments();
  if (args.is_null()) return request;
  if (!args.is_object()) return std::unexpected("dialog options must be a JSON object");
  auto title = optional_string(args, "title");
  if (!title) return std::unexpected(title.error());
  request.title = std::move(*title);
  auto default_path = optional_string(args, "defaultPath");
  if (!default_path) return std::unexpected(default_path.error());
  // A path from the page may come in its file: URI form (path_text.h).
  const std::filesystem::path start =
      path_from_text(*default_path).value_or(std::filesystem::path(*default_path));
  if (save && !default_path->empty()) {
    request.start_folder = start.parent_path();
    request.file_name = start.filename().string();
  } else {
    request.start_folder = start;
  }
  if (const JsonNode* dir = args.find("directory"); dir && !dir->is_null()) {
    if (dir->type() != records::JsonType::boolean) {
      return std::unexpected("\"directory\" must be a boolean");
    }
    if (dir->as_bool()) {
      if (save) return std::unexpected("a save dialog cannot choose a folder");
      request.mode = DialogRequest::Mode::OpenFolder;
    }
  }
  if (const JsonNode* filters = args.find("filters"); filters && !filters->is_null()) {
    if (!filters->is_array()) return std::unexpected("\"filters\" must be a list");
    for (const JsonNode& f : filters->items()) {
      auto filter = read_filter(f);
      if (!filter) return std::unexpected(filter.error());
      request.filters.push_back(std::move(*filter));
    }
  }
  return request;
}

}  // namespace qm::lib
