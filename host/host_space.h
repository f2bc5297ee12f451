// The host's disk space: what a put may take of it, and how a request the
// disk cannot hold is refused.
//
// The margin (HostServer::kSpaceMargin) keeps backups from filling the
// host's disk; it binds the objects a backup brings, not the few hundred
// bytes of the control objects (backup::is_cleartext_key: the lease, the
// marker, the watermark, the declaration, the reserve) that a restore and a
// delete write and that a delete needs to free space at all. Those are
// written while the disk holds them.
//
// Every refusal for space is 507 with what the host can tell:
//   {"code": "insufficient_space", "required": bytes, "available": bytes}
// `required` the bytes the request brought to store (0 when it brought
// none and the host's own entries found no room), `available` what such a
// request may take now.
#pragma once

#include <cstdint>

#include "backup/objects/object_key.h"
#include "errors/error.h"
#include "host/host_server_replies.h"
#include "platform/io_error.h"

namespace qm::host_space {

// Whether a put of `key` must leave the margin free.
bool keeps_margin(const ObjectKey& key);

// The bytes a put may take of `free`: all of it, or what lies above
// `margin` when the object keeps it.
std::uint64_t room(std::uint64_t free, std::uint64_t margin, bool keeps_margin);

// Whether a failure is the disk's being full (no space, or the quota spent).
bool is_out_of_space(const IoError& error);
// The same for a storage failure, by the I/O kind a DestinationUnavailable
// keeps (backup/objects/errors/destination.h).
bool is_out_of_space(const SvcFileError& error);

// The 507 reply.
HostReply refusal(std::uint64_t required, std::uint64_t available);

}  // namespace qm::host_space
