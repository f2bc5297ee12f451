// The sketch commands: `create_sketch_instance` places a sketch canvas with
// its empty stroke document, `get_sketch_instance` reads the stroke document
// of a sketch or a picture, and `set_sketch_instance_doc` saves it (a
// picture gets its document with its first strokes). Documents are stored
// byte for byte (svc-file/sketch_docs.h).
//
// And what the sketch and rich-text commands share: their limits, their
// guard, their refusals and their failure table `error_reply`.
//
// Guard: under the notebook guard ("no active notebook", "internal:
// notebook db unavailable"), the notebook's blob store is opened, by the
// reads too ("internal: blob store unavailable"); none of the three audits.
// NotebookHandle is held for the whole command, the connection mutex only
// by each store operation in turn.
//
// A create checks settings (at most kSettingsCap bytes) and size (at least
// 1 each) before the notebook; a save checks the document (at most
// kDocumentCap bytes) before it. A create or save refused after its request
// was read audits `instance_rejected` with its reason on
// `quillmark.instance_mutation_failed`; a success audits `instance_created`
// or `instance_updated` on `quillmark.instance_mutation`; reads audit
// nothing. On a notebook open read-only the creates answer "internal: blob
// store failed" (the blob store refuses), the saves "notebook is open
// read-only" (reason `internal`), and the reads work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "api-host/command_failure.h"
#include "api-host/instance_records.h"
#include "api-host/notebook_guard.h"
#include "api-host/notebook_state.h"
#include "api-host/sketch_records.h"
#include "errors/error.h"
#include "svc-file/blob_store.h"
#include "svc-file/bundle.h"
#include "svc-file/bundle_connection.h"

namespace qm::sketch_dispatch {

// The largest document text a save takes, in bytes (8 MiB).
inline constexpr std::size_t kDocumentCap = 8388608;
// The schema version of the documents and canvases these commands write.
inline constexpr std::uint32_t kSchemaVersion = 1;

inline constexpr std::string_view kBlobStoreUnavailable = "internal: blob store unavailable";
inline constexpr std::string_view kBlobStoreFailed = "internal: blob store failed";

// What a document command answers for a store error: a missing page
// `page_missing`, a read-only notebook `internal` with "notebook is open
// read-only", an unknown kind, a missing canvas or source blob their own
// reasons with the error's text, anything else `internal` with "internal:
// instance operation failed".
command_failure::CommandFailure error_reply(const SvcFileError& error);

// Audits a refusal as `instance_rejected` with its reason; answers its
// message.
std::unexpected<std::string> reject(const command_failure::CommandFailure& failure);

// The checks of a create before the notebook: the settings' size, then the
// canvas's size.
std::optional<command_failure::CommandFailure> check_new_canvas(std::string_view settings,
                                                                std::int64_t width,
                                                                std::int64_t height);

// The check of a save before the notebook: `payload_too_large` with
// "<noun> exceeds 8388608 byte cap" for a document over the cap.
std::optional<command_failure::CommandFailure> check_document(std::string_view data,
                                                              std::string_view noun);

// Runs `work(notebook, connection, blobs)` under the family's guard (see
// above); answers its result or the guard's refusal.
template <class Work>
auto with_document_store(NotebookHandle& handle, Work&& work)
    -> std::invoke_result_t<Work&, const NotebookBundle&, const BundleConnection&,
                            const BlobStore&> {
  return notebook_guard::with_open_notebook(
      handle,
      [&](const NotebookBundle& notebook, const BundleConnection& conn)
          -> std::invoke_result_t<Work&, const NotebookBundle&, const BundleConnection&,
                                  const BlobStore&> {
        auto blobs = BlobStore::open(notebook.blobs_dir(), conn);
        if (!blobs) return std::unexpected(std::string(kBlobStoreUnavailable));
        return work(notebook, conn, *blobs);
      });
}

// The command handlers.
std::expected<CanvasInstanceDto, std::string> create_sketch_instance(
    NotebookHandle& handle, const CreateSketchInstanceRequest& req);
std::expected<InstanceDocDto, std::string> get_sketch_instance(NotebookHandle& handle,
                                                               const GetSketchInstanceRequest& req);
std::expected<void, std::string> set_sketch_instance_doc(NotebookHandle& handle,
                                                         const SetSketchInstanceDocRequest& req);

}  // namespace qm::sketch_dispatch
