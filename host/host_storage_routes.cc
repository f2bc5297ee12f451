// HostServer's signed routes: a request is routed (pairing's go to
// serve_pairing), its signature checked, its length, key and the storage
// folder too, then served from the pairing's folder below the storage
// folder: a put streamed to its file as its digest is checked, the others'
// small bodies read whole.

#include <sys/stat.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "backup/format/lease.h"
#include "backup/objects/errors/backup.h"
#include "backup/objects/errors/destination.h"
#include "backup/transport/folder_transport.h"
#include "host/host_objects.h"
#include "host/host_request_body.h"
#include "host/host_routes.h"
#include "host/host_server.h"
#include "host/host_server_connection.h"
#include "host/host_server_replies.h"
#include "host/host_slow_disk.h"
#include "host/host_space.h"
#include "platform/clock.h"

namespace qm {
namespace host::host_storage_routes_detail {

using namespace qm::host_server_replies;

constexpr std::uint64_t kLengthLimit = 2'147'483'648;

std::int64_t now_seconds() { return unix_seconds(system_clock()); }

bool storage_present(const std::filesystem::path& storage) {
  return filesystem::open_root(storage).has_value();
}

// The pairing's folder below the storage folder, made when missing (but
// never the storage folder itself).
IoResult<void> ensure_pairing_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) return {};
  return std::unexpected(IoError::last());
}

using Log = std::function<void(const std::string&)>;

// The free space the routes see: the fault plan's, or the disk's.
SvcResult<std::uint64_t> free_bytes(FolderTransport& objects,
                                    std::optional<std::uint64_t> free_space) {
  return free_space ? SvcResult<std::uint64_t>(*free_space) : objects.available_space();
}

// The disk's room for a put: the free space less the margin, for the
// objects that keep it (host_space.h), before the puts in flight.
SvcResult<std::uint64_t> disk_room(FolderTransport& objects,
                                   std::optional<std::uint64_t> free_space, bool keeps_margin) {
  auto free = free_bytes(objects, free_space);
  if (!free) return free;
  return host_space::room(*free, HostServer::kSpaceMargin, keeps_margin);
}

// The space a put may still take: the disk's room less the puts admitted
// and not yet ended (host_admissions.h).
SvcResult<std::uint64_t> available(const host_space::AdmissionLedger& admissions,
                                   FolderTransport& objects,
                                   std::optional<std::uint64_t> free_space, bool keeps_margin) {
  auto room = disk_room(objects, free_space, keeps_margin);
  if (!room) return room;
  return admissions.left_of(*room);
}

// A failure of the storage: 507 when the disk is full (with what a request
// of `required` bytes could take now, or, when that covers it, the disk's
// want of room for new files), else 500.
HostReply failed(const Log& log, const SvcFileError& error,
                 const host_space::AdmissionLedger& admissions, FolderTransport& objects,
                 std::optional<std::uint64_t> free_space, std::uint64_t required = 0,
                 bool keeps_margin = true) {
  log("storage failure: " + error.display());
  if (!host_space::is_out_of_space(error)) return coded(500, "host_failed");
  const auto room = available(admissions, objects, free_space, keeps_margin);
  return insufficient_space(space_refusal_after_failure(required, room ? *room : 0));
}

// The refusal of a request whose pairing's folder is not there and cannot
// be made: 503 while the storage folder is missing (a disk not mounted) or
// for another failure, 507 when the disk is full (or out of file entries:
// `failed`); nothing when the folder is there.
std::optional<HostReply> refuse_without_folder(const host_space::AdmissionLedger& admissions,
                                               const std::filesystem::path& storage,
                                               const std::filesystem::path& folder,
                                               std::uint64_t brought,
                                               std::optional<std::uint64_t> free_space) {
  if (!storage_present(storage)) return coded(503, "host_not_a_destination");
  auto made = ensure_pairing_folder(folder);
  if (made) return std::nullopt;
  if (!host_space::is_out_of_space(made.error())) return coded(503, "host_not_a_destination");
  FolderTransport whole(storage, folder.filename().string());
  const auto room = available(admissions, whole, free_space, true);
  return insufficient_space(space_refusal_after_failure(brought, room ? *room : 0));
}

// Admits and streams a put. Its share of the disk is held from admission
// until it ends, whichever way, less what landed (host_admissions.h); a
// refusal for space after that tells the room left without it.
std::optional<HostReply> put(host_space::AdmissionLedger& admissions, FolderTransport& objects,
                             const ObjectKey& key, RequestBody& body, const Sha256Digest& digest,
                             std::optional<std::uint64_t> free_space, const Log& log,
                             filesystem::DiskWrites& disk) {
  const std::uint64_t length = body.length();
  const bool margin = host_space::keeps_margin(key, length);
  auto admitted = admissions.admit(length, [&] { return disk_room(objects, free_space, margin); });
  if (!admitted && admitted.error().failure) {
    return failed(log, *admitted.error().failure, admissions, objects, free_space);
  }
  if (!admitted) return insufficient_space(length, admitted.error().room);
  std::optional<host_space::Admission> share(std::move(*admitted));
  // The bytes written to the put's file leave its share as the writer
  // counts them; a fault plan's free space does not fall as the put lands,
  // so there its share stays whole.
  filesystem::WrittenBytes landed;
  if (!free_space) landed = [&share](std::uint64_t written) { share->landed_so_far(written); };
  // The file goes out to the disk as it fills (folder_write_out.h), so
  // that the answer after the last byte waits for a few MiB of it at most.
  auto stored = objects.put_stream(
      key, body, length, [&](int fd) { return host_objects::label(fd, digest); }, landed, disk);
  share.reset();
  if (stored) {
    // A client has taken the lease: what killed writes and deletes of an
    // earlier host process left in the layout goes now, as at a folder the
    // client reaches.
    if (key.text() == Lease::kObjectKey) objects.sweep_stale_temporaries();
    return json_reply(nlohmann::json::object());
  }
  if (body.fault() == RequestBody::Fault::digest) return coded(401, "signature_refused");
  if (body.fault() == RequestBody::Fault::cut) return std::nullopt;
  return failed(log, stored.error(), admissions, objects, free_space, length, margin);
}

nlohmann::json meta_of(const std::filesystem::path& root, const ObjectMeta& meta) {
  nlohmann::json out{{"key", meta.key}, {"size", meta.size}};
  auto key = ObjectKey::parse(meta.key);
  auto object = key ? host_objects::open(root, *key) : std::unexpected(IoError::from_errno(ENOENT));
  if (object) {
    if (auto digest = host_objects::digest(object->fd.get())) out["sha256"] = *digest;
  }
  return out;
}

std::optional<HostReply> serve_small(HostRoute route, const host_space::AdmissionLedger& admissions,
                                     FolderTransport& objects, const std::optional<ObjectKey>& key,
                                     const std::string& body,
                                     std::optional<std::uint64_t> free_space, const Log& log) {
  const auto open = [&] { return host_objects::open(objects.root(), *key); };
  switch (route) {
    case HostRoute::get: {
      auto object = open();
      if (!object && object.error().code == ENOENT) return coded(404, "object_missing");
      if (!object) {
        return failed(log,
                      svc_error::DestinationUnavailable{std::string(object.error().kind_text()),
                                                        object.error().kind()},
                      admissions, objects, free_space);
      }
      return HostReply{200, "application/octet-stream", {}, std::move(*object)};
    }
    case HostRoute::head: {
      auto object = open();
      if (!object && object.error().code == ENOENT) return json_reply({{"present", false}});
      auto digest =
          object ? host_objects::digest(object->fd.get()) : std::unexpected(object.error());
      if (!digest) {
        return failed(log,
                      svc_error::DestinationUnavailable{std::string(digest.error().kind_text()),
                                                        digest.error().kind()},
                      admissions, objects, free_space);
      }
      return json_reply({{"present", true}, {"size", object->size}, {"sha256", *digest}});
    }
    case HostRoute::list: {
      auto prefix = host_routes::read_list_body(body);
      if (!prefix) return coded(400, "malformed_request");
      auto listed = objects.list(*prefix);
      if (!listed) return failed(log, listed.error(), admissions, objects, free_space);
      nlohmann::json entries = nlohmann::json::array();
      for (const auto& meta : *listed) entries.push_back(meta_of(objects.root(), meta));
      return json_reply({{"objects", std::move(entries)}});
    }
    case HostRoute::delete_object: {
      if (auto object = open(); !object && object.error().code == ENOENT) {
        return coded(404, "object_missing");
      }
      if (auto deleted = objects.delete_object(*key); !deleted) {
        return failed(log, deleted.error(), admissions, objects, free_space);
      }
      return json_reply(nlohmann::json::object());
    }
    case HostRoute::space: {
      auto room = available(admissions, objects, free_space, true);
      if (!room) return failed(log, room.error(), admissions, objects, free_space);
      return json_reply({{"available", *room}, {"reserved", HostServer::kSpaceMargin}});
    }
    case HostRoute::put:
    case HostRoute::pair_hello:
    case HostRoute::pair_confirm:
      break;
  }
  return coded(500, "host_failed");
}

}  // namespace host::host_storage_routes_detail

std::optional<HostReply> HostServer::serve_request(Connection& connection) {
  using namespace host::host_storage_routes_detail;
  const HostRequestHead& head = connection.head;
  const auto route = host_routes::match(head.method, head.path);
  if (!route) {
    return route.error() == 404 ? coded(404, "no_such_route") : coded(405, "method_not_allowed");
  }
  if (host_routes::is_pairing(route->route)) return serve_pairing(connection, route->route);
  const auto signed_request = signatures_.check(
      head.method, head.path, head.authorization.value_or(""), now_seconds(), pairings_);
  if (!signed_request) return coded(401, "signature_refused");
  // A pairing's first request claims it; none is served before the claim
  // is on disk, so that its code is never shown again once a client was
  // answered with it (host_pairings.h).
  if (auto claimed = pairings_.claim(signed_request->pairing_id); !claimed) {
    log_("a pairing could not be recorded: " + claimed.error().message);
    return coded(claimed.error().out_of_space ? 507 : 500, "pairing_not_recorded");
  }
  const std::uint64_t limit = route->route == HostRoute::put ? kLengthLimit : kSmallBodyLimit;
  if (head.content_length > limit) return coded(413, "too_large");
  std::optional<ObjectKey> key;
  if (host_routes::takes_key(route->route)) {
    auto parsed = ObjectKey::parse(route->key);
    if (!parsed) {
      return HostReply{
          422, "application/json",
          nlohmann::json{{"code", "key_invalid"}, {"message", parsed.error().display()}}.dump(),
          std::nullopt};
    }
    key = std::move(*parsed);
  }
  const std::filesystem::path folder = settings_.storage / signed_request->pairing_id;
  const auto free_space = connection.fault ? connection.fault->free_space : std::nullopt;
  const std::uint64_t brought = route->route == HostRoute::put ? head.content_length : 0;
  if (auto refused =
          refuse_without_folder(admissions_, settings_.storage, folder, brought, free_space)) {
    return refused;
  }
  RequestBody body(connection.stream, std::move(connection.early), head.content_length,
                   signed_request->body_sha256);
  FolderTransport objects(folder, signed_request->pairing_id);
  if (route->route == HostRoute::put) {
#ifdef QM_TEST_HOOKS
    if (connection.fault && connection.fault->disk_rate) {
      SlowDisk slowed(*connection.fault->disk_rate);
      auto reply = put(admissions_, objects, *key, body, signed_request->body_sha256, free_space,
                       log_, slowed);
      log_(slowed.report());
      return reply;
    }
#endif
    return put(admissions_, objects, *key, body, signed_request->body_sha256, free_space, log_,
               filesystem::system_disk());
  }
  const auto small = body.read_whole();
  if (!small) {
    if (body.fault() == RequestBody::Fault::digest) return coded(401, "signature_refused");
    return std::nullopt;
  }
  return serve_small(route->route, admissions_, objects, key, *small, free_space, log_);
}

}  // namespace qm
