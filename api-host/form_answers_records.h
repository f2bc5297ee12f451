// The request and reply records of the form answers family
// (`write_form_answers_file`, `read_form_answers_file`), with their JSON
// field names in declaration order. `destination` is a record tagged by
// `kind`: "bundle" (the notebook's attachments folder; other entries are
// ignored) or "external" with `folder`, a folder outside the notebook. No
// field is trimmed or checked while it is read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "records/record.h"

namespace qm {

// The notebook's own attachments folder.
struct BundleAnswersFolder {
  static constexpr auto kRecord = records::record<BundleAnswersFolder>("Bundle");
};

// A folder of the user's, outside the notebook.
struct ExternalAnswersFolder {
  std::string folder;
  static constexpr auto kRecord = records::record<ExternalAnswersFolder>(
      "External", records::field("folder", &ExternalAnswersFolder::folder));
};

struct FormFileDestination : std::variant<BundleAnswersFolder, ExternalAnswersFolder> {
  using variant::variant;
  static constexpr auto kTagged =
      records::tagged<FormFileDestination>("FormFileDestination", "kind", {"bundle", "external"});

  // The external folder's text; none for the notebook's own folder.
  const ExternalAnswersFolder* external() const { return std::get_if<ExternalAnswersFolder>(this); }
};

struct WriteFormAnswersFileRequest {
  std::string page_id;
  std::string format;  // "json", "csv" or "markdown"
  std::string text;    // the whole file content
  FormFileDestination destination;
  static constexpr auto kRecord = records::record<WriteFormAnswersFileRequest>(
      "WriteFormAnswersFileRequest",
      records::field("page_id", &WriteFormAnswersFileRequest::page_id),
      records::field("format", &WriteFormAnswersFileRequest::format),
      records::field("text", &WriteFormAnswersFileRequest::text),
      records::field("destination", &WriteFormAnswersFileRequest::destination));
};

struct ReadFormAnswersFileRequest {
  std::string page_id;
  std::string format;
  FormFileDestination destination;
  static constexpr auto kRecord = records::record<ReadFormAnswersFileRequest>(
      "ReadFormAnswersFileRequest", records::field("page_id", &ReadFormAnswersFileRequest::page_id),
      records::field("format", &ReadFormAnswersFileRequest::format),
      records::field("destination", &ReadFormAnswersFileRequest::destination));
};

// The reply of a write: the file's display path and the bytes written.
struct FormAnswersWriteDto {
  std::string path;
  std::int64_t bytes = 0;
  static constexpr auto kRecord = records::record<FormAnswersWriteDto>(
      "FormAnswersWriteDto", records::field("path", &FormAnswersWriteDto::path),
      records::field("bytes", &FormAnswersWriteDto::bytes));
};

// The reply of a read: the display path, the text (none when there is no
// file) and the cap.
struct FormAnswersReadDto {
  std::string path;
  std::optional<std::string> text;
  std::int64_t max_bytes = 0;
  static constexpr auto kRecord = records::record<FormAnswersReadDto>(
      "FormAnswersReadDto", records::field("path", &FormAnswersReadDto::path),
      records::optional("text", &FormAnswersReadDto::text),
      records::field("max_bytes", &FormAnswersReadDto::max_bytes));
};

}  // namespace qm
