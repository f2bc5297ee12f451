// Shell arguments: the objects command tasks receive from the shell instead
// of reading them from the call — the managed objects registered at start-up
// and the application handle — each with the key it is declared with in the
// command table.
#pragma once

#include <string_view>

#include "api-host/drop_allow_list.h"
#include "api-host/in_flight.h"
#include "api-host/notebook_state.h"
#include "desktop/app.h"
#include "desktop/command_table.h"

namespace qm::lib {

// Not a shell argument: read from the call.
template <class T>
struct ShellArg {
  static constexpr bool kIsShell = false;
};

template <>
struct ShellArg<App> {
  static constexpr bool kIsShell = true;
  static constexpr std::string_view kKey = kApp.key;
  static App& take(App& app) { return app; }
};

// A managed object registered at start-up, found by its type, under the key
// of its table argument.
template <class T, const ArgSpec& Arg>
struct ManagedArg {
  static constexpr bool kIsShell = true;
  static constexpr std::string_view kKey = Arg.key;
  static T& take(App& app) { return app.get<T>(); }
};

template <>
struct ShellArg<NotebookHandle> : ManagedArg<NotebookHandle, kHandle> {};
template <>
struct ShellArg<ValidatedBundleRegistry> : ManagedArg<ValidatedBundleRegistry, kRegistry> {};
template <>
struct ShellArg<DropEventAllowList> : ManagedArg<DropEventAllowList, kDropList> {};
template <>
struct ShellArg<GetBlobBytesInFlight> : ManagedArg<GetBlobBytesInFlight, kInFlight> {};
template <>
struct ShellArg<QuitWatchdog> : ManagedArg<QuitWatchdog, kWatchdog> {};

}  // namespace qm::lib
