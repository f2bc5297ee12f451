/*
 * Shows GTK's native chooser for an open, folder or save request and hands the choice to a
 * callback. show_file_dialog sets the chooser up, moves the callback into a heap-allocated
 * DialogState and returns without waiting. When the response signal comes, on_response takes back
 * both the state and the dialog, reads the choice and runs the callback.
 */
#include "desktop/gtk_file_dialog.h"

#include <memory>

#include "desktop/dialog_options.h"

namespace qm::desktop {
namespace gtk_file_dialog_detail {

struct DialogState {
  std::move_only_function<void(std::optional<PickedItem>)> done;
};

GtkFileChooserAction action_of(DialogRequest::Mode mode) {
  switch (mode) {
    case DialogRequest::Mode::OpenFile:
      return GTK_FILE_CHOOSER_ACTION_OPEN;
    case DialogRequest::Mode::OpenFolder:
      return GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    case DialogRequest::Mode::SaveFile:
      return GTK_FILE_CHOOSER_ACTION_SAVE;
  }
  return GTK_FILE_CHOOSER_ACTION_OPEN;
}

std::optional<PickedItem> chosen(GtkFileChooser* chooser) {
  // The chooser hands over a reference to the file, which the unref below gives back.
  GFile* file = gtk_file_chooser_get_file(chooser);
  if (!file) return std::nullopt;
  std::optional<PickedItem> item;
  // A local file has a path (bytes, kept as they are); anything else only a URI.
  if (char* path = g_file_get_path(file)) {
    item = PickedItem{std::filesystem::path(path)};
    g_free(path);
  } else if (char* uri = g_file_get_uri(file)) {
    item = PickedItem{std::string(uri)};
    g_free(uri);
  }
  g_object_unref(file);
  return item;
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Owning the state from here on frees it, with the callback inside, when the handler returns.
  std::unique_ptr<DialogState> state(static_cast<DialogState*>(data));
  std::optional<PickedItem> item;
  // Any other response, such as cancel or a closed window, leaves the item empty.
  if (response == GTK_RESPONSE_ACCEPT) item = chosen(GTK_FILE_CHOOSER(dialog));
  // GTK does not own a native dialog, so this drops the reference from
  // gtk_file_chooser_native_new. It has to come after the choice is read.
  g_object_unref(dialog);
  state->done(std::move(item));
}

}  // namespace gtk_file_dialog_detail

void show_file_dialog(GtkWindow* parent, const DialogRequest& request,
                      std::move_only_function<void(std::optional<PickedItem>)> done) {
  using namespace gtk_file_dialog_detail;
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(request.title.empty() ? nullptr : request.title.c_str(), parent,
                                  action_of(request.mode), nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  for (const FileFilter& f : request.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const std::string& ext : f.extensions) {
      gtk_file_filter_add_pattern(filter, case_blind_pattern(ext).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
  if (!request.start_folder.empty()) {
    gtk_file_chooser_set_current_folder(chooser, request.start_folder.c_str());
  }
  if (request.mode == DialogRequest::Mode::SaveFile) {
    // GTK 3 does not ask before an existing file is chosen for saving unless told to.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!request.file_name.empty()) {
      gtk_file_chooser_set_current_name(chooser, request.file_name.c_str());
    }
  }
  // The signal carries only a raw pointer, so ownership passes to on_response.
  auto* state = new DialogState{std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), state);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace qm::desktop
