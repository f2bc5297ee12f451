// The record of acknowledged uploads: the bytes of a record file read as
// the next run reads them. Every upload read is written back as a line that
// reads to that upload alone.
#include "backup/engine/upload_record.h"

#include "fuzz/fuzz_support.h"

int qm::fuzz::upload_record_fuzz::one_input(const std::uint8_t* data, std::size_t size) {
  using namespace qm::backup_run;
  const AcknowledgedUploads uploads = upload_record::read_lines(qm::fuzz::as_text(data, size));
  for (const auto& [key, upload] : uploads) {
    qm::fuzz::expect(key == upload.key && !key.empty() && !upload.stored_name.empty(),
                     "an upload is filed under its key, and names what it wrote");
    qm::fuzz::expect(upload.sha256.size() == 64, "a checksum is 64 hexadecimal digits");
    const AcknowledgedUploads again = upload_record::read_lines(upload_record::line_of(upload));
    qm::fuzz::expect(again.size() == 1 && again.begin()->second == upload,
                     "an upload written reads back the same");
  }
  return 0;
}
