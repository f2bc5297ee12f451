// Which process made something, told so that a later process can ask
// whether that one is still running: its id and its start time (clock ticks
// after boot, /proc/<pid>/stat), since an id alone is reused once its
// process is gone. And which computer: a machine identity that survives
// restarts, so that a record written elsewhere is never judged by this
// computer's processes.
//
// The working files of a run, its restore staging folders and its backup
// lease carry these, so that what a killed process leaves behind is
// recognised and removed by the next one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

struct ProcessIdentity {
  std::uint64_t pid = 0;
  std::uint64_t started = 0;  // clock ticks after boot, field 22 of /proc/<pid>/stat

  // "<pid>-<started>", both decimal: how names carry it.
  std::string tag() const;
  // The identity a name begins with: "<pid>-<started>", then the end of the
  // name or a '-' and anything; nothing for any other name.
  static std::optional<ProcessIdentity> from_name(std::string_view name);

  friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

// The identity of process `pid` as /proc shows it now; nothing when there is
// no such process or it has ended and waits to be reaped (a zombie).
std::optional<ProcessIdentity> process_identity(std::uint64_t pid);
// This process's identity.
ProcessIdentity this_process();
// Whether `who` is still running: a live process with its id and its start
// time. A process whose entry cannot be read is taken for gone only when
// /proc says there is no such process.
bool still_running(const ProcessIdentity& who);

// This computer's identity: /etc/machine-id (or /var/lib/dbus/machine-id)
// when it holds one; otherwise a random one kept in "machine-id" inside
// `fallback_folder` (written once, 0600), read back ever after. Nothing when
// none of them gives one.
std::optional<std::string> machine_identity(
    const std::optional<std::filesystem::path>& fallback_folder);
// The same with the application's files folder (platform/app_data.h) as the
// fallback: the identity the program's records of this computer carry.
std::optional<std::string> this_machine();

}  // namespace qm
