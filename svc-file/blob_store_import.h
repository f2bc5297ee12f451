// Files the user drops on the window or picks in a dialog, on their way into
// a notebook. `open_import_file` opens such a file without ever blocking and
// refuses anything but a plain file before a byte is read (a FIFO, socket,
// device or folder fails at once). `import_image_file` takes a picture all the
// way into the blob store: it checks the size, identifies the type from the
// first 64 KiB, refuses types outside PNG, JPEG, GIF, WebP and AVIF and images
// with too many pixels, and streams the accepted file into `blob_store::put`.
// `sniff_image_mime` gives the same type answer for bytes in memory.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "platform/fs.h"
#include "svc-file/blob_store.h"
#include "svc-file/image_header.h"

namespace qm {

enum class ImportFileErrorKind {
  SymlinkRejected,
  NotFound,
  NotRegularFile,
  EmptyFile,
  FileTooLarge,
  SniffFailed,
  MimeNotAllowed,
  PixelBomb,
  Io,       // the operating system's error is deliberately not kept
  Service,  // storing failed; `service` holds the error of `blob_store::put`
};

struct ImportFileError {
  ImportFileErrorKind kind;
  std::optional<SvcFileError> service;  // set for `Service` only

  ImportFileError(ImportFileErrorKind k) : kind(k) {}
  explicit ImportFileError(SvcFileError e)
      : kind(ImportFileErrorKind::Service), service(std::move(e)) {}

  // The kind's name, e.g. "PixelBomb".
  std::string_view name() const;
  // The reason word the photo command replies with, e.g. "pixel_bomb";
  // both `Io` and `Service` give "io_error".
  std::string_view reason() const;
};

template <class T>
using ImportResult = std::expected<T, ImportFileError>;

struct ImportedImage {
  std::string hash;  // 64 lower-case hex digits
  std::string mime;  // one of the five accepted MIME types
  std::uint64_t size_bytes = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool deduped = false;  // the blob row existed already
};

namespace blob_store {

// Limits of an image import, all inclusive.
inline constexpr std::uint64_t kMaxImportBytes = 52'428'800;  // 50 MiB
inline constexpr std::uint32_t kMaxImageSide = 16'384;
inline constexpr std::uint64_t kMaxImagePixels = 100'000'000;
inline constexpr std::size_t kImageHeaderWindow = 65'536;

// Opens a file for reading: links are followed, the open never waits (a FIFO
// with no writer opens and is then refused), and anything but a regular file
// is refused before any read. Refusals: `NotFound`, `NotRegularFile`, `Io`.
ImportResult<UniqueFd> open_import_file(const std::filesystem::path& path);

// Imports the picture at `path` into the store.
ImportResult<ImportedImage> import_image_file(const BlobStore& store,
                                              const std::filesystem::path& path);

// One of the five MIME types when the bytes start with an image of an
// accepted type; nothing otherwise, the empty sequence included.
std::optional<std::string_view> sniff_image_mime(std::span<const std::uint8_t> bytes);
std::optional<std::string_view> sniff_image_mime(std::string_view bytes);

// "image/png", "image/jpeg", "image/gif", "image/webp", or "image/avif" for a
// HEIF container compressed with AV1; nothing for every other type.
std::optional<std::string_view> image_type_mime(const ImageType& type);

}  // namespace blob_store
}  // namespace qm
