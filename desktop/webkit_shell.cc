#include "desktop/webkit_shell.h"

namespace qm::lib {
namespace {

class PendingWindowShell final : public Shell {
 public:
  std::expected<void, std::string> build(const AppConfig&) override {
    return std::unexpected("the window is not built yet; run `quillmark --headless`");
  }
  int run(ShellHandlers) override { return 1; }
  void close_window() override {}
  void post(std::move_only_function<void()>) override {}
  std::optional<PickedItem> run_dialog(const DialogRequest&) override { return std::nullopt; }
};

}  // namespace

std::unique_ptr<Shell> make_webkit_shell() { return std::make_unique<PendingWindowShell>(); }

}  // namespace qm::lib
