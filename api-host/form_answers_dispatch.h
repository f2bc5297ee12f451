// The form answers commands: `write_form_answers_file` keeps the answers of
// a page used as a form in a text file, `read_form_answers_file` reads it
// back (svc-file/form_answers.h does the file work). The file goes into the
// notebook's `attachments/<ending>/` folder or into a folder of the user's
// outside the notebook (any absolute folder that exists and is not the
// notebook's folder or below it).
//
// Checks run in this order, so a request that breaks several rules answers
// the first: the text's size (write only; "answers file exceeds 4194304
// byte cap"), the page id and the format ("answers file refused: <reason>"),
// the notebook guard ("no active notebook"; the database and the read-only
// mode are not consulted: the answers are files, not rows), the external
// folder ("answers folder refused: <reason>"), then the file itself. Every
// refusal and failure is audited as `form_answers_rejected` on
// `quillmark.attachment_mutation_failed`; a write as `form_answers_written`;
// a read writes no event. A file-system failure answers "internal: answers
// file io failed" (its stage stays in the error's report).
//
// NotebookHandle is held from the guard to the answer, so answers writes and
// reads are serialised with every other notebook command.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "api-host/form_answers_records.h"
#include "api-host/notebook_state.h"

namespace qm::form_answers_dispatch {

inline constexpr std::string_view kMutationTarget = "quillmark.attachment_mutation";
inline constexpr std::string_view kMutationFailedTarget = "quillmark.attachment_mutation_failed";

std::expected<FormAnswersWriteDto, std::string> write_form_answers_file(
    NotebookHandle& handle, const WriteFormAnswersFileRequest& req);
std::expected<FormAnswersReadDto, std::string> read_form_answers_file(
    NotebookHandle& handle, const ReadFormAnswersFileRequest& req);

}  // namespace qm::form_answers_dispatch
