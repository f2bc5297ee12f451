// The rich-text commands: `create_rich_text_instance` places a rich-text
// canvas with its seed document, `get_rich_text_instance` reads a document
// and `set_rich_text_instance_doc` saves one. They share the sketch
// commands' limits, guard, audit events and failure table
// (api-host/sketch_dispatch.h).
//
// A create commits the canvas, its seed document and its index rows in one
// transaction (api-host/canvas_content.h), so that no failure and no kill
// leaves a canvas without its document. The seed is a first-level heading
// when the canvas opens its page (`page_opening`) and the notebook's
// settings ask for one (`h1_default_enabled`, true when there is no settings
// file; a file that cannot be read counts as false; read before the
// connection is locked), else an empty paragraph. A seed that fails takes
// the canvas with it ("rich_text doc seed failed"). A save replaces an
// existing document only, byte for byte. Each new canvas and each save is
// handed to the search index; that upkeep never fails the command.
#pragma once

#include <expected>
#include <string>

#include "api-host/instance_records.h"
#include "api-host/notebook_state.h"
#include "api-host/rich_text_records.h"
#include "api-host/sketch_records.h"

namespace qm::rich_text_dispatch {

std::expected<CanvasInstanceDto, std::string> create_rich_text_instance(
    NotebookHandle& handle, const CreateRichTextInstanceRequest& req);
std::expected<InstanceDocDto, std::string> get_rich_text_instance(
    NotebookHandle& handle, const GetRichTextInstanceRequest& req);
std::expected<void, std::string> set_rich_text_instance_doc(
    NotebookHandle& handle, const SetRichTextInstanceDocRequest& req);

}  // namespace qm::rich_text_dispatch
