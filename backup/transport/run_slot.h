// RunSlot: the bound run identifier of a remote transport, behind a mutex of
// its own held only to copy, replace or clear the text, so that the
// transport's members work through a shared reference. A request copies the
// id once, before its first attempt; a later bind does not touch it.
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace qm {

class RunSlot {
 public:
  void bind(std::string run_id) {
    std::lock_guard lock(mutex_);
    run_id_ = std::move(run_id);
  }
  void unbind() {
    std::lock_guard lock(mutex_);
    run_id_.reset();
  }
  std::optional<std::string> current() const {
    std::lock_guard lock(mutex_);
    return run_id_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> run_id_;
};

}  // namespace qm
