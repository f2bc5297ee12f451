#include "desktop/command_task.h"

#include "records/json_node.h"

namespace qm::lib {
namespace {

// Takes a call argument by the type its key always has, before the family
// declares the records: `req` as any JSON value, the text keys as strings,
// `destinationPath` as an optional string.
std::expected<void, std::string> take_untyped(CommandCall& call, const ArgSpec& arg) {
  const std::string_view command = call.entry().name;
  const records::CallBody& body = call.invocation().body;
  if (arg.key == kReq.key) {
    auto value = records::extract_argument<records::JsonNode>(command, arg.key, body);
    if (!value) return std::unexpected(std::move(value.error()));
  } else if (arg.key == kDestinationPath.key) {
    auto value = records::extract_argument<std::optional<std::string>>(command, arg.key, body);
    if (!value) return std::unexpected(std::move(value.error()));
  } else {
    auto value = records::extract_argument<std::string>(command, arg.key, body);
    if (!value) return std::unexpected(std::move(value.error()));
  }
  return {};
}

}  // namespace

void run_unavailable(CommandCall&& call) {
  if (TestHooks* hooks = call.app().test_hooks()) hooks->maybe_hold(call.entry().name);
  const CommandSpec& entry = call.entry();
  for (const ArgSpec& arg : entry.args.view()) {
    if (arg.kind != ArgKind::Json) continue;
    if (auto taken = take_untyped(call, arg); !taken) {
      std::move(call.reply()).reject_text(taken.error());
      return;
    }
  }
  task_detail::run_work(call, [name = entry.name] {
    return Answer{false,
                  records::write_failure("command " + std::string(name) + " is not available yet")};
  });
}

}  // namespace qm::lib
