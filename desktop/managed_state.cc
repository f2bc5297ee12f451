#include "desktop/managed_state.h"

#include <cxxabi.h>

#include <cstdlib>

#include "desktop/fatal.h"

namespace qm::desktop {

std::string type_name(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(type.name());
}

void* ManagedState::find(const std::type_info& type) const {
  std::shared_lock lock(mu_);
  const auto it = objects_.find(std::type_index(type));
  return it == objects_.end() ? nullptr : it->second.get();
}

void* ManagedState::find_or_die(const std::type_info& type) const {
  if (void* object = find(type)) return object;
  fatal("managed state lookup of " + type_name(type) + ", a type that was never registered");
}

}  // namespace qm::desktop
