// BackupIo, the one variant both the notebook layer and the backup raise: a
// file step of a backup run failed, or one of the health repair's sweep of
// the bundle (svc-file/health_repair.cc). It lives with the core so that
// neither owner reaches into the other's folder for it; every other backup
// error lives in backup/objects/errors/.
#pragma once

#include <string>

#include "errors/error.h"

namespace qm::svc_error {

struct BackupIo {
  FixedText step;
  std::string reason;

  std::string display() const { return concat("backup failed during ", step, ": ", reason); }
  void debug_fields(DebugFields& out) const { out.field("step", step).field("reason", reason); }
};

}  // namespace qm::svc_error
