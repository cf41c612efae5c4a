#include "platform/secrets.hpp"

#include <libsecret/secret.h>

#include <memory>

namespace quillora::platform {
namespace {

const SecretSchema* credential_schema() {
    static const SecretSchema schema = {"com.quillora.desktop.Credential",
                                        SECRET_SCHEMA_NONE,
                                        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {nullptr, SecretSchemaAttributeType(0)}},
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    return &schema;
}

struct GObjectDeleter {
    void operator()(gpointer p) const { g_object_unref(p); }
};
struct HashTableDeleter {
    void operator()(GHashTable* p) const { g_hash_table_unref(p); }
};

using ServicePtr = std::unique_ptr<SecretService, GObjectDeleter>;
using Attributes = std::unique_ptr<GHashTable, HashTableDeleter>;

std::string take_message(GError*& error, const char* fallback) {
    std::string text = error ? error->message : fallback;
    g_clear_error(&error);
    return text;
}

// Opening the entry means reaching the service with a session: this is where a missing bus or a
// missing keyring daemon shows.
SecretResult<ServicePtr> open_service(std::string_view user) {
    // D-Bus strings cannot hold NUL; cutting the name there would address another entry.
    if (user.find('\0') != std::string_view::npos)
        return std::unexpected(SecretStoreError{true, "the user name holds a NUL character"});
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (!service) return std::unexpected(SecretStoreError{true, take_message(error, "no Secret Service")});
    return ServicePtr(service);
}

Attributes attributes(const std::string& service, const std::string& user) {
    GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    g_hash_table_insert(table, g_strdup("service"), g_strdup(service.c_str()));
    g_hash_table_insert(table, g_strdup("user"), g_strdup(user.c_str()));
    return Attributes(table);
}

}  // namespace

SecretResult<std::optional<std::string>> secret_lookup(std::string_view service_name, std::string_view user) {
    auto service = open_service(user);
    if (!service) return std::unexpected(service.error());
    auto attrs = attributes(std::string(service_name), std::string(user));
    GError* error = nullptr;
    SecretValue* value = secret_service_lookup_sync(service->get(), credential_schema(), attrs.get(), nullptr, &error);
    if (error) return std::unexpected(SecretStoreError{false, take_message(error, "")});
    if (!value) return std::optional<std::string>();
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::string secret(bytes ? bytes : "", bytes ? length : 0);
    secret_value_unref(value);
    return std::optional<std::string>(std::move(secret));
}

SecretResult<void> secret_store(std::string_view service_name, std::string_view user, std::string_view label,
                                std::string_view secret) {
    auto service = open_service(user);
    if (!service) return std::unexpected(service.error());
    auto attrs = attributes(std::string(service_name), std::string(user));
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    GError* error = nullptr;
    std::string label_text(label);
    gboolean stored = secret_service_store_sync(service->get(), credential_schema(), attrs.get(),
                                                SECRET_COLLECTION_DEFAULT, label_text.c_str(), value, nullptr, &error);
    secret_value_unref(value);
    if (!stored) return std::unexpected(SecretStoreError{false, take_message(error, "the secret was not stored")});
    return {};
}

SecretResult<void> secret_clear(std::string_view service_name, std::string_view user) {
    auto service = open_service(user);
    if (!service) return std::unexpected(service.error());
    auto attrs = attributes(std::string(service_name), std::string(user));
    GError* error = nullptr;
    // FALSE without an error means nothing matched, which is what the caller wanted.
    secret_service_clear_sync(service->get(), credential_schema(), attrs.get(), nullptr, &error);
    if (error) return std::unexpected(SecretStoreError{false, take_message(error, "")});
    return {};
}

}  // namespace quillora::platform
