// The canvas commands: `list_instances`, `create_instance`, `update_instance`,
// `delete_instance`, `resolve_canvas`, `archive_instance` and
// `retrieve_instance`, over the canvas store
// (svc-file/instances.h), and the pieces every canvas command shares: the
// failure table (`error_reply`), the new canvas a request places
// (`placed_instance`) and its audit (`audit_created`), the reply form of a
// canvas (`instance_reply`) and the open notebook's blob access
// (`blob_access`).
//
// Every command runs under the notebook guard ("no active notebook",
// "internal: notebook db unavailable", no audit), holding NotebookHandle for
// its whole work. The mutations check what they can before the guard
// (settings of at most 65536 bytes, a size of at least 1, a known kind),
// audit each refusal of their own or of the store as `instance_rejected`
// with its reason, and each success as `instance_created`,
// `instance_updated` or `instance_deleted`; reads audit nothing, but
// `resolve_canvas` records each link it resolves, misses or rejects. A
// read-only notebook answers "notebook is open read-only" to the mutations
// and serves the reads.
//
// Search and tag upkeep follow each mutation (api-host/search_sync.h,
// api-host/tag_sync_hooks.h); none of it can fail the command. A new picture's
// photo data is read after NotebookHandle is let go, and read and written
// only while the open of the notebook the picture was placed in lasts: each
// of its steps takes NotebookHandle again and ends the capture once that
// notebook was closed or another opened in its place.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api-host/command_failure.h"
#include "api-host/instance_records.h"
#include "api-host/notebook_state.h"
#include "api-host/tag_sync_hooks.h"
#include "errors/error.h"
#include "svc-file/bundle.h"
#include "svc-file/bundle_connection.h"
#include "svc-file/canvas_instance.h"
#include "svc-file/instances.h"

namespace qm::instance_dispatch {

// The largest settings text a canvas takes, in bytes.
inline constexpr std::size_t kSettingsCap = 65536;

// Audit targets of the canvas mutations, their refusals, and canvas links.
inline constexpr std::string_view kMutationTarget = "quillmark.instance_mutation";
inline constexpr std::string_view kMutationFailedTarget = "quillmark.instance_mutation_failed";
inline constexpr std::string_view kLinkTarget = "quillmark.notebook_link";

// What a canvas command answers for a store error: the reason its
// `instance_rejected` event carries and the message of its reply. A SQLite
// failure that names the immutable source is `source_immutable`; a read-only
// notebook `read_only` with "notebook is open read-only"; the named misses,
// kinds and archive states their own reasons with the error's text; anything
// else `internal` with "internal: instance operation failed".
command_failure::CommandFailure error_reply(const SvcFileError& error);

// A canvas as the front end receives it.
CanvasInstanceDto instance_reply(const CanvasInstance& instance);

// A request that places a new canvas: its page, its place on the page, its
// stacking order and its settings.
template <class Request>
concept PlacesCanvas = requires(const Request& r) {
  { r.page_id } -> std::convertible_to<std::string>;
  { r.placement } -> std::convertible_to<CanvasPlacement>;
  { r.z_index } -> std::convertible_to<std::int64_t>;
  { r.settings } -> std::convertible_to<std::string>;
};

// The canvas of `kind` a request places, as the request gives it.
template <PlacesCanvas Request>
instances::NewInstance placed_instance(const Request& at, std::string_view kind,
                                       std::string_view source_hash,
                                       std::uint32_t schema_version = 1) {
  return {.page_id = at.page_id,
          .kind = std::string(kind),
          .source_hash = std::string(source_hash),
          .x = at.placement.x,
          .y = at.placement.y,
          .width = at.placement.width,
          .height = at.placement.height,
          .z_index = at.z_index,
          .settings = at.settings,
          .schema_version = schema_version};
}

// Audits a new canvas: `instance_created` with its page, its kind and the
// first eight characters of its source's hash.
void audit_created(const CanvasInstance& created);

// An open notebook's database and blob folder.
struct BlobAccess {
  BundleConnection conn;  // shares the notebook's connection
  std::filesystem::path blobs_dir;
};

// The notebook's blob access; none when its database is unavailable.
std::optional<BlobAccess> blob_access(const NotebookBundle& notebook);

// The photo capture's hold (api-host/tag_sync_hooks.h) on the open of the
// notebook whose connection `placed_in` names: each step runs under
// NotebookHandle with that notebook's blob access, so the notebook stays open
// until it returns, and none runs once no notebook is open, the open one has
// no database, or it is another (a new open of the same folder included).
// The reference is weak: a notebook closed meanwhile has its connection
// closed with it, not kept for the capture.
tag_sync::NotebookHold hold_on_open(NotebookHandle& handle,
                                    std::weak_ptr<SharedConnection> placed_in);

// Whether `canvas_id` has the form of a canvas id: exactly 36 bytes, each a
// decimal digit, a letter A to F in either case, or a hyphen.
bool is_canvas_reference(std::string_view canvas_id);

// The command handlers.
std::expected<std::vector<CanvasInstanceDto>, std::string> list_instances(
    NotebookHandle& handle, const ListInstancesRequest& req);
std::expected<CanvasInstanceDto, std::string> create_instance(NotebookHandle& handle,
                                                              const CreateInstanceRequest& req);
std::expected<CanvasInstanceDto, std::string> update_instance(NotebookHandle& handle,
                                                              const UpdateInstanceRequest& req);
std::expected<void, std::string> delete_instance(NotebookHandle& handle,
                                                 const DeleteInstanceRequest& req);
std::expected<ResolveCanvasDto, std::string> resolve_canvas(NotebookHandle& handle,
                                                            const ResolveCanvasRequest& req);

// Archiving and retrieving (api-host/instance_dispatch_lifecycle.cc). The
// store audits each change and each of its refusals
// (svc-file/instances_lifecycle.h); the command adds `instance_rejected` for
// every failure after the guard, and for a reason word that is none of the
// four, which it refuses with "invalid archive reason" before the guard,
// even with no notebook open. A read-only notebook is the store's refusal.
std::expected<CanvasInstanceDto, std::string> archive_instance(NotebookHandle& handle,
                                                               const ArchiveInstanceRequest& req);
std::expected<CanvasInstanceDto, std::string> retrieve_instance(NotebookHandle& handle,
                                                                const RetrieveInstanceRequest& req);

}  // namespace qm::instance_dispatch
