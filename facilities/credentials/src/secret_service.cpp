/*
 * Keeps secrets in the desktop's Secret Service through libsecret. The store connects when an
 * entry is asked for and hands its service reference to that entry, which then searches or stores
 * under three attributes: target, service and user. Calls block until the service answers. GLib
 * errors are turned into strings and freed on the way out, so callers never handle GLib objects.
 */
#include <libsecret/secret.h>

#include "facilities/credentials/secret_store.hpp"

namespace facilities::credentials {

namespace {

// The attribute names must match those attributes() fills in, and the null name ends the list.
// With SECRET_SCHEMA_NONE a search also matches the schema's name, so changing "org.vorn" would
// hide items already stored.
const SecretSchema* schema() {
  static const SecretSchema s = {"org.vorn",
                                 SECRET_SCHEMA_NONE,
                                 {{"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// Takes ownership of error and frees it, so the text is copied first. The fallback serves when
// there is no error or it has no message.
std::string take_error(GError* error, std::string_view fallback) {
  if (!error) return std::string(fallback);
  std::string text = error->message ? error->message : std::string(fallback);
  g_error_free(error);
  return text;
}

class SecretServiceEntry final : public SecretEntry {
 public:
  // Takes over the caller's reference to service without adding one; the destructor releases it.
  SecretServiceEntry(SecretService* service, SecretAddress address)
      : service_(service), address_(std::move(address)) {}
  ~SecretServiceEntry() override { g_object_unref(service_); }

  std::expected<std::optional<std::vector<std::uint8_t>>, std::string> read() override {
    GHashTable* attrs = attributes();
    GError* error = nullptr;
    // UNLOCK may prompt the user, and LOAD_SECRETS fetches the values along with the items.
    // Without SECRET_SEARCH_ALL at most one item comes back, so the first is enough.
    GList* items = secret_service_search_sync(
        service_, schema(), attrs,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
        &error);
    g_hash_table_unref(attrs);
    // Must precede the empty-list check: a failed search also returns no items and would pass for
    // a missing secret.
    if (error) return std::unexpected(take_error(error, "secret search failed"));
    if (!items) return std::optional<std::vector<std::uint8_t>>{};
    auto* item = static_cast<SecretItem*>(items->data);
    // Stays the result when the item is still locked or its secret was not loaded.
    std::expected<std::optional<std::vector<std::uint8_t>>, std::string> out =
        std::unexpected(std::string("the secure store item is locked"));
    if (!secret_item_get_locked(item)) {
      if (SecretValue* value = secret_item_get_secret(item)) {
        gsize n = 0;
        const gchar* bytes = secret_value_get(value, &n);
        // The bytes belong to value, so they are copied before the unref; the explicit length
        // keeps zero bytes inside a secret.
        out = std::optional<std::vector<std::uint8_t>>(
            std::vector<std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes),
                                      reinterpret_cast<const std::uint8_t*>(bytes) + n));
        secret_value_unref(value);
      }
    }
    g_list_free_full(items, g_object_unref);
    return out;
  }

  std::expected<void, std::string> write(const std::vector<std::uint8_t>& secret) override {
    SecretValue* value =
        secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                         static_cast<gssize>(secret.size()), "application/octet-stream");
    GHashTable* attrs = attributes();
    GError* error = nullptr;
    // Only a display name, such as "org.vorn qm-test-key"; searches go by the attributes.
    const std::string label = address_.service + " " + address_.target;
    // An item with the same attributes in the default collection is replaced, not doubled.
    const gboolean ok =
        secret_service_store_sync(service_, schema(), attrs, SECRET_COLLECTION_DEFAULT,
                                  label.c_str(), value, nullptr, &error);
    g_hash_table_unref(attrs);
    secret_value_unref(value);
    if (!ok) return std::unexpected(take_error(error, "storing the secret failed"));
    return {};
  }

 private:
  GHashTable* attributes() const {
    // The table frees keys and values with g_free, so even the literal names need g_strdup. The
    // caller must unref the table.
    GHashTable* attrs = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    g_hash_table_insert(attrs, g_strdup("target"), g_strdup(address_.target.c_str()));
    g_hash_table_insert(attrs, g_strdup("service"), g_strdup(address_.service.c_str()));
    g_hash_table_insert(attrs, g_strdup("user"), g_strdup(address_.user.c_str()));
    return attrs;
  }

  SecretService* service_;
  SecretAddress address_;
};

class SecretServiceStore final : public SecretStore {
 public:
  std::expected<std::shared_ptr<SecretEntry>, std::string> entry(
      const SecretAddress& address) override {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (!service) return std::unexpected(take_error(error, "no Secret Service on the session bus"));
    return std::make_shared<SecretServiceEntry>(service, address);
  }
};

}  // namespace

// Makes no connection yet; an unreachable service shows up as an error from entry().
std::shared_ptr<SecretStore> secret_service_store() {
  return std::make_shared<SecretServiceStore>();
}

}  // namespace facilities::credentials
