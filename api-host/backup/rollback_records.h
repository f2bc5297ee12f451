// The request and reply records of the rollback-copy commands
// (`list_rollback_files`, `erase_rollback_file`), with their JSON field names
// in declaration order. Their failures are BackupCommandError
// (backup_command_error.h). Sizes are bytes written as floats; times are Unix
// seconds.
#pragma once

#include <optional>
#include <vector>

#include "records/record.h"

namespace qm {

// --- requests ---------------------------------------------------------------

// The `req` of `erase_rollback_file`: any JSON number; the handler decides
// whether it names a schema version.
struct EraseRollbackFileRequest {
  double version = 0.0;
  static constexpr auto kRecord = records::record<EraseRollbackFileRequest>(
      "EraseRollbackFileRequest", records::field("version", &EraseRollbackFileRequest::version));
};

// --- replies ------------------------------------------------------------------

// The reply of `erase_rollback_file`.
struct RollbackEraseDto {
  double version = 0.0;
  double bytes_freed = 0.0;
  static constexpr auto kRecord = records::record<RollbackEraseDto>(
      "RollbackEraseDto", records::field("version", &RollbackEraseDto::version),
      records::field("bytes_freed", &RollbackEraseDto::bytes_freed));
};

// One rollback copy a migration left beside the notebook database.
struct RollbackFileDto {
  double version = 0.0;
  double size_bytes = 0.0;
  std::optional<double> modified_unix_secs;
  static constexpr auto kRecord = records::record<RollbackFileDto>(
      "RollbackFileDto", records::field("version", &RollbackFileDto::version),
      records::field("size_bytes", &RollbackFileDto::size_bytes),
      records::optional("modified_unix_secs", &RollbackFileDto::modified_unix_secs));
};

// The reply of `list_rollback_files`.
struct RollbackFileListDto {
  std::vector<RollbackFileDto> files;
  bool notebook_open = false;
  static constexpr auto kRecord = records::record<RollbackFileListDto>(
      "RollbackFileListDto", records::field("files", &RollbackFileListDto::files),
      records::field("notebook_open", &RollbackFileListDto::notebook_open));
};

}  // namespace qm
