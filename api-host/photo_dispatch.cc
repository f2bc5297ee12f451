#include "api-host/photo_dispatch.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "api-host/file_pick.h"
#include "api-host/notebook_guard.h"
#include "platform/fs.h"
#include "platform/path_text.h"
#include "svc-file/blob_store.h"
#include "svc-file/blob_store_import.h"
#include "toolkit/audit_emit.h"

namespace qm::photo_dispatch {
namespace photo_dispatch_detail {

namespace fs = std::filesystem;

constexpr std::string_view kBlobStoreUnavailable = "internal: blob store unavailable";
constexpr std::size_t kHashPrefix = 8;

std::string_view hash_prefix(std::string_view hash) { return hash.substr(0, kHashPrefix); }

// Audits a refused import and answers its message.
std::unexpected<std::string> reject(std::string_view reason, std::string message) {
  audit_emit::emit_failure(kMutationFailedTarget, "photo_rejected", {{"reason", reason}});
  return std::unexpected(std::move(message));
}

BlobImportDto import_reply(ImportedImage image) {
  return {
      .blob_sha256 = std::move(image.hash),
      .size_bytes = image.size_bytes,
      .mime = std::move(image.mime),
      .intrinsic_width = image.width,
      .intrinsic_height = image.height,
      .deduped = image.deduped,
  };
}

// The notebook's folder in the form the photo's path has (canonical), or as
// it was opened when it cannot be canonicalised.
fs::path canonical_root(const NotebookBundle& notebook) {
  auto root = canonicalize(notebook.root());
  return root ? std::move(*root) : notebook.root();
}

// From the notebook guard on: the store, the inside-the-notebook refusal,
// the import.
std::expected<BlobImportDto, std::string> import_into(const NotebookBundle& notebook,
                                                      const BundleConnection& conn,
                                                      const fs::path& canonical) {
  auto store = BlobStore::open(notebook.blobs_dir(), conn);
  if (!store) return std::unexpected(std::string(kBlobStoreUnavailable));
  if (is_same_or_below(canonical, canonical_root(notebook))) {
    return reject("source_inside_bundle", "photo source inside bundle");
  }
  auto image = blob_store::import_image_file(*store, canonical);
  if (!image) {
    const std::string_view kind = image.error().reason();
    return reject(kind, "photo rejected: " + std::string(kind));
  }
  audit_emit::emit_success(kMutationTarget, "photo_ingested",
                           {{"sha256_prefix", hash_prefix(image->hash)},
                            {"size_bytes", image->size_bytes},
                            {"mime", image->mime},
                            {"deduped", image->deduped}});
  return import_reply(std::move(*image));
}

}  // namespace photo_dispatch_detail

std::expected<BlobImportDto, std::string> import_photo(NotebookHandle& handle,
                                                       DropEventAllowList& drops,
                                                       const std::filesystem::path& path) {
  using namespace photo_dispatch_detail;
  auto canonical = canonicalize(path);
  if (!canonical) return reject("not_found", "photo source unavailable");
  if (!drops.take(*canonical)) return reject("not_from_drop_event", "photo not from a drop event");
  return notebook_guard::with_open_notebook(
      handle, [&](const NotebookBundle& notebook, const BundleConnection& conn) {
        return import_into(notebook, conn, *canonical);
      });
}

std::expected<BlobImportDto, std::string> add_photo(NotebookHandle& handle,
                                                    DropEventAllowList& drops,
                                                    std::string_view path_text) {
  using namespace photo_dispatch_detail;
  if (path_text.empty()) return reject("invalid_input", "invalid photo path");
  auto path = local_path_from_text(path_text);
  if (!path) {
    if (path.error() == PathTextError::holds_nul) {
      return reject("invalid_input", "invalid photo path");
    }
    return reject("not_found", "photo source unavailable");
  }
  return import_photo(handle, drops, *path);
}

std::expected<BlobImportDto, std::string> add_photo_command(NotebookHandle& handle,
                                                            DropEventAllowList& drops,
                                                            const AddPhotoRequest& req) {
  return add_photo(handle, drops, req.path);
}

std::expected<std::optional<BlobImportDto>, std::string> pick_photo(NotebookHandle& handle,
                                                                    DropEventAllowList& drops,
                                                                    FilePicker& picker) {
  using namespace photo_dispatch_detail;
  return file_pick::pick_and_import(
      picker, images_filter(), drops, {kMutationTarget, "picture"},
      [&](const fs::path& path) { return import_photo(handle, drops, path); },
      [](const BlobImportDto& imported) { return hash_prefix(imported.blob_sha256); });
}

std::expected<BlobBytesDto, std::string> get_blob_bytes(NotebookHandle& handle,
                                                        GetBlobBytesInFlight& in_flight,
                                                        const GetBlobBytesRequest& req) {
  using namespace photo_dispatch_detail;
  const auto ticket = in_flight.try_enter();  // its slot is given back on every way out
  if (!ticket) {
    audit_emit::emit_failure(kMutationFailedTarget, "get_blob_bytes_throttled",
                             {{"reason", "concurrent_cap"}});
    return std::unexpected(std::string("get_blob_bytes busy"));
  }
  if (!blob_store::is_valid_hash(req.sha256)) {
    return std::unexpected(std::string("invalid blob hash"));
  }
  return notebook_guard::with_open_notebook(
      handle,
      [&](const NotebookBundle& notebook,
          const BundleConnection& conn) -> std::expected<BlobBytesDto, std::string> {
        auto store = BlobStore::open(notebook.blobs_dir(), conn);
        if (!store) return std::unexpected(std::string(kBlobStoreUnavailable));
        auto bytes = blob_store::read_blob(*store, req.sha256);
        if (!bytes) return std::unexpected(std::string("blob unavailable"));
        const auto mime = blob_store::sniff_image_mime(*bytes);
        if (!mime) {
          audit_emit::emit_failure(kMutationFailedTarget, "blob_resniff_rejected",
                                   {{"sha256_prefix", hash_prefix(req.sha256)}});
          return std::unexpected(std::string("blob_unreadable"));
        }
        return BlobBytesDto{std::vector<std::uint8_t>(bytes->begin(), bytes->end()),
                            std::string(*mime)};
      });
}

}  // namespace qm::photo_dispatch
