// The paired host of the tests that require the CTest fixture
// "paired_host": one real quillmark-host on 127.0.0.1, started once for all
// of them by qm_host_fixture (host_fixture/main.cc) with its state and
// storage freshly emptied, and stopped after them. Tests share its pairing
// and its storage, so each keeps to keys of its own. A test run without the
// fixture fails, it never skips.
//
// The including test program defines QM_PAIRED_HOST_FIXTURE, the path of
// the fixture's "fixture.json" (qm_paired_host_tests in CMake does).
#pragma once

#include <memory>

#include "testing/backup/host_process.h"

namespace qm::testing {

inline const HostProcess& paired_host() {
  static const std::unique_ptr<HostProcess> host = HostProcess::attach(QM_PAIRED_HOST_FIXTURE);
  return *host;
}

}  // namespace qm::testing
