#include "platform/secret_service.h"

#include <libsecret/secret.h>

#include <string>
#include <utility>

#include "platform/text.h"

namespace qm {
namespace platform::secret_service_detail {

// Values are bytes to us; the type only tells other tools not to show them
// as text.
constexpr const char* kContentType = "application/octet-stream";

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using Owned = std::unique_ptr<T, ObjectUnref>;

// A GError filled in by a call, freed with this.
class CallError {
 public:
  CallError() = default;
  CallError(const CallError&) = delete;
  CallError& operator=(const CallError&) = delete;
  ~CallError() { g_clear_error(&error_); }

  GError** out() { return &error_; }
  bool set() const { return error_ != nullptr; }
  const GError* get() const { return error_; }

 private:
  GError* error_ = nullptr;
};

// The two attributes that address an item; the texts are copied because a
// string_view need not end in NUL.
class Attributes {
 public:
  Attributes(std::string_view service, std::string_view user)
      : service_(service), user_(user), table_(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table_, const_cast<char*>("service"), service_.data());
    g_hash_table_insert(table_, const_cast<char*>("user"), user_.data());
  }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  ~Attributes() { g_hash_table_unref(table_); }

  GHashTable* table() const { return table_; }

 private:
  std::string service_;
  std::string user_;
  GHashTable* table_;
};

// The items a search found, each released with the list.
class Items {
 public:
  explicit Items(GList* list) : list_(list) {}
  Items(Items&& other) noexcept : list_(std::exchange(other.list_, nullptr)) {}
  Items(const Items&) = delete;
  Items& operator=(const Items&) = delete;
  ~Items() { g_list_free_full(list_, g_object_unref); }

  guint size() const { return g_list_length(list_); }
  bool any_locked() const {
    for (GList* l = list_; l != nullptr; l = l->next) {
      if (secret_item_get_locked(SECRET_ITEM(l->data))) return true;
    }
    return false;
  }
  SecretItem* first() const { return SECRET_ITEM(list_->data); }
  GList* list() const { return list_; }

 private:
  GList* list_;
};

// What a failed call means to the callers. libsecret turns the service's own
// error names (org.freedesktop.Secret.Error.*) into SECRET_ERROR codes.
SecretServiceFailure classify(const GError* error) {
  using F = SecretServiceFailure;
  if (error == nullptr) return F::Error;
  if (error->domain == SECRET_ERROR) {
    return error->code == SECRET_ERROR_IS_LOCKED ? F::Locked : F::Error;
  }
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_DISCONNECTED:
        return F::NoService;
      case G_DBUS_ERROR_INVALID_ARGS:
      case G_DBUS_ERROR_NOT_SUPPORTED:
      case G_DBUS_ERROR_UNKNOWN_METHOD:
      case G_DBUS_ERROR_UNKNOWN_INTERFACE:
      case G_DBUS_ERROR_UNKNOWN_PROPERTY:
        return F::Refused;
      default:
        return F::Error;
    }
  }
  if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CLOSED) return F::NoService;
  return F::Error;
}

// A call that answered false and said nothing was stopped at a prompt that
// was dismissed or could not be shown: the store stays locked.
SecretServiceFailure classify_refusal(const CallError& error) {
  return error.set() ? classify(error.get()) : SecretServiceFailure::Locked;
}

// D-Bus carries the attributes as UTF-8 text without NUL: anything else
// would reach another item or none, so the service is not asked.
bool addressable(std::string_view service, std::string_view user) {
  const auto text = [](std::string_view s) {
    return is_valid_utf8(s) && s.find('\0') == std::string_view::npos;
  };
  return text(service) && text(user);
}

// Searches every item of (service, user), asking the service to unlock the
// locked ones (it may prompt); `load` also loads their values.
SecretServiceResult<Items> search(SecretService* service, const Attributes& attributes, bool load) {
  const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                                    (load ? SECRET_SEARCH_LOAD_SECRETS : 0));
  CallError error;
  Items items(secret_service_search_sync(service, nullptr, attributes.table(), flags, nullptr,
                                         error.out()));
  if (error.set()) return std::unexpected(classify(error.get()));
  return items;
}

// Whether the default collection is locked; false when there is none.
SecretServiceResult<bool> default_collection_locked(SecretService* service) {
  CallError error;
  Owned<SecretCollection> collection(secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, error.out()));
  if (error.set()) return std::unexpected(classify(error.get()));
  return collection && secret_collection_get_locked(collection.get());
}

// What finding no item means: none, unless the default collection is locked
// and so may hide it.
SecretServiceResult<void> nothing_hidden(SecretService* service) {
  const auto locked = default_collection_locked(service);
  if (!locked) return std::unexpected(locked.error());
  if (*locked) return std::unexpected(SecretServiceFailure::Locked);
  return {};
}

}  // namespace platform::secret_service_detail

struct SecretServiceValue::Held {
  explicit Held(SecretValue* v) : value(v) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { secret_value_unref(value); }  // libsecret wipes its secure copy
  SecretValue* value;
};

SecretServiceValue::SecretServiceValue(std::unique_ptr<Held> held) : held_(std::move(held)) {}
SecretServiceValue::SecretServiceValue(SecretServiceValue&&) noexcept = default;
SecretServiceValue& SecretServiceValue::operator=(SecretServiceValue&&) noexcept = default;
SecretServiceValue::~SecretServiceValue() = default;

std::span<const std::uint8_t> SecretServiceValue::bytes() const {
  gsize size = 0;
  const gchar* data = secret_value_get(held_->value, &size);
  return {reinterpret_cast<const std::uint8_t*>(data), size};
}

struct SecretServiceConnection::Service {
  explicit Service(SecretService* s) : proxy(s) {}
  platform::secret_service_detail::Owned<SecretService> proxy;
};

SecretServiceConnection::SecretServiceConnection(std::unique_ptr<Service> service)
    : service_(std::move(service)) {}
SecretServiceConnection::SecretServiceConnection(SecretServiceConnection&&) noexcept = default;
SecretServiceConnection& SecretServiceConnection::operator=(SecretServiceConnection&&) noexcept =
    default;
SecretServiceConnection::~SecretServiceConnection() = default;

SecretServiceResult<SecretServiceConnection> SecretServiceConnection::connect() {
  using namespace platform::secret_service_detail;
  // Opening the session is what proves a Secret Service answers on the bus.
  CallError error;
  SecretService* service =
      secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, error.out());
  if (service == nullptr) return std::unexpected(SecretServiceFailure::NoService);
  return SecretServiceConnection(std::make_unique<Service>(service));
}

SecretServiceResult<std::optional<SecretServiceValue>> SecretServiceConnection::read(
    std::string_view service, std::string_view user) const {
  using namespace platform::secret_service_detail;
  if (!addressable(service, user)) return std::unexpected(SecretServiceFailure::Refused);
  SecretService* proxy = service_->proxy.get();
  const Attributes attributes(service, user);
  const auto items = search(proxy, attributes, /*load=*/true);
  if (!items) return std::unexpected(items.error());
  if (items->size() == 0) {
    if (auto hidden = nothing_hidden(proxy); !hidden) return std::unexpected(hidden.error());
    return std::nullopt;
  }
  if (items->size() > 1) return std::unexpected(SecretServiceFailure::Error);
  if (items->any_locked()) return std::unexpected(SecretServiceFailure::Locked);
  SecretValue* value = secret_item_get_secret(items->first());  // our own reference
  if (value == nullptr) return std::unexpected(SecretServiceFailure::Error);
  return SecretServiceValue(std::make_unique<SecretServiceValue::Held>(value));
}

SecretServiceResult<void> SecretServiceConnection::write(
    std::string_view service, std::string_view user, std::span<const std::uint8_t> secret) const {
  using namespace platform::secret_service_detail;
  if (!addressable(service, user)) return std::unexpected(SecretServiceFailure::Refused);
  // The length is given, so the bytes are copied as they are, NUL and all,
  // into libsecret's secure memory.
  static const gchar kNothing[1] = {0};
  const gchar* data = secret.empty() ? kNothing : reinterpret_cast<const gchar*>(secret.data());
  SecretValue* value = secret_value_new(data, static_cast<gssize>(secret.size()), kContentType);
  const Attributes attributes(service, user);
  const std::string label(user);
  CallError error;
  const gboolean stored = secret_service_store_sync(service_->proxy.get(), nullptr,
                                                    attributes.table(), SECRET_COLLECTION_DEFAULT,
                                                    label.c_str(), value, nullptr, error.out());
  secret_value_unref(value);
  if (!stored) return std::unexpected(classify_refusal(error));
  return {};
}

SecretServiceResult<void> SecretServiceConnection::remove(std::string_view service,
                                                          std::string_view user) const {
  using namespace platform::secret_service_detail;
  if (!addressable(service, user)) return std::unexpected(SecretServiceFailure::Refused);
  SecretService* proxy = service_->proxy.get();
  const Attributes attributes(service, user);
  const auto items = search(proxy, attributes, /*load=*/false);
  if (!items) return std::unexpected(items.error());
  if (items->size() == 0) return nothing_hidden(proxy);
  if (items->any_locked()) return std::unexpected(SecretServiceFailure::Locked);
  for (GList* l = items->list(); l != nullptr; l = l->next) {
    CallError error;
    if (!secret_item_delete_sync(SECRET_ITEM(l->data), nullptr, error.out())) {
      return std::unexpected(classify_refusal(error));
    }
  }
  return {};
}

}  // namespace qm
