// Shell arguments: the objects command tasks receive from the shell instead
// of reading them from the call — the managed objects registered at start-up
// and the parts of the application (api-host/shell_parts.h) — each with the
// keys it may be declared under in the command table.
//
// A handler takes a shell argument as a reference: `T&`, or `const T&` for a
// part the shell hands out read-only. `App` itself is no shell argument:
// under the key `app` a handler names the one part it uses.
#pragma once

#include <string_view>

#include "api-host/backup/backup_command_parts.h"
#include "api-host/drop_allow_list.h"
#include "api-host/in_flight.h"
#include "api-host/notebook_state.h"
#include "api-host/shell_parts.h"
#include "backup/format/backup_session.h"
#include "desktop/app.h"
#include "desktop/command_table.h"
#include "platform/app_data.h"

namespace qm::desktop {

// Not a shell argument: read from the call.
template <class T>
struct ShellArg {
  static constexpr bool kIsShell = false;
};

// A managed object registered at start-up, found by its type, under the keys
// of its table arguments.
template <class T, const ArgSpec&... Args>
struct ManagedArg {
  static constexpr bool kIsShell = true;
  static constexpr bool takes(std::string_view key) { return ((key == Args.key) || ...); }
  static T& take(App& app) { return app.get<T>(); }
};

template <>
struct ShellArg<ValidatedBundleRegistry> : ManagedArg<ValidatedBundleRegistry, kRegistry> {};
template <>
struct ShellArg<DropEventAllowList> : ManagedArg<DropEventAllowList, kDropList> {};
template <>
struct ShellArg<GetBlobBytesInFlight> : ManagedArg<GetBlobBytesInFlight, kInFlight> {};
template <>
struct ShellArg<QuitWatchdog> : ManagedArg<QuitWatchdog, kWatchdog> {};
// The notebook commands declare `handle`; the health commands reach the same
// handle through `app`.
template <>
struct ShellArg<NotebookHandle> : ManagedArg<NotebookHandle, kHandle, kApp> {};
// Registered by the setup hook, before the first call.
template <>
struct ShellArg<BackupSession> : ManagedArg<BackupSession, kApp> {};
// Registered beside it.
template <>
struct ShellArg<BackupCommandParts> : ManagedArg<BackupCommandParts, kApp> {};

// A part of the application itself, under `app`.
template <>
struct ShellArg<AppDataFolder> {
  static constexpr bool kIsShell = true;
  static constexpr bool takes(std::string_view key) { return key == kApp.key; }
  static const AppDataFolder& take(App& app) { return app.app_data_folder(); }
};
template <>
struct ShellArg<FilePicker> {
  static constexpr bool kIsShell = true;
  static constexpr bool takes(std::string_view key) { return key == kApp.key; }
  static FilePicker& take(App& app) { return app.shell(); }
};
template <>
struct ShellArg<LinkOpener> {
  static constexpr bool kIsShell = true;
  static constexpr bool takes(std::string_view key) { return key == kApp.key; }
  static LinkOpener& take(App& app) { return app.shell(); }
};
template <>
struct ShellArg<UnusedShellArg> {
  static constexpr bool kIsShell = true;
  static constexpr bool takes(std::string_view key) { return key == kApp.key; }
  static const UnusedShellArg& take(App&) {
    static constexpr UnusedShellArg kNothing{};
    return kNothing;
  }
};

}  // namespace qm::desktop
