// The request and reply records of the encryption commands (switching
// encryption on, unlocking, rotating the passphrase, the recovery code and
// forgetting the keys), with their JSON field names in declaration order.
// Their failures are BackupCommandError (backup_command_error.h); the `req` of
// `backup_encryption_state` is BackupRequest (backup_records.h).
//
// Secret fields (`passphrase`, `transcribed`, `current_passphrase`,
// `new_passphrase`) are read into SecretBytes (api-host/backup/secret_field.h): no
// reply can carry one and an argument error never quotes one.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api-host/backup/secret_field.h"
#include "backup/destination/destination_ref.h"
#include "backup/format/secret_bytes.h"
#include "records/record.h"

namespace qm {

// --- requests ---------------------------------------------------------------

// The `req` of `begin_backup_encryption`.
struct BeginEncryptionRequest {
  DestinationRef destination;
  SecretBytes passphrase;
  static constexpr auto kRecord = records::record<BeginEncryptionRequest>(
      "BeginEncryptionRequest", records::field("destination", &BeginEncryptionRequest::destination),
      records::field("passphrase", &BeginEncryptionRequest::passphrase));
};

// The `req` of `confirm_backup_encryption`: the recovery code as typed back.
struct ConfirmEncryptionRequest {
  DestinationRef destination;
  SecretBytes transcribed;
  static constexpr auto kRecord = records::record<ConfirmEncryptionRequest>(
      "ConfirmEncryptionRequest",
      records::field("destination", &ConfirmEncryptionRequest::destination),
      records::field("transcribed", &ConfirmEncryptionRequest::transcribed));
};

// The `req` of `unlock_backup_destination`.
struct UnlockRequest {
  DestinationRef destination;
  SecretBytes passphrase;
  static constexpr auto kRecord = records::record<UnlockRequest>(
      "UnlockRequest", records::field("destination", &UnlockRequest::destination),
      records::field("passphrase", &UnlockRequest::passphrase));
};

// The `req` of `unlock_backup_with_code`.
struct UnlockWithCodeRequest {
  DestinationRef destination;
  SecretBytes transcribed;
  static constexpr auto kRecord = records::record<UnlockWithCodeRequest>(
      "UnlockWithCodeRequest", records::field("destination", &UnlockWithCodeRequest::destination),
      records::field("transcribed", &UnlockWithCodeRequest::transcribed));
};

// The `req` of `rotate_backup_passphrase`.
struct RotatePassphraseRequest {
  DestinationRef destination;
  SecretBytes current_passphrase;
  SecretBytes new_passphrase;
  static constexpr auto kRecord = records::record<RotatePassphraseRequest>(
      "RotatePassphraseRequest",
      records::field("destination", &RotatePassphraseRequest::destination),
      records::field("current_passphrase", &RotatePassphraseRequest::current_passphrase),
      records::field("new_passphrase", &RotatePassphraseRequest::new_passphrase));
};

// The `req` of `rotate_backup_passphrase_with_code`.
struct RotateWithCodeRequest {
  DestinationRef destination;
  SecretBytes transcribed;
  SecretBytes new_passphrase;
  static constexpr auto kRecord = records::record<RotateWithCodeRequest>(
      "RotateWithCodeRequest", records::field("destination", &RotateWithCodeRequest::destination),
      records::field("transcribed", &RotateWithCodeRequest::transcribed),
      records::field("new_passphrase", &RotateWithCodeRequest::new_passphrase));
};

// The `req` of `check_backup_recovery_code`.
struct CheckRecoveryCodeRequest {
  DestinationRef destination;
  SecretBytes transcribed;
  static constexpr auto kRecord = records::record<CheckRecoveryCodeRequest>(
      "CheckRecoveryCodeRequest",
      records::field("destination", &CheckRecoveryCodeRequest::destination),
      records::field("transcribed", &CheckRecoveryCodeRequest::transcribed));
};

// --- replies ------------------------------------------------------------------

// How the key of an encrypted destination was proven.
enum class UnlockSource : std::uint8_t { passphrase, recovery_code };
constexpr std::array<std::string_view, 2> record_words(UnlockSource) {
  return {"passphrase", "recovery_code"};
}

// The reply of both unlocks: whether the proven key's passphrase was kept
// in the credential store, and why not.
struct UnlockOutcomeDto {
  std::string destination_id;
  UnlockSource source = UnlockSource::passphrase;
  bool remembered = false;
  std::optional<DestinationLockedReason> not_remembered_because;
  static constexpr auto kRecord = records::record<UnlockOutcomeDto>(
      "UnlockOutcomeDto", records::field("destination_id", &UnlockOutcomeDto::destination_id),
      records::field("source", &UnlockOutcomeDto::source),
      records::field("remembered", &UnlockOutcomeDto::remembered),
      records::optional("not_remembered_because", &UnlockOutcomeDto::not_remembered_because));
};

// The reply of both passphrase rotations.
struct RotateOutcomeDto {
  std::string destination_id;
  UnlockSource source = UnlockSource::passphrase;
  bool remembered = false;
  static constexpr auto kRecord = records::record<RotateOutcomeDto>(
      "RotateOutcomeDto", records::field("destination_id", &RotateOutcomeDto::destination_id),
      records::field("source", &RotateOutcomeDto::source),
      records::field("remembered", &RotateOutcomeDto::remembered));
};

// Why encryption cannot be switched on for a destination.
enum class EncryptionBlockedReason : std::uint8_t { already_encrypted, holds_generations };
constexpr std::array<std::string_view, 2> record_words(EncryptionBlockedReason) {
  return {"already_encrypted", "holds_generations"};
}

// The reply of `backup_encryption_state`.
struct EncryptionStateDto {
  bool encrypted = false;
  bool can_enable = false;
  std::optional<EncryptionBlockedReason> blocked_reason;
  static constexpr auto kRecord = records::record<EncryptionStateDto>(
      "EncryptionStateDto", records::field("encrypted", &EncryptionStateDto::encrypted),
      records::field("can_enable", &EncryptionStateDto::can_enable),
      records::optional("blocked_reason", &EncryptionStateDto::blocked_reason));
};

// The reply of `begin_backup_encryption`: the recovery code in its printed
// multi-line form, shown once for the user to write down.
struct RecoveryCodeDto {
  std::string rendered;
  static constexpr auto kRecord = records::record<RecoveryCodeDto>(
      "RecoveryCodeDto", records::field("rendered", &RecoveryCodeDto::rendered));
};

// Whether a typed-back recovery code matches the destination's key.
enum class RecoveryCodeMatch : std::uint8_t { matches, does_not_match, indeterminate };
constexpr std::array<std::string_view, 3> record_words(RecoveryCodeMatch) {
  return {"matches", "does_not_match", "indeterminate"};
}

// The reply of `check_backup_recovery_code`.
struct RecoveryCodeCheckDto {
  RecoveryCodeMatch result = RecoveryCodeMatch::indeterminate;
  std::string message;
  bool unlocked = false;
  static constexpr auto kRecord = records::record<RecoveryCodeCheckDto>(
      "RecoveryCodeCheckDto", records::field("result", &RecoveryCodeCheckDto::result),
      records::field("message", &RecoveryCodeCheckDto::message),
      records::field("unlocked", &RecoveryCodeCheckDto::unlocked));
};

// The reply of `forget_all_backup_keys`.
struct ForgetKeysDto {
  std::uint32_t cleared = 0;
  std::uint32_t failed = 0;
  std::uint32_t credentials_cleared = 0;
  std::uint32_t credentials_failed = 0;
  bool set_intact = false;
  bool unqualified = false;
  static constexpr auto kRecord = records::record<ForgetKeysDto>(
      "ForgetKeysDto", records::field("cleared", &ForgetKeysDto::cleared),
      records::field("failed", &ForgetKeysDto::failed),
      records::field("credentials_cleared", &ForgetKeysDto::credentials_cleared),
      records::field("credentials_failed", &ForgetKeysDto::credentials_failed),
      records::field("set_intact", &ForgetKeysDto::set_intact),
      records::field("unqualified", &ForgetKeysDto::unqualified));
};

}  // namespace qm
