// The host's disk space: what a put may take of it, and whether a failure
// is the disk's being full.
//
// The margin (HostServer::kSpaceMargin) keeps backups from filling the
// host's disk. It binds the objects a backup brings, and every control
// object (backup::is_cleartext_key) above kControlObjectLimit, and the
// reserve's name whatever its size: the program writes a few hundred bytes
// under the lease, the marker, the watermark and the declaration, which a
// restore and a delete write and which a delete needs to free space at all,
// and never a reserve at a host. Those small ones are written while the
// disk holds them; so a paired computer can take at most a few control
// objects' worth below the margin, never the disk.
//
// The room a put may take is what this leaves less the puts admitted and
// not yet ended (host_admissions.h), so that puts sent together meet the
// margin as one would. A refusal for space is
// host_server_replies::insufficient_space.
#pragma once

#include <cstdint>

#include "backup/objects/errors/destination.h"
#include "backup/objects/object_key.h"
#include "platform/io_error.h"

namespace qm::host_space {

// The most a control object may bring and still pass the margin: well
// above anything the program writes under those names, well below what it
// reads of one (kBufferedObjectLimit).
inline constexpr std::uint64_t kControlObjectLimit = 65'536;

// Whether a put of `length` bytes under `key` must leave the margin free.
bool keeps_margin(const ObjectKey& key, std::uint64_t length);

// The bytes a put may take of `free`: all of it, or what lies above
// `margin` when the object keeps it.
std::uint64_t room(std::uint64_t free, std::uint64_t margin, bool keeps_margin);

// Whether a failure is the disk's being full (no space, or the quota
// spent: platform's is_out_of_space of its kind).
bool is_out_of_space(const IoError& error);
// The same for a storage failure: a DestinationUnavailable whose I/O kind
// is that (DestinationUnavailable::out_of_space).
bool is_out_of_space(const SvcFileError& error);

}  // namespace qm::host_space
