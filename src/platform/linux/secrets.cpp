#include "platform/secrets.hpp"

#include <libsecret/secret.h>

#include <memory>

#include "core/on_demand.hpp"

namespace quillora::platform {
namespace {

// libsecret (and GLib, GIO, libgcrypt below it), loaded by the first call to the store.
struct SecretLibrary {
    OnDemandLibrary library{"libsecret-1.so.0"};
    decltype(&secret_service_get_sync) service_get_sync = nullptr;
    decltype(&secret_service_lookup_sync) service_lookup_sync = nullptr;
    decltype(&secret_service_store_sync) service_store_sync = nullptr;
    decltype(&secret_service_clear_sync) service_clear_sync = nullptr;
    decltype(&secret_value_new) value_new = nullptr;
    decltype(&secret_value_get) value_get = nullptr;
    decltype(&secret_value_unref) value_unref = nullptr;
    decltype(&g_object_unref) object_unref = nullptr;
    decltype(&g_hash_table_new_full) hash_table_new_full = nullptr;
    decltype(&g_hash_table_insert) hash_table_insert = nullptr;
    decltype(&g_hash_table_unref) hash_table_unref = nullptr;
    decltype(&g_str_hash) str_hash = nullptr;
    decltype(&g_str_equal) str_equal = nullptr;
    decltype(&g_strdup) strdup = nullptr;
    decltype(&g_free) free = nullptr;
    decltype(&g_clear_error) clear_error = nullptr;

    SecretLibrary() {
        library.bind(service_get_sync, "secret_service_get_sync");
        library.bind(service_lookup_sync, "secret_service_lookup_sync");
        library.bind(service_store_sync, "secret_service_store_sync");
        library.bind(service_clear_sync, "secret_service_clear_sync");
        library.bind(value_new, "secret_value_new");
        library.bind(value_get, "secret_value_get");
        library.bind(value_unref, "secret_value_unref");
        library.bind(object_unref, "g_object_unref");
        library.bind(hash_table_new_full, "g_hash_table_new_full");
        library.bind(hash_table_insert, "g_hash_table_insert");
        library.bind(hash_table_unref, "g_hash_table_unref");
        library.bind(str_hash, "g_str_hash");
        library.bind(str_equal, "g_str_equal");
        library.bind(strdup, "g_strdup");
        library.bind(free, "g_free");
        library.bind(clear_error, "g_clear_error");
    }
};

const SecretLibrary& secret_library() {
    static const SecretLibrary loaded;
    return loaded;
}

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
    void operator()(gpointer p) const { secret_library().object_unref(p); }
};
struct HashTableDeleter {
    void operator()(GHashTable* p) const { secret_library().hash_table_unref(p); }
};

using ServicePtr = std::unique_ptr<SecretService, GObjectDeleter>;
using Attributes = std::unique_ptr<GHashTable, HashTableDeleter>;

std::string take_message(GError*& error, const char* fallback) {
    std::string text = error ? error->message : fallback;
    secret_library().clear_error(&error);
    return text;
}

// Opening the entry means reaching the service with a session: this is where a missing bus or a
// missing keyring daemon shows.
SecretResult<ServicePtr> open_service(std::string_view user) {
    // D-Bus strings cannot hold NUL; cutting the name there would address another entry.
    if (user.find('\0') != std::string_view::npos)
        return std::unexpected(SecretStoreError{true, "the user name holds a NUL character"});
    const SecretLibrary& lib = secret_library();
    if (!lib.library.ok()) return std::unexpected(SecretStoreError{true, lib.library.error()});
    GError* error = nullptr;
    SecretService* service = lib.service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (!service) return std::unexpected(SecretStoreError{true, take_message(error, "no Secret Service")});
    return ServicePtr(service);
}

Attributes attributes(const std::string& service, const std::string& user) {
    const SecretLibrary& lib = secret_library();
    GHashTable* table = lib.hash_table_new_full(lib.str_hash, lib.str_equal, lib.free, lib.free);
    lib.hash_table_insert(table, lib.strdup("service"), lib.strdup(service.c_str()));
    lib.hash_table_insert(table, lib.strdup("user"), lib.strdup(user.c_str()));
    return Attributes(table);
}

}  // namespace

SecretResult<std::optional<std::string>> secret_lookup(std::string_view service_name, std::string_view user) {
    auto service = open_service(user);
    if (!service) return std::unexpected(service.error());
    auto attrs = attributes(std::string(service_name), std::string(user));
    GError* error = nullptr;
    const SecretLibrary& lib = secret_library();
    SecretValue* value = lib.service_lookup_sync(service->get(), credential_schema(), attrs.get(), nullptr, &error);
    if (error) return std::unexpected(SecretStoreError{false, take_message(error, "")});
    if (!value) return std::optional<std::string>();
    gsize length = 0;
    const gchar* bytes = lib.value_get(value, &length);
    std::string secret(bytes ? bytes : "", bytes ? length : 0);
    lib.value_unref(value);
    return std::optional<std::string>(std::move(secret));
}

SecretResult<void> secret_store(std::string_view service_name, std::string_view user, std::string_view label,
                                std::string_view secret) {
    auto service = open_service(user);
    if (!service) return std::unexpected(service.error());
    auto attrs = attributes(std::string(service_name), std::string(user));
    const SecretLibrary& lib = secret_library();
    SecretValue* value = lib.value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    GError* error = nullptr;
    std::string label_text(label);
    gboolean stored = lib.service_store_sync(service->get(), credential_schema(), attrs.get(),
                                             SECRET_COLLECTION_DEFAULT, label_text.c_str(), value, nullptr, &error);
    lib.value_unref(value);
    if (!stored) return std::unexpected(SecretStoreError{false, take_message(error, "the secret was not stored")});
    return {};
}

SecretResult<void> secret_clear(std::string_view service_name, std::string_view user) {
    auto service = open_service(user);
    if (!service) return std::unexpected(service.error());
    auto attrs = attributes(std::string(service_name), std::string(user));
    GError* error = nullptr;
    // FALSE without an error means nothing matched, which is what the caller wanted.
    secret_library().service_clear_sync(service->get(), credential_schema(), attrs.get(), nullptr, &error);
    if (error) return std::unexpected(SecretStoreError{false, take_message(error, "")});
    return {};
}

}  // namespace quillora::platform
