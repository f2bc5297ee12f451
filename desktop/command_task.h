// Command tasks: how a table entry turns a handler into the task that the
// dispatcher starts.
//
// A handler is a plain function in api-host/. Its parameters are the
// command's arguments in the order of the entry's keys: a shell argument is a
// reference to what the shell hands over (desktop/shell_args.h) — a managed
// object under its own key (`NotebookHandle&` for `handle`, ...), or under
// `app` the one part of the application the handler uses (`const
// AppDataFolder&`, `FilePicker&`, `BackupSession&`, `NotebookHandle&`, or
// `const UnusedShellArg&` when it uses none; api-host/shell_parts.h); a call
// argument is its value (`const NodeRef&`, `const std::string&`: any type the
// records engine reads; an std::optional exactly for an optional key such as
// `destinationPath`).
// Its result says how the call is answered:
//
//   std::expected<R, std::string>          error form Text
//   std::expected<R, BackupCommandError>   error form BackupCommandError
//   R                                      error form None
//
// with R `void` (answers null), a type the records engine writes, or
// `records::RawJson` (reply text already written).
// `command<&handler>(name, keys, pool, form)` checks all of this at compile
// time and yields the table entry. The task it makes takes the arguments one
// by one (the first failing call argument rejects the call with the
// argument-taking text, and the handler never runs), runs the handler on its
// worker or hands it to the blocking pool, and answers exactly once. Nothing
// stands between the table and a handler: no adapter in desktop/.
//
// How a family plugs in — the one way, shown with `get_node` of the tree
// family (every command of a family goes the same way):
//
//  1. Its records, in api-host/tree_records.h: the request and reply records
//     with their JSON field names (records/record.h).
//       struct NodeRef {
//         std::string node_id;
//         static constexpr auto kRecord = records::record<NodeRef>(
//             "NodeRef", records::field("node_id", &NodeRef::node_id));
//       };
//  2. Its handler, declared in api-host/tree_dispatch.h and defined in
//     api-host/tree_dispatch.cc. It runs its work under the notebook guard
//     (api-host/notebook_guard.h) and turns a service error into its reply
//     text, and its audit reason where it has one, with the failure helper
//     (api-host/command_failure.h).
//       std::expected<std::optional<NodeRow>, std::string> get_node(NotebookHandle& handle,
//                                                                  const NodeRef& req) {
//         return notebook_guard::with_open_notebook(
//             handle, [&](const NotebookBundle&, const BundleConnection& conn) {
//               return command_failure::display_failure(nodes::get_node(conn, req.node_id));
//             });
//       }
//  3. One table line in desktop/command_table.cc, in place of its
//     `unavailable(...)` line:
//       command<&tree_dispatch::get_node>("get_node", {kHandle, kReq}, kWorker, kText),
//  4. Its tests: the handler's beside it (api-host/tree_dispatch_test.cc, on
//     a real notebook in a temporary folder), the command through
//     `quillmark --headless` in a process test, and the name out of the
//     not-yet list of desktop/command_table_test.cc. The README's row turns
//     from "not yet" to "yes": paste the output of `quillmark
//     --list-commands`; the table test fails until README and table agree.
//
// A family that needs a part of the shell no handler has taken before adds
// a small type or interface to api-host/shell_parts.h and one `ShellArg`
// line to desktop/shell_args.h.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "api-host/backup/backup_command_error.h"
#include "desktop/app.h"
#include "desktop/command_table.h"
#include "desktop/invocation.h"
#include "desktop/shell_args.h"
#include "platform/memory_dumps.h"
#include "records/arguments.h"
#include "records/reply.h"

namespace qm::desktop {

// The call as its task holds it: the entry, the invocation and the app.
class CommandCall {
 public:
  CommandCall(const CommandSpec& entry, Invocation invocation, App& app)
      : entry_(&entry), invocation_(std::move(invocation)), app_(&app) {}
  CommandCall(CommandCall&&) noexcept = default;
  CommandCall& operator=(CommandCall&&) noexcept = default;

  const CommandSpec& entry() const { return *entry_; }
  App& app() const { return *app_; }
  Invocation& invocation() { return invocation_; }
  ReplyChannel& reply() { return invocation_.reply; }

  // Takes the reply channel out and releases the rest of the invocation
  // (its body is wiped as it goes), once the arguments have been taken: the
  // answer is then the one thing the call still holds.
  ReplyChannel settle() {
    ReplyChannel reply = std::move(invocation_.reply);
    Invocation spent = std::move(invocation_);
    return reply;
  }

 private:
  const CommandSpec* entry_;
  Invocation invocation_;
  App* app_;
};

// A call, like its invocation, is moved from the dispatcher into its task,
// never copied: exactly one holder can answer it.
static_assert(!std::is_copy_constructible_v<CommandCall>);
static_assert(std::is_nothrow_move_constructible_v<CommandCall>);

namespace task_detail {

template <class F>
struct Signature;
template <class R, class... P>
struct Signature<R (*)(P...)> {
  using Result = R;
  using Params = std::tuple<P...>;
  static constexpr std::size_t kArity = sizeof...(P);
};
template <class R, class... P>
struct Signature<R (*)(P...) noexcept> : Signature<R (*)(P...)> {};

template <class P>
using Bare = std::remove_cvref_t<P>;

template <class P>
inline constexpr bool kIsShell = ShellArg<Bare<P>>::kIsShell;

// What the task keeps of one argument between taking it and the work.
template <class P>
using Stored =
    std::conditional_t<kIsShell<P>, std::reference_wrapper<std::remove_reference_t<P>>, Bare<P>>;

template <class T>
struct ExpectedTraits {
  static constexpr bool kIsExpected = false;
};
template <class T, class E>
struct ExpectedTraits<std::expected<T, E>> {
  static constexpr bool kIsExpected = true;
  using Value = T;
  using Error = E;
};

template <class P>
consteval bool arg_matches(const ArgSpec& arg) {
  if constexpr (kIsShell<P>) {
    using Taken = decltype(ShellArg<Bare<P>>::take(std::declval<App&>()));
    static_assert(std::is_lvalue_reference_v<P>, "a shell argument is taken as a reference");
    static_assert(std::is_convertible_v<Taken, P>,
                  "the shell hands this part out read-only: take it as a const reference");
    return arg.kind == ArgKind::Shell && ShellArg<Bare<P>>::takes(arg.key);
  } else {
    return arg.kind == ArgKind::Json && arg.optional == records::kIsOptional<Bare<P>>;
  }
}

template <class Params, std::size_t... I>
consteval bool args_match(const ArgList& args, std::index_sequence<I...>) {
  return (arg_matches<std::tuple_element_t<I, Params>>(args[I]) && ...);
}

template <class R>
consteval bool result_matches(ErrorForm form) {
  using T = ExpectedTraits<R>;
  if constexpr (T::kIsExpected) {
    if constexpr (std::is_same_v<typename T::Error, std::string>) {
      return form == ErrorForm::Text;
    } else if constexpr (std::is_same_v<typename T::Error, BackupCommandError>) {
      return form == ErrorForm::BackupCommandError;
    } else {
      return false;
    }
  } else {
    return form == ErrorForm::None;
  }
}

template <class P>
consteval bool json_arg_readable() {
  if constexpr (kIsShell<P>) {
    return true;
  } else {
    return records::Readable<Bare<P>>;
  }
}

template <class Params, std::size_t... I>
consteval bool args_readable(std::index_sequence<I...>) {
  return (json_arg_readable<std::tuple_element_t<I, Params>>() && ...);
}

// The answer of a handler's result; one that shows a secret is wiped once
// delivered.
template <class V>
Answer success(V&& value) {
  if constexpr (records::kShowsSecret<std::remove_cvref_t<V>>) {
    return Answer::showing_secret(records::write_reply(std::forward<V>(value)));
  } else {
    return {true, records::write_reply(std::forward<V>(value))};
  }
}

// Runs the handler and turns its result into the answer.
template <auto Handler, class Args>
Answer run_handler(Args&& args) {
  using R = typename Signature<decltype(Handler)>::Result;
  if constexpr (std::is_void_v<R>) {
    std::apply(Handler, std::forward<Args>(args));
    return {true, records::write_reply()};
  } else {
    R result = std::apply(Handler, std::forward<Args>(args));
    if constexpr (ExpectedTraits<R>::kIsExpected) {
      using E = typename ExpectedTraits<R>::Error;
      static_assert(std::is_same_v<E, std::string> || std::is_same_v<E, BackupCommandError>);
      if (!result) {
        if constexpr (std::is_same_v<E, std::string>) {
          return {false, records::write_failure(result.error())};
        } else {
          return {false, write_failure(result.error())};
        }
      }
      if constexpr (std::is_void_v<typename ExpectedTraits<R>::Value>) {
        return {true, records::write_reply()};
      } else {
        return success(std::move(*result));
      }
    } else {
      return success(std::move(result));
    }
  }
}

template <class P>
bool take_one(CommandCall& call, std::size_t index, std::optional<Stored<P>>& out,
              std::string& error) {
  if constexpr (kIsShell<P>) {
    out.emplace(ShellArg<Bare<P>>::take(call.app()));
    return true;
  } else {
    const CommandSpec& entry = call.entry();
    auto value = records::extract_argument<Bare<P>>(entry.name, entry.args[index].key,
                                                    call.invocation().body);
    if (!value) {
      error = std::move(value.error());
      return false;
    }
    out.emplace(std::move(*value));
    return true;
  }
}

// Takes every argument in key order; at the first failure gives its text
// in `error` and nothing else.
template <class... P, std::size_t... I>
std::optional<std::tuple<Stored<P>...>> take_arguments(CommandCall& call, std::tuple<P...>*,
                                                       std::index_sequence<I...>,
                                                       std::string& error) {
  std::tuple<std::optional<Stored<P>>...> parts;
  const bool ok = (take_one<P>(call, I, std::get<I>(parts), error) && ...);
  if (!ok) return std::nullopt;
  return std::tuple<Stored<P>...>{std::move(*std::get<I>(parts))...};
}

// The call's last act. Whatever its secrets passed through may still lie in
// this thread's vector registers; they are cleared first, so that nothing of
// the call is left to do once the caller has its answer (a caller woken by
// the answer may take this processor at once).
inline void answer_last(ReplyChannel reply, Answer answer) {
  clear_vector_registers();
  std::move(reply).answer(std::move(answer));
}

// Answers the call with the command's fallback unless the work answered
// first: a blocking closure that fails or is dropped still answers.
class FallbackReply {
 public:
  FallbackReply(ReplyChannel reply, Answer fallback)
      : reply_(std::move(reply)), fallback_(std::move(fallback)) {}
  FallbackReply(FallbackReply&&) noexcept = default;
  FallbackReply& operator=(FallbackReply&&) noexcept = default;
  ~FallbackReply() {
    if (!reply_.spent()) std::move(reply_).answer(std::move(fallback_));
  }
  void answer(Answer answer) { answer_last(std::move(reply_), std::move(answer)); }

 private:
  ReplyChannel reply_;
  Answer fallback_;
};

// Runs `work` (Answer(), owning what it needs) where the entry says and
// answers the call with it; `work` is destroyed before the answer goes.
template <class Work>
void run_work(App& app, const CommandSpec& entry, ReplyChannel reply, Work work) {
  if (entry.pool != Pool::Blocking) {
    std::optional<Work> owned(std::move(work));
    Answer answer = (*owned)();
    owned.reset();
    answer_last(std::move(reply), std::move(answer));
    return;
  }
  FallbackReply fallback(std::move(reply), blocking_fallback(entry));
  app.runtime().blocking().submit([owned = std::optional<Work>(std::move(work)),
                                   reply = std::move(fallback), hooks = app.test_hooks(),
                                   name = entry.name]() mutable {
    if (hooks && hooks->aborts(name)) throw std::runtime_error("aborted by a test hook");
    Answer answer = (*owned)();
    owned.reset();
    reply.answer(std::move(answer));
  });
}

}  // namespace task_detail

// The task of a command whose handler is `Handler`.
template <auto Handler>
void run_command(CommandCall&& call) {
  using S = task_detail::Signature<decltype(Handler)>;
  if (TestHooks* hooks = call.app().test_hooks()) hooks->at_task_start(call.entry().name);
  std::string error;
  auto args = task_detail::take_arguments(call, static_cast<typename S::Params*>(nullptr),
                                          std::make_index_sequence<S::kArity>{}, error);
  ReplyChannel reply = call.settle();
  if (!args) {
    return task_detail::answer_last(std::move(reply), {false, records::write_failure(error)});
  }
  auto work = [taken = std::move(*args)]() mutable {
    return task_detail::run_handler<Handler>(std::move(taken));
  };
  args.reset();
  task_detail::run_work(call.app(), call.entry(), std::move(reply), std::move(work));
}

// The task of a command whose family has not landed yet: it takes the
// call arguments as values (present, not yet read as records) in key order
// and answers "command <name> is not available yet".
void run_unavailable(CommandCall&& call);

// Whether `fallback_answer` fits the entry: only a blocking command of
// error form None answers something of its own when its work does not end.
consteval bool fallback_fits(Pool pool, ErrorForm error, std::string_view fallback_answer) {
  return fallback_answer.empty() || (pool == Pool::Blocking && error == ErrorForm::None);
}

// The table entry of a command served by `Handler`. Compilation fails when
// the handler's parameters do not match the keys or its result the form.
// `fallback_answer`: see CommandSpec.
template <auto Handler>
consteval CommandSpec command(std::string_view name, ArgList args, Pool pool, ErrorForm error,
                              std::string_view fallback_answer = {}) {
  using S = task_detail::Signature<decltype(Handler)>;
  if (S::kArity != args.count) throw "the handler's parameters do not match the argument keys";
  if (!task_detail::args_match<typename S::Params>(args, std::make_index_sequence<S::kArity>{})) {
    throw "the handler's parameters do not match the argument keys";
  }
  if (!task_detail::args_readable<typename S::Params>(std::make_index_sequence<S::kArity>{})) {
    throw "a call argument's type cannot be read from JSON";
  }
  if (!task_detail::result_matches<typename S::Result>(error)) {
    throw "the handler's result does not match the error form";
  }
  if (!fallback_fits(pool, error, fallback_answer)) {
    throw "only a blocking command of error form None has a fallback answer";
  }
  return {name, args, pool, error, &run_command<Handler>, true, fallback_answer};
}

// The table entry of a command whose family has not landed yet.
consteval CommandSpec unavailable(std::string_view name, ArgList args, Pool pool, ErrorForm error,
                                  std::string_view fallback_answer = {}) {
  if (!fallback_fits(pool, error, fallback_answer)) {
    throw "only a blocking command of error form None has a fallback answer";
  }
  return {name, args, pool, error, &run_unavailable, false, fallback_answer};
}

}  // namespace qm::desktop
