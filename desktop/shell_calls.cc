#include "desktop/shell_calls.h"

#include <algorithm>
#include <expected>

#include "desktop/path_text.h"
#include "records/json_node.h"
#include "records/reply.h"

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

std::expected<DialogRequest, std::string> read_dialog_options(const Invocation& invocation,
                                                              bool save) {
  DialogRequest request;
  request.mode = save ? DialogRequest::Mode::SaveFile : DialogRequest::Mode::OpenFile;
  const records::CallBody& body = invocation.body;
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

// The answer of a dialog: the chosen path as a JSON string, or null.
Answer dialog_answer(const std::optional<PickedItem>& picked) {
  if (!picked) return {true, records::write_reply()};
  // The page gets the path as text: a name that is not UTF-8 as its file:
  // URI, never altered.
  const std::filesystem::path* path = picked->path();
  const auto text = path ? path_text(*path) : std::nullopt;
  if (!text) return {false, records::write_failure("the chosen location is not a local file")};
  return {true, records::write_failure(*text)};  // the path as a JSON string
}

void run_dialog_call(App& app, Invocation&& invocation, bool save) {
  auto request = read_dialog_options(invocation, save);
  if (!request) {
    std::move(invocation.reply).reject_text("invalid dialog options: " + request.error());
    return;
  }
  // The dialog is awaited on the blocking pool, so neither the main thread
  // nor a worker waits for the user.
  app.runtime().blocking().submit(
      [&app, request = std::move(*request), reply = std::move(invocation.reply)]() mutable {
        std::move(reply).answer(dialog_answer(app.shell().run_dialog(request)));
      });
}

}  // namespace

bool handle_shell_call(App& app, const AppConfig& config, Invocation&& invocation) {
  const std::string& name = invocation.command;
  const auto& granted = config.granted_shell_calls;
  if (!name.starts_with(kShellCallPrefix) ||
      std::find(granted.begin(), granted.end(), name) == granted.end()) {
    return false;
  }
  if (name == "__shell.close_window") {
    std::move(invocation.reply).resolve("null");
    app.shell().close_window();
  } else if (name == "__shell.open_dialog") {
    run_dialog_call(app, std::move(invocation), false);
  } else if (name == "__shell.save_dialog") {
    run_dialog_call(app, std::move(invocation), true);
  } else {
    return false;
  }
  return true;
}

}  // namespace qm::lib
