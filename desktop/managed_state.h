// The shell's registry of managed state: at most one object of each type,
// kept from its registration until the process ends and never replaced.
// Command tasks and handlers find an object by its type; looking up a type
// that was never registered is a fatal error that names the type, because
// every such type is registered before the first call can arrive.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <utility>

namespace qm::desktop {

// The readable (demangled) name of a type.
std::string type_name(const std::type_info& type);

class ManagedState {
 public:
  ManagedState() = default;
  ManagedState(const ManagedState&) = delete;
  ManagedState& operator=(const ManagedState&) = delete;

  // Registers `object` under its type. Answers false, dropping `object`, when
  // an object of that type is registered already.
  template <class T>
  bool manage(std::unique_ptr<T> object) {
    std::unique_lock lock(mu_);
    return objects_.try_emplace(std::type_index(typeid(T)), hold(std::move(object))).second;
  }

  // Constructs a T from `args` and registers it (see `manage`).
  template <class T, class... Args>
  bool emplace(Args&&... args) {
    return manage(std::make_unique<T>(std::forward<Args>(args)...));
  }

  // The registered T, or nullptr.
  template <class T>
  T* try_get() const {
    return static_cast<T*>(find(typeid(T)));
  }

  // The registered T; stops the process, naming the type, when there is none.
  template <class T>
  T& get() const {
    return *static_cast<T*>(find_or_die(typeid(T)));
  }

 private:
  // Owns one object of an erased type.
  using Holder = std::unique_ptr<void, void (*)(void*)>;
  template <class T>
  static Holder hold(std::unique_ptr<T> object) {
    return {object.release(), [](void* p) { delete static_cast<T*>(p); }};
  }

  void* find(const std::type_info& type) const;
  void* find_or_die(const std::type_info& type) const;

  mutable std::shared_mutex mu_;
  std::unordered_map<std::type_index, Holder> objects_;
};

}  // namespace qm::desktop
