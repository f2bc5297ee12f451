#include <iostream>
#include <string>
#include <utility>

#include "backup/engine/backup_run.h"
#include "backup/format/envelope_transport.h"
#include "backup/transport/folder_transport.h"
#include "backup/transport/host_pairing.h"
#include "backup/transport/host_tls.h"
#include "backup/transport/host_transport.h"
#include "platform/uuid.h"
#include "svc-file/bundle.h"
#include "testing/backup/engine_driver/operation.h"
#include "testing/backup/sealed_destination.h"

namespace qm::testing::engine_driver {

namespace backup_detail {

// Each step on its own line, out before the step does anything, so that a
// test reading the lines can kill the run inside a chosen step.
void announce(backup_run::RunStep step) {
  std::cout << "step " << backup_run::step_name(step) << std::endl;
}

template <BackupTransport T>
int run(const NotebookBundle& bundle, T& destination) {
  auto outcome =
      backup_run::run_backup(*bundle.connection(), bundle.root(), destination, &announce);
  if (!outcome) return failed(outcome.error());
  std::cout << "backed up " << outcome->generation_id.value_or("") << std::endl;
  return kDone;
}

// The host of the pairing code on standard input, bound to a new run.
SvcResult<HostTransport> paired_host() {
  std::string code;
  std::getline(std::cin, code);
  auto details = host_pairing::parse_code(code);
  if (!details) return std::unexpected(std::move(details.error()));
  auto tls = host_tls::pinned_config(details->pin());
  if (!tls) return std::unexpected(std::move(tls.error()));
  auto host = HostTransport::create(details->address(), details->shared_secret().clone(),
                                    "destination-id", std::move(*tls));
  if (!host) return std::unexpected(std::move(host.error()));
  host->bind_run(new_uuid_v7());
  return host;
}

}  // namespace backup_detail

int backup(Words words) {
  using backup_detail::run;
  if (words.size() != 3) return kUsage;
  auto bundle = NotebookBundle::open(words[1]);
  if (!bundle) return failed(bundle.error());
  const std::string& kind = words[0];
  if (kind == "host") {
    auto host = backup_detail::paired_host();
    if (!host) return failed(host.error());
    return run(*bundle, *host);
  }
  FolderTransport folder(words[2], "destination-id");
  if (kind == "folder") return run(*bundle, folder);
  if (kind == "sealed-folder") {
    EnvelopeTransport<FolderTransport&> sealed(folder, test_backup_key(), 65'536);
    return run(*bundle, sealed);
  }
  return kUsage;
}

}  // namespace qm::testing::engine_driver
