// The photo commands: `add_photo` and `pick_photo` take an image file the
// user dropped on the window or picked in the open-file dialog into the
// notebook's blob store and answer its hash, size, type and pixel size;
// `get_blob_bytes` reads a stored picture back for display.
//
// An import is admitted only for a file the user handed over: a dropped or
// picked path is good for one import within 30 s (DropEventAllowList::take).
// The checks run in this order, each refusal audited as `photo_rejected`
// with its reason on `quillmark.blob_mutation_failed`:
//
//   empty text or a NUL (also one escaped in a URI)  invalid_input
//   "invalid photo path"
//   neither an absolute path nor a local file: URI,  not_found
//   or no such file                                   "photo source unavailable"
//   not dropped or picked (or already imported)      not_from_drop_event
//   then the notebook guard (no event), the blob store ("internal: blob
//   store unavailable", no event),
//   a file inside the notebook's folder              source_inside_bundle
//   the import's own refusals                        "photo rejected: <kind>"
//
// The notebook's read-only mode is not consulted: the store refuses to record
// the blob, which answers "photo rejected: io_error". NotebookHandle is held
// from the guard to the answer, so the whole copy runs under it.
//
// `get_blob_bytes` runs at most four at once (GetBlobBytesInFlight); a fifth
// answers "get_blob_bytes busy" with a `get_blob_bytes_throttled` event. A
// hash that is not 64 lower-case hex digits is "invalid blob hash", a blob
// that cannot be read "blob unavailable", stored bytes that are no accepted
// picture "blob_unreadable" with a `blob_resniff_rejected` event.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "api-host/drop_allow_list.h"
#include "api-host/in_flight.h"
#include "api-host/notebook_state.h"
#include "api-host/photo_records.h"
#include "api-host/shell_parts.h"

namespace qm::photo_dispatch {

inline constexpr std::string_view kMutationTarget = "quillmark.blob_mutation";
inline constexpr std::string_view kMutationFailedTarget = "quillmark.blob_mutation_failed";

// The import of a path text as the page got it from a drop event.
std::expected<BlobImportDto, std::string> add_photo(NotebookHandle& handle,
                                                    DropEventAllowList& drops,
                                                    std::string_view path_text);

// The import of a path the shell handed over as bytes (a picked file): the
// checks of `add_photo` from canonicalising on.
std::expected<BlobImportDto, std::string> import_photo(NotebookHandle& handle,
                                                       DropEventAllowList& drops,
                                                       const std::filesystem::path& path);

// The command handlers.
std::expected<BlobImportDto, std::string> add_photo_command(NotebookHandle& handle,
                                                            DropEventAllowList& drops,
                                                            const AddPhotoRequest& req);
// None when the dialog was cancelled.
std::expected<std::optional<BlobImportDto>, std::string> pick_photo(NotebookHandle& handle,
                                                                    DropEventAllowList& drops,
                                                                    FilePicker& picker);
std::expected<BlobBytesDto, std::string> get_blob_bytes(NotebookHandle& handle,
                                                        GetBlobBytesInFlight& in_flight,
                                                        const GetBlobBytesRequest& req);

}  // namespace qm::photo_dispatch
