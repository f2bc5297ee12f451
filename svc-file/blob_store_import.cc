#include "svc-file/blob_store_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <vector>

namespace qm {
namespace blob_store_import_detail {

using Kind = ImportFileErrorKind;

struct KindText {
  std::string_view name;
  std::string_view reason;
};

// Indexed by the kind, in the order of its declaration.
constexpr KindText kKindTexts[] = {
    {"SymlinkRejected", "symlink_rejected"},
    {"NotFound", "not_found"},
    {"NotRegularFile", "not_regular_file"},
    {"EmptyFile", "empty_file"},
    {"FileTooLarge", "file_too_large"},
    {"SniffFailed", "sniff_failed"},
    {"MimeNotAllowed", "mime_not_allowed"},
    {"PixelBomb", "pixel_bomb"},
    {"Io", "io_error"},
    {"Service", "io_error"},
};
static_assert(std::size(kKindTexts) == static_cast<std::size_t>(Kind::Service) + 1);

// A value outside the enumeration reads as `Io`.
const KindText& kind_text(Kind kind) {
  const auto i = static_cast<std::size_t>(kind);
  return i < std::size(kKindTexts) ? kKindTexts[i] : kKindTexts[static_cast<std::size_t>(Kind::Io)];
}

// The MIME type of `type`, when it is one of the accepted five.
std::optional<std::string_view> accepted_mime(const std::optional<ImageType>& type) {
  if (!type) return std::nullopt;
  return blob_store::image_type_mime(*type);
}

bool within_pixel_limits(const ImageSize& size) {
  return size.width >= 1 && size.height >= 1 && size.width <= blob_store::kMaxImageSide &&
         size.height <= blob_store::kMaxImageSide &&
         std::uint64_t{size.width} * size.height <= blob_store::kMaxImagePixels;
}

// Fills `header` from the start of the file until it is full or the file
// ends; answers the number of bytes filled.
ImportResult<std::size_t> read_header(int fd, std::span<std::uint8_t> header) {
  std::size_t filled = 0;
  while (filled < header.size()) {
    const ssize_t n = ::read(fd, header.data() + filled, header.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Kind::Io);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  return filled;
}

// `open_import_file`, leaving the file's status in `st`.
ImportResult<UniqueFd> open_regular_file(const std::filesystem::path& path, struct stat& st) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer. It has no effect
  // on the reads of a regular file, the only kind let through.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno == ENOENT ? Kind::NotFound : Kind::Io);
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(Kind::Io);
  // Links were followed by the open, so what is open is never a link itself.
  if (!S_ISREG(st.st_mode)) return std::unexpected(Kind::NotRegularFile);
  return fd;
}

}  // namespace blob_store_import_detail

std::string_view ImportFileError::name() const {
  using namespace blob_store_import_detail;
  return kind_text(kind).name;
}

std::string_view ImportFileError::reason() const {
  using namespace blob_store_import_detail;
  return kind_text(kind).reason;
}

namespace blob_store {

ImportResult<UniqueFd> open_import_file(const std::filesystem::path& path) {
  using namespace blob_store_import_detail;
  struct stat st{};
  return open_regular_file(path, st);
}

ImportResult<ImportedImage> import_image_file(const BlobStore& store,
                                              const std::filesystem::path& path) {
  using namespace blob_store_import_detail;
  struct stat st{};
  auto fd = open_regular_file(path, st);
  if (!fd) return std::unexpected(std::move(fd.error()));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size == 0) return std::unexpected(Kind::EmptyFile);
  if (size > kMaxImportBytes) return std::unexpected(Kind::FileTooLarge);

  std::vector<std::uint8_t> buffer(std::min<std::uint64_t>(size, kImageHeaderWindow), 0);
  auto filled = read_header(fd->get(), buffer);
  if (!filled) return std::unexpected(std::move(filled.error()));
  const std::span<const std::uint8_t> header(buffer.data(), *filled);

  const auto type = image_header::read_type(header);
  if (!type) return std::unexpected(Kind::SniffFailed);
  const auto mime = accepted_mime(type);
  if (!mime) return std::unexpected(Kind::MimeNotAllowed);
  const auto pixels = image_header::read_size(header);
  if (!pixels) return std::unexpected(Kind::SniffFailed);
  if (!within_pixel_limits(*pixels)) return std::unexpected(Kind::PixelBomb);

  if (::lseek(fd->get(), 0, SEEK_SET) != 0) return std::unexpected(Kind::Io);
  auto put_result = put(store, std::move(*fd));
  if (!put_result) return std::unexpected(ImportFileError(std::move(put_result.error())));
  return ImportedImage{std::move(put_result->hash),
                       std::string(*mime),
                       put_result->size,
                       pixels->width,
                       pixels->height,
                       put_result->deduped};
}

std::optional<std::string_view> sniff_image_mime(std::span<const std::uint8_t> bytes) {
  using namespace blob_store_import_detail;
  return accepted_mime(image_header::read_type(bytes));
}

std::optional<std::string_view> sniff_image_mime(std::string_view bytes) {
  using namespace blob_store_import_detail;
  return accepted_mime(image_header::read_type(bytes));
}

std::optional<std::string_view> image_type_mime(const ImageType& type) {
  switch (type.format) {
    case ImageFormat::Png:
      return "image/png";
    case ImageFormat::Jpeg:
      return "image/jpeg";
    case ImageFormat::Gif:
      return "image/gif";
    case ImageFormat::WebP:
      return "image/webp";
    case ImageFormat::Heif:
      if (type.compression == HeifCompression::Av1) return "image/avif";
      return std::nullopt;
    case ImageFormat::Bmp:
    case ImageFormat::Tiff:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace blob_store
}  // namespace qm
