#include "svc-file/bundle.h"

#include <system_error>

#include "svc-file/migrations.h"
#include "toolkit/log.h"

namespace qm::bundle {

SchemaClass schema_class_of(std::uint32_t user_version) {
  constexpr std::uint32_t kLatest = migrations::kLatestVersion;
  if (user_version == kLatest) return SchemaClass::Current;
  if (user_version < kLatest) return SchemaClass::Older;
  if (user_version - kLatest <= kReadOnlyVersionsAhead) return SchemaClass::OneNewer;
  return SchemaClass::TooNew;
}

SvcResult<SchemaClassification> classify_schema_version(const BundleConnection& conn) {
  auto guard = lock_connection(conn);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto version = read_user_version(guard->db());
  if (!version) return std::unexpected(std::move(version.error()));
  return SchemaClassification{schema_class_of(*version), *version};
}

bool is_create_leftover(const std::filesystem::directory_entry& entry) {
  std::error_code ec;
  const auto status = entry.symlink_status(ec);
  if (ec || !std::filesystem::is_regular_file(status)) return false;
  const std::string name = entry.path().filename().native();
  return name == lock::kLockFileName || is_manifest_temporary(name);
}

void cleanup_failed_create(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (!ec) return;
  const IoError error = IoError::from_errno(ec.value());
  log::event(log::Level::Warn, kTarget,
             {{"event", "notebook_create_cleanup_failed"},
              {"basename", basename_text(dir)},
              {"error", error.display()}});
}

void report_notebook_open(std::string_view outcome, std::string_view notebook_id,
                          const std::filesystem::path& path) {
  log::event(log::Level::Info, kTarget,
             {{"event", "notebook_open"},
              {"outcome", outcome},
              {"notebook_id", notebook_id},
              {"basename", basename_text(path)}});
}

}  // namespace qm::bundle
