#include "api-host/command_failure.h"

namespace qm::command_failure {
namespace command_failure_detail {

std::string message_of(const SvcFileError& error, const FailureMessage& message) {
  switch (message.form) {
    case FailureMessage::Form::Display:
      return error.display();
    case FailureMessage::Form::Sentence:
      return std::string(message.text);
    case FailureMessage::Form::Prefixed:
      return std::string(message.text) + error.display();
    case FailureMessage::Form::Internal:
      return "internal: " + std::string(message.text) + " failed";
  }
  return error.display();
}

}  // namespace command_failure_detail

CommandFailure describe_failure(const SvcFileError& error, const FailureTable& table) {
  using namespace command_failure_detail;
  for (const FailureRule& rule : table.rules) {
    if (rule.catches(error)) {
      return {std::string(rule.reason), message_of(error, rule.message)};
    }
  }
  return {std::string(table.otherwise.reason), message_of(error, table.otherwise.message)};
}

std::string failure_message(const SvcFileError& error, const FailureTable& table) {
  return describe_failure(error, table).message;
}

}  // namespace qm::command_failure
