// The failure helper: how a command turns a service error (SvcFileError)
// into what it answers — the reason word its failure audit event carries and
// the message its reply carries. Each family writes its answers once, as a
// table of rules tried in order, ending in what every other error answers:
//
//   constexpr FailureRule kInstanceRules[] = {
//       when<svc_error::NodeNotFound>("page_missing", display_text()),
//       when<svc_error::ReadOnlyBundle>("read_only", sentence("notebook is open read-only")),
//   };
//   constexpr FailureTable kInstanceFailures{kInstanceRules,
//                                            internal_failure("instance operation")};
//   ...
//   const CommandFailure failure = describe_failure(error, kInstanceFailures);
//   audit_emit::emit_failure(target, "instance_rejected", {{"reason", failure.reason}});
//   return std::unexpected(failure.message);
//
// A message is one of four forms: the error's own display text; a sentence
// of the module's own; a prefix before the display text; or the text
// "internal: <noun> <verb> failed" for a failure the front end cannot act on
// (its detail stays in the service's own events). Commands that answer every
// service error with its display text and carry no reason use
// `display_failure`.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "errors/error.h"

namespace qm::command_failure {

// What a command answers for a failure.
struct CommandFailure {
  std::string reason;   // the failure audit's `reason` word
  std::string message;  // the reply's error text
};

// How a failure's message is made from the error.
struct FailureMessage {
  enum class Form : std::uint8_t { Display, Sentence, Prefixed, Internal };
  Form form;
  // The sentence, the prefix, or the "<noun> <verb>" of an internal failure.
  std::string_view text;
};

// The error's own display text.
constexpr FailureMessage display_text() { return {FailureMessage::Form::Display, {}}; }
// A sentence of the module's own, whatever the error carries.
constexpr FailureMessage sentence(std::string_view text) {
  return {FailureMessage::Form::Sentence, text};
}
// `prefix` followed by the error's display text.
constexpr FailureMessage prefixed(std::string_view prefix) {
  return {FailureMessage::Form::Prefixed, prefix};
}

// One rule: the errors it catches, and what they answer.
struct FailureRule {
  bool (*catches)(const SvcFileError&);
  std::string_view reason;
  FailureMessage message;
};

template <svc_error::Variant V>
bool is_variant(const SvcFileError& error) {
  return error.is<V>();
}

// The rule for every error of variant V. A rule that needs more than the
// variant (say, a word in SQLite's text) names its own test in `catches`.
template <svc_error::Variant V>
constexpr FailureRule when(std::string_view reason, FailureMessage message) {
  return {&is_variant<V>, reason, message};
}

// What an error no rule catches answers.
struct FailureFallback {
  std::string_view reason;
  FailureMessage message;
};

// Reason "internal" and the message "internal: <noun_verb> failed", e.g.
// internal_failure("instance operation").
constexpr FailureFallback internal_failure(std::string_view noun_verb) {
  return {"internal", {FailureMessage::Form::Internal, noun_verb}};
}

// A family's answers: its rules, tried in order, then the fallback.
struct FailureTable {
  std::span<const FailureRule> rules;
  FailureFallback otherwise;
};

// The reason and message of `error` by `table`: the first rule that catches
// it, else the fallback.
CommandFailure describe_failure(const SvcFileError& error, const FailureTable& table);

// The message alone, e.g. for a read whose failures are not audited.
std::string failure_message(const SvcFileError& error, const FailureTable& table);

// An error as its display text: the error conversion of bundle::run_locked
// and sqlite::in_transaction for a command whose errors are reply texts.
inline constexpr auto display_of = [](const SvcFileError& error) { return error.display(); };

// A service result answered as it is, a failure with its display text and
// no reason: the form of commands that pass service errors on unchanged.
template <class T>
std::expected<T, std::string> display_failure(SvcResult<T> result) {
  if (!result) return std::unexpected(result.error().display());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace qm::command_failure
