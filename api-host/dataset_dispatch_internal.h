// What the files of dataset_dispatch share and no one else uses: the
// wording of the family's refusals, the placement test without its audit,
// the canvas a creator places, and the answer of a failed two-step creation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api-host/canvas_content.h"
#include "api-host/command_failure.h"
#include "api-host/dataset_records.h"
#include "svc-file/instances.h"

namespace qm::dataset_dispatch::detail {

inline constexpr std::string_view kBlobStoreUnavailable = "internal: blob store unavailable";
inline constexpr std::string_view kBlobStoreFailed = "internal: blob store failed";
inline constexpr std::string_view kStoreFailedReason = "dataset_store_failed";
inline constexpr std::string_view kStoreFailed = "dataset store failed";
inline constexpr std::size_t kHashPrefix = 8;

// The first eight characters of a blob's hash, as the audits carry it.
std::string_view hash_prefix(std::string_view hash);

// Why a placement is refused (reason and message), before any audit; none
// when it passes.
std::optional<command_failure::CommandFailure> placement_refusal(std::size_t settings_bytes,
                                                                 std::int64_t width,
                                                                 std::int64_t height);

// The canvas a creator places: `at` as given, schema version 1.
instances::NewInstance new_canvas(const TablePlacement& at, std::string_view kind,
                                  std::string_view source_hash);

// The reason and message of a creation that failed at the canvas (mapped by
// `map_instance_error`) or at its dataset.
command_failure::CommandFailure creation_failure(const canvas_content::CreationFailure& failure);

}  // namespace qm::dataset_dispatch::detail
