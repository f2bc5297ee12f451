#include "desktop/app.h"

namespace qm::desktop {

App::App(Shell& shell, std::unique_ptr<TestHooks> hooks, std::size_t workers)
    : shell_(shell), hooks_(std::move(hooks)), runtime_(workers) {}

}  // namespace qm::desktop
