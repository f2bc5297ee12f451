// Opening a folder named by a path as a backup destination: the folder is
// kept out of notebooks, made when missing, given its identity (the
// destination marker) on first use and read for it on every later use, and
// given its space reserve. Every backup operation on a folder starts here.
//
// The path is the user's bytes, used as given: it must be absolute, since
// resolving it against the process's working folder would back up to a
// place the user never named. The marker is read as any file from outside:
// no link followed, no wait on a FIFO, a regular file of at most 64 KiB.
// Its destination id must hold something other than white space, so that
// two folders never share one identity (and with it one remembered
// passphrase, key cache and unlock count).
//
// A first open writes the marker and the reserve, also for a command that
// only reads. The marker is written without a lock and not read back: the
// id answered is the one this call made. A folder once made stays, also
// when a later step fails.
#pragma once

#include <cstddef>
#include <string_view>

#include "backup/transport/folder_transport.h"
#include "errors/error.h"

namespace qm::destination {

// The largest marker file read; a larger one is DestinationMarkerMalformed.
inline constexpr std::size_t kMaxMarkerBytes = 65'536;

// Whether this computer has backed up to a folder before.
enum class FolderHistory : std::uint8_t { New, BackedUpBefore };

// The folder is the saved backup folder of the application settings in
// `app_data` (its path text, exactly), and the saved destination id is in
// the backup history. Settings that cannot be read know of no folder.
FolderHistory folder_history(const std::filesystem::path& app_data, std::string_view path);

// The refusal of a missing folder backed up to before: DestinationUnavailable
// naming the folder and asking whether its drive is connected.
std::string missing_known_folder_text(std::string_view path);

// The folder at `path` as a ready transport holding its destination id.
// Failures, each before the next step:
//   DestinationUnavailable "create the replica folder: the path is not
//     absolute" (nothing is made);
//   BackupDestinationInsideNotebook: the folder is, or lies in, a notebook
//     bundle (nothing is made);
//   DestinationUnavailable missing_known_folder_text(path): the folder is
//     missing and `history` is BackedUpBefore (nothing is made);
//   DestinationUnavailable "create the replica folder: {io_failure}";
//   DestinationUnavailable "read the destination marker: {io_failure}":
//     the marker is there but cannot be read (a link, a folder, a FIFO, no
//     permission), never taken for a missing one;
//   DestinationMarkerMalformed: a marker that does not read
//     (DestinationMarker::parse, its blank-id refusal included) or is larger
//     than kMaxMarkerBytes; the file is left as it is;
//   the put's error when a new marker cannot be written;
//   the reserve's error (FolderTransport::ensure_reserve).
SvcResult<FolderTransport> open_folder_replica(std::string_view path,
                                               FolderHistory history = FolderHistory::New);

}  // namespace qm::destination
