#include "shell/a11y_bus.hpp"

#include <gio/gio.h>

namespace quillora::shell {

namespace {

// A session bus that never answers must not keep the thread for long; the program does not wait
// for it either way.
constexpr int kAnswerLimitMs = 10000;

gpointer ask_for_address(gpointer) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return nullptr;
    GVariant* answer =
        g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
                                    G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, kAnswerLimitMs, nullptr, nullptr);
    if (answer) g_variant_unref(answer);
    g_object_unref(bus);
    return nullptr;
}

}  // namespace

void start_accessibility_bus_early() {
    const char* known = g_getenv("AT_SPI_BUS_ADDRESS");
    if (known && *known) return;
    g_thread_unref(g_thread_new("a11y_bus", ask_for_address, nullptr));
}

}  // namespace quillora::shell
