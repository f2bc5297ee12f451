// The native file dialogs of the window shell (GtkFileChooserNative, which
// uses the desktop portal where there is one). Main thread only; the answer
// comes through `done`, exactly once.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>

#include "desktop/shell.h"

namespace qm::desktop {

void show_file_dialog(GtkWindow* parent, const DialogRequest& request,
                      std::move_only_function<void(std::optional<PickedItem>)> done);

}  // namespace qm::desktop
