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

namespace qm::lib {

// Not a shell argument: read from the call.
template <class T>
struct ShellArg {
  static constexpr bool kIsShell = false;
};

template <>
struct ShellArg<App> {
  static constexpr bool kIsShell = true;
  static constexpr std::string_view kKey = "app";
  static App& take(App& app) { return app; }
};

// A managed object registered at start-up, found by its type.
template <class T, const char* Key>
struct ManagedArg {
  static constexpr bool kIsShell = true;
  static constexpr std::string_view kKey = Key;
  static T& take(App& app) { return app.get<T>(); }
};

inline constexpr char kHandleKey[] = "handle";
inline constexpr char kRegistryKey[] = "registry";
inline constexpr char kDropListKey[] = "dropList";
inline constexpr char kInFlightKey[] = "inFlight";
inline constexpr char kWatchdogKey[] = "watchdog";

template <>
struct ShellArg<NotebookHandle> : ManagedArg<NotebookHandle, kHandleKey> {};
template <>
struct ShellArg<ValidatedBundleRegistry> : ManagedArg<ValidatedBundleRegistry, kRegistryKey> {};
template <>
struct ShellArg<DropEventAllowList> : ManagedArg<DropEventAllowList, kDropListKey> {};
template <>
struct ShellArg<GetBlobBytesInFlight> : ManagedArg<GetBlobBytesInFlight, kInFlightKey> {};
template <>
struct ShellArg<QuitWatchdog> : ManagedArg<QuitWatchdog, kWatchdogKey> {};

}  // namespace qm::lib
