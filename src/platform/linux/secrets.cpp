/*
 * Looks up, stores and clears secrets through libsecret, whose functions are reached through a
 * library object loaded at run time. The three public functions take the same path: open_service
 * checks the user name, loads the library and opens a session, attributes builds the table that
 * addresses the entry, and one blocking libsecret call does the work. Failures inside open_service
 * set unavailable to true, those of the later call set it to false. open_service has to come
 * first, since the other helpers and the deleters call into the library without testing that it
 * loaded.
 */
#include "platform/secrets.hpp"

#include <libsecret/secret.h>

#include <memory>

#include "core/on_demand.hpp"

namespace quillora::platform {
namespace {

// libsecret (and GLib, GIO, libgcrypt below it), loaded by the first call to the store.
struct SecretLibrary {
    OnDemandLibrary library{"libsecret-1.so.0"};
    QUILLORA_ON_DEMAND(service_get_sync, secret_service_get_sync);
    QUILLORA_ON_DEMAND(service_lookup_sync, secret_service_lookup_sync);
    QUILLORA_ON_DEMAND(service_store_sync, secret_service_store_sync);
    QUILLORA_ON_DEMAND(service_clear_sync, secret_service_clear_sync);
    QUILLORA_ON_DEMAND(value_new, secret_value_new);
    QUILLORA_ON_DEMAND(value_get, secret_value_get);
    QUILLORA_ON_DEMAND(value_unref, secret_value_unref);
    QUILLORA_ON_DEMAND(object_unref, g_object_unref);
    QUILLORA_ON_DEMAND(hash_table_new_full, g_hash_table_new_full);
    QUILLORA_ON_DEMAND(hash_table_insert, g_hash_table_insert);
    QUILLORA_ON_DEMAND(hash_table_unref, g_hash_table_unref);
    QUILLORA_ON_DEMAND(str_hash, g_str_hash);
    QUILLORA_ON_DEMAND(str_equal, g_str_equal);
    QUILLORA_ON_DEMAND(strdup, g_strdup);
    QUILLORA_ON_DEMAND(free, g_free);
    QUILLORA_ON_DEMAND(clear_error, g_clear_error);
};

// Constructed on the first call, once even when threads race for it; later calls get the same
// object.
const SecretLibrary& secret_library() {
    static const SecretLibrary loaded;
    return loaded;
}

// With SECRET_SCHEMA_NONE libsecret matches the schema name as well as the attributes, so under a
// changed name entries stored earlier would not be found. The attribute names have to equal the
// keys that attributes() inserts, and the null name ends the list.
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

// Copies the message before clear_error frees it and nulls the caller's pointer. The fallback
// covers a call that failed without setting an error.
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
    // A failed load ends here, before any libsecret or GLib function is called.
    if (!lib.library.ok()) return std::unexpected(SecretStoreError{true, lib.library.error()});
    GError* error = nullptr;
    SecretService* service = lib.service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (!service) return std::unexpected(SecretStoreError{true, take_message(error, "no Secret Service")});
    // The call handed us a reference of our own, which ServicePtr now releases.
    return ServicePtr(service);
}

Attributes attributes(const std::string& service, const std::string& user) {
    const SecretLibrary& lib = secret_library();
    // The table frees both keys and values with g_free, so even the literal keys go in as g_strdup
    // copies.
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
    // A null value has two meanings, so the error is tested first: with an error the lookup
    // failed, without one no entry matched.
    if (error) return std::unexpected(SecretStoreError{false, take_message(error, "")});
    if (!value) return std::optional<std::string>();
    gsize length = 0;
    const gchar* bytes = lib.value_get(value, &length);
    // The bytes belong to the value, so they are copied before the unref. The explicit length
    // keeps NUL bytes inside a secret, and an entry with an empty secret gives an empty string,
    // not an empty optional.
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
    // The length goes along because a string_view need not end in NUL.
    SecretValue* value = lib.value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    GError* error = nullptr;
    // libsecret wants a NUL-terminated label, which the view does not promise.
    std::string label_text(label);
    gboolean stored = lib.service_store_sync(service->get(), credential_schema(), attrs.get(),
                                             SECRET_COLLECTION_DEFAULT, label_text.c_str(), value, nullptr, &error);
    // Our reference is dropped before the result is tested, so success and failure both release
    // it.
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
