// The request and reply records of the photo family (`add_photo`,
// `pick_photo`, `get_blob_bytes`), with their JSON field names in
// declaration order. No field is trimmed or checked while it is read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "records/record.h"

namespace qm {

// The `req` of `add_photo`: the path as the page got it from a drop event
// (a name that is not UTF-8 as its "file:" URI).
struct AddPhotoRequest {
  std::string path;
  static constexpr auto kRecord = records::record<AddPhotoRequest>(
      "AddPhotoRequest", records::field("path", &AddPhotoRequest::path));
};

// The `req` of `get_blob_bytes`.
struct GetBlobBytesRequest {
  std::string sha256;
  static constexpr auto kRecord = records::record<GetBlobBytesRequest>(
      "GetBlobBytesRequest", records::field("sha256", &GetBlobBytesRequest::sha256));
};

// A photo taken into the blob store: its hash (64 lower-case hex digits),
// the file's size, its MIME type, its pixel size from the header, and
// whether the store held the same content already.
struct BlobImportDto {
  std::string blob_sha256;
  std::uint64_t size_bytes = 0;
  std::string mime;
  std::uint32_t intrinsic_width = 0;
  std::uint32_t intrinsic_height = 0;
  bool deduped = false;
  static constexpr auto kRecord = records::record<BlobImportDto>(
      "BlobImportDto", records::field("blob_sha256", &BlobImportDto::blob_sha256),
      records::field("size_bytes", &BlobImportDto::size_bytes),
      records::field("mime", &BlobImportDto::mime),
      records::field("intrinsic_width", &BlobImportDto::intrinsic_width),
      records::field("intrinsic_height", &BlobImportDto::intrinsic_height),
      records::field("deduped", &BlobImportDto::deduped));
};

// A stored picture's bytes (written as an array of numbers 0 to 255) and the
// type detected from them.
struct BlobBytesDto {
  std::vector<std::uint8_t> bytes;
  std::string mime;
  static constexpr auto kRecord =
      records::record<BlobBytesDto>("BlobBytesDto", records::field("bytes", &BlobBytesDto::bytes),
                                    records::field("mime", &BlobBytesDto::mime));
};

}  // namespace qm
