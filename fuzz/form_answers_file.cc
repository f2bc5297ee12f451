// An answers file of a form page, read as `read_form_answers_file` reads it
// (form_answers::read_file on a file holding the input). Bytes that are
// valid UTF-8 within the cap come back unchanged; anything else is refused
// with its reason, never cut or altered.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/fs.h"
#include "platform/text.h"
#include "svc-file/errors/form_answers.h"
#include "svc-file/form_answers.h"

int qm::fuzz::form_answers_file_fuzz::one_input(const std::uint8_t* data, std::size_t size) {
  using namespace qm;
  const std::string_view bytes = fuzz::as_text(data, size);
  const form_answers::AnswersLocation location{fuzz::scratch_folder(), {}, "form-answers-p-1.json"};
  {
    UniqueFd file(::creat(location.full_path().c_str(), 0644));
    fuzz::expect(static_cast<bool>(file) && write_all(file.get(), bytes).has_value(),
                 "the scratch file can be written");
  }
  const auto text = form_answers::read_file(location);
  const bool acceptable = size <= form_answers::kMaxBytes && is_valid_utf8(bytes);
  if (acceptable) {
    fuzz::expect(text.has_value() && text->has_value() && **text == bytes,
                 "valid text comes back unchanged");
  } else {
    fuzz::expect(!text.has_value() && text.error().is<svc_error::FormAnswersRefused>(),
                 "invalid bytes are refused");
  }
  return 0;
}
