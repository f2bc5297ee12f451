// The command table: the 119 named commands of the front end, one
// declaration each (desktop/command_table.cc). A declaration gives the name,
// the argument keys in the order the task takes them (each read from the
// call's JSON or handed over by the shell), where the work runs, the form of
// the error value, and the task. The dispatcher, the tests and the README's
// command list all read this one table.
//
// A family plugs in one way (desktop/command_task.h shows it worked through
// for `get_node`): its records in api-host/<family>_records.h, its handlers
// in api-host/<family>_dispatch.{h,cc}, one line here per command —
//
//   command<&tree_dispatch::get_node>("get_node", {kHandle, kReq}, kWorker, kText),
//
// in place of its `unavailable(...)` line, which answers "command <name> is
// not available yet" — then its tests, and the README row, which the table
// test keeps in step with this table. Handlers live in api-host/ and take
// exactly what they use: nothing stands between an entry and its handler.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "desktop/invocation.h"
#include "platform/enum_words.h"

namespace qm::desktop {

enum class ArgKind : std::uint8_t { Json, Shell };

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
  bool optional = false;  // a call argument that may be absent (or null): none
};

// Arguments from the call.
inline constexpr ArgSpec kReq{"req", ArgKind::Json};
inline constexpr ArgSpec kRoot{"root", ArgKind::Json};
inline constexpr ArgSpec kName{"name", ArgKind::Json};
inline constexpr ArgSpec kEntryId{"entryId", ArgKind::Json};
inline constexpr ArgSpec kHref{"href", ArgKind::Json};
inline constexpr ArgSpec kPassphrase{"passphrase", ArgKind::Json};
inline constexpr ArgSpec kDestinationPath{"destinationPath", ArgKind::Json, true};
// Arguments from the shell: managed objects, and `app`, under which a handler
// takes the one part of the application it uses (api-host/shell_parts.h).
inline constexpr ArgSpec kHandle{"handle", ArgKind::Shell};
inline constexpr ArgSpec kRegistry{"registry", ArgKind::Shell};
inline constexpr ArgSpec kDropList{"dropList", ArgKind::Shell};
inline constexpr ArgSpec kInFlight{"inFlight", ArgKind::Shell};
inline constexpr ArgSpec kWatchdog{"watchdog", ArgKind::Shell};
inline constexpr ArgSpec kApp{"app", ArgKind::Shell};

// Where the command's work runs.
enum class Pool : std::uint8_t {
  Worker,      // the task does the work on its worker thread
  Blocking,    // the task hands the work to the blocking pool and waits without a worker
  MainThread,  // the dispatcher answers the call itself before it returns
};
// As the command list shows it.
constexpr std::array<std::string_view, 3> enum_words(Pool) {
  return {"worker", "blocking pool", "main thread"};
}

// The form of the error value when the command's work fails. Argument
// failures are always a text, whatever the form.
enum class ErrorForm : std::uint8_t { Text, BackupCommandError, None };
// As the command list shows it.
constexpr std::array<std::string_view, 3> enum_words(ErrorForm) {
  return {"text", "`BackupCommandError`", "none"};
}

inline constexpr std::size_t kMaxArgs = 4;

struct ArgList {
  std::array<ArgSpec, kMaxArgs> items{};
  std::size_t count = 0;

  constexpr ArgList() = default;
  constexpr ArgList(std::initializer_list<ArgSpec> args) {
    if (args.size() > kMaxArgs) throw "a command takes at most four arguments";
    for (const ArgSpec& a : args) items[count++] = a;
  }
  constexpr std::span<const ArgSpec> view() const { return {items.data(), count}; }
  constexpr const ArgSpec& operator[](std::size_t i) const { return items[i]; }
};

class App;
class CommandCall;
using TaskFn = void (*)(CommandCall&&);

struct CommandSpec {
  std::string_view name;
  ArgList args;
  Pool pool;
  ErrorForm error;
  TaskFn task;
  bool available;  // false: the family's handler has not been plugged in yet
  // What a blocking command of error form None answers, as JSON text, when
  // its work does not run to its end; empty: null.
  std::string_view fallback_answer;
};

inline constexpr std::size_t kCommandCount = 119;
inline constexpr std::size_t kMinNameLength = 7;
inline constexpr std::size_t kMaxNameLength = 34;

// Every command, in declaration order (grouped by family).
std::span<const CommandSpec> command_table();

// The command named exactly `name` (byte for byte, whole name), or nullptr.
// Compares the length first, then the bytes; allocates nothing.
const CommandSpec* find_command(std::string_view name);

// The answer a blocking command gives when its closure does not run to its
// end (it failed, or the pool dropped it).
Answer blocking_fallback(const CommandSpec& entry);

// The README's command list: a Markdown table of every command.
std::string render_command_list();

}  // namespace qm::desktop
