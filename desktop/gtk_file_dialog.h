// The native file dialogs of the window shell (GtkFileChooserNative, which
// uses the desktop portal where there is one). Main thread only; the answer
// comes through `done`, exactly once.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>

#include "desktop/shell.h"

namespace qm::desktop {

void show_file_dialog(GtkWindow* parent, const DialogRequest& request,
                      std::move_only_function<void(std::optional<PickedItem>)> done);

// A glob that matches `extension` after a dot in any letter case:
// "csv" -> "*.[cC][sS][vV]".
std::string case_blind_pattern(std::string_view extension);

}  // namespace qm::desktop
