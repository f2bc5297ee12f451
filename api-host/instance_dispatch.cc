/*
 * Carries a canvas request from its first checks to the store and turns the outcome into a reply
 * and, where one is due, an audit event. Create and update check the request before asking for the
 * notebook, then give the store a callback that indexes the caption. Store errors pass through one
 * table, so a given error has the same reason and message in each command. Delete gathers what
 * depends on the canvas while its rows still exist. Create also takes a weak reference to the
 * connection out of the guard, by which the later photo capture recognises the same open of the
 * notebook.
 */
#include "api-host/instance_dispatch.h"

#include <memory>
#include <utility>

#include "api-host/notebook_guard.h"
#include "api-host/search_sync.h"
#include "api-host/tag_sync_hooks.h"
#include "svc-file/errors/archive.h"
#include "svc-file/errors/database.h"
#include "svc-file/errors/instance.h"
#include "svc-file/errors/node.h"
#include "svc-file/instances.h"
#include "toolkit/audit_emit.h"

namespace qm::instance_dispatch {
namespace instance_dispatch_detail {

using command_failure::CommandFailure;

// Counted in bytes, with the hyphens included.
constexpr std::size_t kCanvasIdLength = 36;
constexpr std::string_view kPictureKind = "picture";

// The trigger that guards `source_hash` names it immutable.
bool is_immutable_source(const SvcFileError& error) {
  const auto* sqlite = error.get<svc_error::Sqlite>();
  // The trigger's failure arrives as an ordinary SQLite error, so its text is the one thing that
  // tells it apart. Rewording the trigger without this word would turn the reply into the internal
  // failure.
  return sqlite != nullptr && sqlite->text.find("immutable") != std::string::npos;
}

using command_failure::display_text;
using command_failure::sentence;
using command_failure::when;

// Of the SQLite errors, just those the first row recognises get a reason of their own. "database
// is locked" matches no row and is answered as "internal: instance operation failed", which keeps
// the database's text out of the reply.
constexpr command_failure::FailureRule kRules[] = {
    {&is_immutable_source, "source_immutable", sentence("instance source is immutable")},
    when<svc_error::NodeNotFound>("page_missing", display_text()),
    when<svc_error::ReadOnlyBundle>("read_only", sentence("notebook is open read-only")),
    when<svc_error::AlreadyArchived>("already_archived", display_text()),
    when<svc_error::NotArchived>("not_archived", display_text()),
    when<svc_error::UnknownInstanceKind>("unknown_kind", display_text()),
    when<svc_error::InstanceNotFound>("not_found", display_text()),
    when<svc_error::InvalidLifecycle>("invalid_lifecycle", display_text()),
    when<svc_error::InstanceSourceMissing>("source_missing", display_text()),
};
constexpr command_failure::FailureTable kFailures{
    kRules, command_failure::internal_failure("instance operation")};

// Audits a refused mutation and answers its message.
std::unexpected<std::string> reject(const CommandFailure& failure) {
  // The event carries the reason word and not the message, which can hold text from the request,
  // such as an unknown kind.
  audit_emit::emit_failure(kMutationFailedTarget, "instance_rejected",
                           {{"reason", failure.reason}});
  return std::unexpected(failure.message);
}

// The checks a mutation makes before touching the notebook, in order:
// the settings' size, then the canvas's size.
std::optional<CommandFailure> check_settings_and_size(const std::string& settings,
                                                      std::int64_t width, std::int64_t height) {
  // The cap itself is allowed: 65536 bytes pass and 65537 are refused.
  if (settings.size() > kSettingsCap) {
    return CommandFailure{"payload_too_large",
                          "instance settings exceed " + std::to_string(kSettingsCap) + " byte cap"};
  }
  // Zero and negative sizes are both refused. The position is not checked here, so a canvas may be
  // placed at negative x or y.
  if (width < 1 || height < 1) {
    return CommandFailure{"invalid_geometry", "instance width/height must be > 0"};
  }
  return std::nullopt;
}

// The checks of a create: those of every mutation, then the kind.
std::optional<CommandFailure> check_create(const CreateInstanceRequest& req) {
  // Size and settings come first, so a request with width 0 and an unknown kind is answered with
  // invalid_geometry, not unknown_kind.
  if (auto refused =
          check_settings_and_size(req.settings, req.placement.width, req.placement.height)) {
    return refused;
  }
  if (!is_instance_kind(req.kind)) {
    return CommandFailure{"unknown_kind", "unknown instance kind: " + req.kind};
  }
  return std::nullopt;
}

// The values are given by position, so their order here must follow the order in which
// InstanceChange takes them. Kind and source hash are not part of a change.
instances::InstanceChange instance_change(const UpdateInstanceRequest& req) {
  return {req.placement.x, req.placement.y, req.placement.width, req.placement.height,
          req.z_index,     req.z_minor,     req.settings};
}

// Plain range comparisons depend on no locale, and a byte above 0x7f falls outside each range
// whether char is signed or not.
bool is_reference_byte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
}

// Whether `now` is the very connection `placed_in` names. Control blocks are
// compared: the weak reference keeps its own alive, so a later connection
// never takes its place.
bool same_connection(const std::shared_ptr<SharedConnection>& now,
                     const std::weak_ptr<SharedConnection>& placed_in) {
  // Two owners are the same when neither orders before the other. This also works on an expired
  // reference without locking it, and an empty reference matches no live connection.
  return !now.owner_before(placed_in) && !placed_in.owner_before(now);
}

// Reads a new picture's photo data into the notebook it was placed in, while
// that open of it lasts; its outcome is not looked at.
void capture_exif(NotebookHandle& handle, std::weak_ptr<SharedConnection> placed_in,
                  const CanvasInstanceDto& picture) {
  tag_sync::capture_photo_exif(hold_on_open(handle, std::move(placed_in)), picture.id,
                               picture.source_hash);
}

// A canvas's caption row, committed with the canvas written.
void index_caption(sqlite::Database& db, const CanvasInstance& canvas) {
  // Create and update both hand this to the store as their callback. It makes no check of the
  // canvas's kind itself.
  search_sync::index_picture_caption(db, canvas.page_id, canvas.id, canvas.settings);
}

}  // namespace instance_dispatch_detail

// Shared by reads, which use just the message, and by mutations, which also audit the reason; the
// archive and retrieve commands call it too.
command_failure::CommandFailure error_reply(const SvcFileError& error) {
  using namespace instance_dispatch_detail;
  return command_failure::describe_failure(error, kFailures);
}

void audit_created(const CanvasInstance& created) {
  // A hash shorter than eight characters is recorded whole, since substr stops at the end of the
  // text.
  audit_emit::emit_success(kMutationTarget, "instance_created",
                           {{"page_id", created.page_id},
                            {"kind", created.kind},
                            {"sha256_prefix", created.source_hash.substr(0, 8)}});
}

CanvasInstanceDto instance_reply(const CanvasInstance& instance) {
  // An active canvas has no reason, so this stays empty and the reply's lifecycle_reason is null.
  // When there is one, its word is copied into a string the reply owns.
  const std::optional<ArchiveReason> reason = instance.lifecycle.reason();
  return {
      .id = instance.id,
      .page_id = instance.page_id,
      .kind = instance.kind,
      .source_hash = instance.source_hash,
      .placement = {instance.x, instance.y, instance.width, instance.height},
      .z_index = instance.z_index,
      .z_minor = instance.z_minor,
      .settings = instance.settings,
      .schema_version = instance.schema_version,
      .created_at = instance.created_at,
      .updated_at = instance.updated_at,
      .group_id = instance.group_id,
      .lifecycle = std::string(instance.lifecycle.state_word()),
      .lifecycle_reason = reason ? std::optional<std::string>(reason->word()) : std::nullopt,
      .lifecycle_note = instance.lifecycle.note(),
      .lifecycle_at = instance.lifecycle_at,
  };
}

// The result holds its own share of the connection, so whoever keeps it also keeps the connection
// from closing.
std::optional<BlobAccess> blob_access(const NotebookBundle& notebook) {
  if (!notebook.connection()) return std::nullopt;
  return BlobAccess{*notebook.connection(), notebook.blobs_dir()};
}

tag_sync::NotebookHold hold_on_open(NotebookHandle& handle,
                                    std::weak_ptr<SharedConnection> placed_in) {
  using namespace instance_dispatch_detail;
  // The handle is captured by reference and must outlive the returned hold, while the weak
  // reference is owned by the hold itself.
  return [&handle, placed_in = std::move(placed_in)](const tag_sync::NotebookStep& step) {
    // Declared before access, so it is destroyed after it: this function's share of the connection
    // is dropped while NotebookHandle is still locked.
    auto active = handle.active.lock();
    if (!active->has_value()) return false;
    const std::optional<BlobAccess> access = blob_access(**active);
    // A notebook that was closed and opened again has a new connection, so it fails here even
    // though its folder is the same. False tells the caller that the step did not run.
    if (!access || !same_connection(access->conn.shared, placed_in)) return false;
    step(access->conn, access->blobs_dir);
    return true;
  };
}

bool is_canvas_reference(std::string_view canvas_id) {
  using namespace instance_dispatch_detail;
  // Length and byte set are the whole test. The places of the hyphens are not looked at, so 36
  // hyphens pass, and a well-formed id may still name no canvas.
  if (canvas_id.size() != kCanvasIdLength) return false;
  for (const char c : canvas_id) {
    if (!is_reference_byte(c)) return false;
  }
  return true;
}

std::expected<std::vector<CanvasInstanceDto>, std::string> list_instances(
    NotebookHandle& handle, const ListInstancesRequest& req) {
  return notebook_guard::with_open_notebook(
      handle,
      [&](const NotebookBundle&, const BundleConnection& conn)
          -> std::expected<std::vector<CanvasInstanceDto>, std::string> {
        auto listed = instances::list_by_page(conn, req.page_id);
        // A failed read is answered with the message alone; it does not go through reject, so no
        // event is written.
        if (!listed) return std::unexpected(error_reply(listed.error()).message);
        std::vector<CanvasInstanceDto> replies;
        replies.reserve(listed->size());
        for (const CanvasInstance& instance : *listed) replies.push_back(instance_reply(instance));
        return replies;
      });
}

std::expected<CanvasInstanceDto, std::string> create_instance(NotebookHandle& handle,
                                                              const CreateInstanceRequest& req) {
  using namespace instance_dispatch_detail;
  if (auto refused = check_create(req)) return reject(*refused);
  // Lives outside the guard's callback so that it survives the guard. Being weak, it does not keep
  // the connection open if the notebook is closed before the capture starts.
  std::weak_ptr<SharedConnection> placed_in;
  auto reply = notebook_guard::with_open_notebook(
      handle,
      [&](const NotebookBundle&,
          const BundleConnection& conn) -> std::expected<CanvasInstanceDto, std::string> {
        // No schema version is passed, so the new canvas gets placed_instance's default of 1.
        auto created = instances::create_instance(
            conn, placed_instance(req, req.kind, req.source_hash), index_caption);
        if (!created) return reject(error_reply(created.error()));
        audit_created(*created);
        // Set just when the canvas was created; on the failure path it stays empty, and the
        // capture below is skipped because reply holds an error.
        placed_in = conn.shared;
        return instance_reply(*created);
      });
  // NotebookHandle is free again: another command may have run meanwhile.
  if (reply && req.kind == kPictureKind) capture_exif(handle, std::move(placed_in), *reply);
  // The reply was built before the capture ran and is passed to it as const, so the caller gets
  // the canvas as it was created, whatever became of the photo data.
  return reply;
}

std::expected<CanvasInstanceDto, std::string> update_instance(NotebookHandle& handle,
                                                              const UpdateInstanceRequest& req) {
  using namespace instance_dispatch_detail;
  // An update request carries no kind, so the create's kind check has no counterpart here.
  if (auto refused =
          check_settings_and_size(req.settings, req.placement.width, req.placement.height)) {
    return reject(*refused);
  }
  return notebook_guard::with_open_notebook(
      handle,
      [&](const NotebookBundle&,
          const BundleConnection& conn) -> std::expected<CanvasInstanceDto, std::string> {
        auto updated =
            instances::update_instance(conn, req.id, instance_change(req), index_caption);
        if (!updated) return reject(error_reply(updated.error()));
        // Reached after the store has reported success, so a refused update leaves an
        // instance_rejected event and no instance_updated.
        audit_emit::emit_success(kMutationTarget, "instance_updated", {{"instance_id", req.id}});
        return instance_reply(*updated);
      });
}

std::expected<void, std::string> delete_instance(NotebookHandle& handle,
                                                 const DeleteInstanceRequest& req) {
  using namespace instance_dispatch_detail;
  return notebook_guard::with_open_notebook(
      handle,
      [&](const NotebookBundle&, const BundleConnection& conn) -> std::expected<void, std::string> {
        // What hangs off the canvas goes with it in the delete's cascade, so
        // it is looked up first.
        search_sync::InstanceSources sources;
        // Both lists are filled before the delete and read by its callback, so they must outlive
        // the delete_instance call.
        std::vector<tag_sync::TaggableItem> items;
        // The guard is let go at the end of this block, before the store is handed the same
        // connection. If the lock cannot be had, both lists stay empty and the delete still goes
        // ahead, with nothing listed for the callback to remove.
        if (auto guard = bundle::lock_connection(conn)) {
          sources = search_sync::collect_instance_sources(guard->db(), req.id);
          // Needs the dataset id found by the line above, so the two lookups cannot change places.
          items = tag_sync::instance_items(guard->db(), req.id, sources.dataset_id);
        }
        // The callback works on the database the store passes in, not on a lock of its own. It
        // returns nothing, so it has no result by which to refuse the delete.
        auto deleted = instances::delete_instance(conn, req.id, [&](sqlite::Database& db) {
          search_sync::remove_instance(db, req.id, sources);
          tag_sync::purge_items(db, items);
        });
        if (!deleted) return reject(error_reply(deleted.error()));
        audit_emit::emit_success(kMutationTarget, "instance_deleted", {{"instance_id", req.id}});
        return {};
      });
}

std::expected<ResolveCanvasDto, std::string> resolve_canvas(NotebookHandle& handle,
                                                            const ResolveCanvasRequest& req) {
  // Checked before the guard, so a malformed reference is refused and audited even with no
  // notebook open. None of the link events carries the reference itself.
  if (!is_canvas_reference(req.canvas_id)) {
    audit_emit::emit_failure(kLinkTarget, "notebook_link_rejected", audit_emit::Fields{});
    return std::unexpected(std::string("invalid canvas reference"));
  }
  return notebook_guard::with_open_notebook(
      handle,
      [&](const NotebookBundle&,
          const BundleConnection& conn) -> std::expected<ResolveCanvasDto, std::string> {
        auto found = instances::get_instance(conn, req.canvas_id);
        // A store failure is answered without a link event; the events below tell a miss from a
        // hit.
        if (!found) return std::unexpected(error_reply(found.error()).message);
        // The store answers in two layers: the outer one says whether the lookup worked, the inner
        // one whether the canvas exists. A miss is a successful reply with no page, not an error.
        if (!*found) {
          audit_emit::emit_success(kLinkTarget, "notebook_link_not_found", audit_emit::Fields{});
          return ResolveCanvasDto{std::nullopt};
        }
        audit_emit::emit_success(kLinkTarget, "notebook_link_resolved", audit_emit::Fields{});
        return ResolveCanvasDto{(*found)->page_id};
      });
}

}  // namespace qm::instance_dispatch
