#include "desktop/command_task.h"

#include "records/json_node.h"

namespace qm::desktop {
namespace command_task_detail {

// Takes the call argument `key` as a T, and drops it: only the failure counts.
template <class T>
std::expected<void, std::string> take_as(CommandCall& call, std::string_view key) {
  auto value = records::extract_argument<T>(call.entry().name, key, call.invocation().body);
  if (!value) return std::unexpected(std::move(value.error()));
  return {};
}

// Takes a call argument by the type its key always has, before the family
// declares the records: `req` as any JSON value, the other keys as strings,
// an optional key as an optional string.
std::expected<void, std::string> take_untyped(CommandCall& call, const ArgSpec& arg) {
  if (arg.key == kReq.key) return take_as<records::JsonNode>(call, arg.key);
  if (arg.optional) return take_as<std::optional<std::string>>(call, arg.key);
  return take_as<std::string>(call, arg.key);
}

}  // namespace command_task_detail

void run_unavailable(CommandCall&& call) {
  using namespace command_task_detail;
  if (TestHooks* hooks = call.app().test_hooks()) hooks->at_task_start(call.entry().name);
  const CommandSpec& entry = call.entry();
  std::optional<std::string> error;
  for (const ArgSpec& arg : entry.args.view()) {
    if (arg.kind != ArgKind::Json) continue;
    if (auto taken = take_untyped(call, arg); !taken) {
      error = std::move(taken.error());
      break;
    }
  }
  ReplyChannel reply = call.settle();
  if (error) {
    return task_detail::answer_last(std::move(reply), {false, records::write_failure(*error)});
  }
  task_detail::run_work(call.app(), entry, std::move(reply), [name = entry.name] {
    return Answer{false,
                  records::write_failure("command " + std::string(name) + " is not available yet")};
  });
}

}  // namespace qm::desktop
