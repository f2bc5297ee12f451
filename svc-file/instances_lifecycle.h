// Archiving a canvas and bringing it back. Only the lifecycle columns change
// (and `updated_at`): an archived canvas stays on its page with its place,
// layer, group, settings, documents and blob, and is still listed; the front
// end decides how to show it. Archiving an archived canvas, or retrieving
// one that is not archived, is refused and changes nothing, so the first
// archive's time, reason and note stay.
//
// Each operation audits itself under "quillmark.container_mutation":
// `instance_archived` (instance_id, reason) or `instance_retrieved`
// (instance_id) once committed, and `instance_lifecycle_refused`
// (instance_id, refusal) for each refusal, with the refusal one of
// `invalid_pairing` (reason and note do not go together: InvalidLifecycle
// with the rule's message), `read_only_bundle` (ReadOnlyBundle, or the
// connection cannot be locked: that error as it is), `not_found`
// (InstanceNotFound), `already_archived` (AlreadyArchived) and
// `not_archived` (NotArchived). Every other failure is `Sqlite` with its
// text and no event. Refusals are audited once the connection is let go;
// the success event while it is still held, after the commit.
//
// Each runs in one immediate transaction under the connection mutex; after
// any failure nothing of it remains.
#pragma once

#include <optional>
#include <string_view>

#include "errors/error.h"
#include "svc-file/bundle_connection.h"
#include "svc-file/canvas_instance.h"
#include "svc-file/lifecycle.h"

namespace qm::instances {

// Audit targets of the lifecycle changes and their refusals.
inline constexpr std::string_view kLifecycleTarget = "quillmark.container_mutation";
inline constexpr std::string_view kLifecycleRefusedTarget = "quillmark.container_mutation_failed";

// Archives the canvas with `reason` and `note` (as typed; the archive rules
// of svc-file/lifecycle.h apply) and answers the row after the change.
SvcResult<CanvasInstance> archive_instance(const BundleConnection& conn, std::string_view id,
                                           ArchiveReason reason,
                                           std::optional<std::string_view> note);

// Makes an archived canvas active again, clearing its reason, note and time,
// and answers the row after the change.
SvcResult<CanvasInstance> retrieve_instance(const BundleConnection& conn, std::string_view id);

}  // namespace qm::instances
