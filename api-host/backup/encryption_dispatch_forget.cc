// Forgetting every remembered passphrase and saved access key. The witness
// is what names the remembered passphrases, so whether it could be trusted
// is part of the answer: a witness that could not be read (it is left as it
// is, for the passphrases it names stay saved and only it can name them),
// an entry without a backend, a witness that could not be written back or a
// registry that could not be read each leave `set_intact` false.
#include <cstdint>
#include <limits>

#include "api-host/backup/encryption_dispatch_unlock.h"
#include "backup/destination/key_witness.h"
#include "records/count_field.h"
#include "toolkit/audit_emit.h"

namespace qm::encryption_dispatch {
namespace encryption_dispatch_forget_detail {

ForgetKeysDto reply_of(const destination::ForgetAllOutcome& outcome) {
  ForgetKeysDto reply{
      .cleared = records::count_field(outcome.keys_forgotten),
      .failed = records::count_field(outcome.key_failures.size()),
      .credentials_cleared = records::count_field(outcome.credentials_forgotten),
      .credentials_failed = records::count_field(outcome.credential_failures.size()),
      .set_intact =
          outcome.witness_condition == destination::ForgetAllOutcome::WitnessCondition::intact,
  };
  reply.unqualified = reply.set_intact && reply.failed == 0 && reply.credentials_failed == 0;
  return reply;
}

}  // namespace encryption_dispatch_forget_detail

ForgetKeysDto forget_all_keys(BackupCommandParts& parts) {
  using namespace encryption_dispatch_forget_detail;
  BackupSession& session = parts.session;
  destination::KeyWitness witness = destination::key_witness::load(session.app_data_dir());
  audit_emit::emit_success(audit_emit::kBundleLifecycle, "backup_keys_forget_intent",
                           {{"destinations", records::count_field(witness.entries.size())}});
  const auto outcome = destination::key_witness::forget_all(
      session.app_data_dir(), witness, session.key_store(), session.credential_store());
  const ForgetKeysDto reply = reply_of(outcome);
  audit_emit::emit_success(audit_emit::kBundleLifecycle, "backup_keys_forgotten",
                           {{"cleared", reply.cleared},
                            {"failed", reply.failed},
                            {"credentials_cleared", reply.credentials_cleared},
                            {"credentials_failed", reply.credentials_failed},
                            {"set_intact", reply.set_intact},
                            {"unqualified", reply.unqualified}});
  return reply;
}

}  // namespace qm::encryption_dispatch
