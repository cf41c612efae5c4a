/*
 * Holds the process's one UpdateSettings behind a mutex, built from the defaults on first use,
 * copied out to readers and replaced whole by writers.
 */
#include "updater/settings.hpp"

#include <mutex>

namespace quillora {
namespace {

std::mutex g_mutex;

// Call only with g_mutex held, since the reference gives direct access to the shared value.
UpdateSettings& current() {
    static UpdateSettings settings = default_update_settings();
    return settings;
}

}  // namespace

UpdateSettings default_update_settings() {
    return {
        .update_endpoint = "https://updates.quillora.app/update",
        .allowed_update_hosts = {"quillora.app", "www.quillora.app", "github.com", "objects.githubusercontent.com",
                                 "release-assets.githubusercontent.com"},
        .allowed_update_domain = "quillora.app",
        .update_public_key = QUILLORA_UPDATE_PUBLIC_KEY,
    };
}

UpdateSettings update_settings() {
    std::lock_guard guard(g_mutex);
    return current();
}

void set_update_settings(UpdateSettings settings) {
    std::lock_guard guard(g_mutex);
    current() = std::move(settings);
}

}  // namespace quillora
