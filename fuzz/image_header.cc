// The image header reader: the format and the pixel size from the leading
// bytes of a file, as the image import reads them. A size is only ever read
// for a known format, and both entry forms (bytes and text) agree.
#include "svc-file/image_header.h"

#include "fuzz/fuzz_support.h"

int qm::fuzz::image_header_fuzz::one_input(const std::uint8_t* data, std::size_t size) {
  using namespace qm;
  const std::span<const std::uint8_t> bytes(data, size);
  const auto type = image_header::read_type(bytes);
  const auto pixels = image_header::read_size(bytes);
  fuzz::expect(!pixels || type, "a size is read only for a known format");
  const std::string_view text = fuzz::as_text(data, size);
  fuzz::expect(image_header::read_type(text) == type, "the text form reads the same type");
  fuzz::expect(image_header::read_size(text) == pixels, "the text form reads the same size");
  return 0;
}
