// The run id of step 1 of a restore (restore_steps.h), and the events of
// steps 1 (a restore without its lease), 4 and 11.
#include "backup/engine/restore_run.h"

#include <unistd.h>

#include <chrono>
#include <string>

#include "toolkit/audit_emit.h"

namespace qm::restore::restore_run_detail {

// The generation as the events name it.
std::string generation_word(const destination::GenerationId& generation) {
  // A generation id is read as an optional here: one that names no generation becomes "legacy", so
  // the events carry a word instead of an empty field.
  return generation.value_or("legacy");
}

std::string restore_run_id() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // A clock set before 1970 gives a negative count, whose sign would add a second hyphen; it is
  // written as 0 instead. Process 42 at -5 gives "restore-42-0", not "restore-42--5".
  return "restore-" + std::to_string(::getpid()) + "-" + std::to_string(nanos < 0 ? 0 : nanos);
}

// run_restore calls this before the manifest is read, so the event names the generation asked for,
// which may turn out not to exist.
void emit_without_lease(std::string_view destination_id,
                        const destination::GenerationId& generation, const SvcFileError& refusal) {
  audit_emit::emit_failure(audit_emit::kBundleLifecycleFailed, "restore_without_lease",
                           {{"destination_id", destination_id},
                            {"generation_id", generation_word(generation)},
                            {"reason", refusal.display()}});
}

// restore_leased calls this once the manifest is read and checked, just before restore_into;
// emit_outcome then follows whether the files were placed or not.
void emit_started(std::string_view destination_id, const destination::GenerationId& generation) {
  audit_emit::emit_success(
      audit_emit::kBundleLifecycle, "restore_started",
      {{"destination_id", destination_id}, {"generation_id", generation_word(generation)}});
}

// Takes the result by const reference and copies the error's text, since the caller still returns
// the same manifest or error afterwards.
void emit_outcome(std::string_view destination_id, const destination::GenerationId& generation,
                  const SvcResult<destination::BackupManifest>& restored) {
  if (restored) {
    audit_emit::emit_success(audit_emit::kBundleLifecycle, "restore_succeeded",
                             {{"destination_id", destination_id},
                              {"generation_id", generation_word(generation)},
                              {"notebook_id", restored->notebook_id},
                              {"entries", restored->entries.size()},
                              {"streamed", true}});
  } else {
    audit_emit::emit_failure(audit_emit::kBundleLifecycleFailed, "restore_failed",
                             {{"destination_id", destination_id},
                              {"generation_id", generation_word(generation)},
                              {"reason", restored.error().display()}});
  }
}

}  // namespace qm::restore::restore_run_detail
