/*
 * Turns each structured record GLib hands to its writer into one log_record call, with domain and
 * text picked from the record's fields.
 */
#include "shell/glib_log.hpp"

#include <string>

namespace quillora::shell {

// Tests the gravest bits first, so a record flagged both CRITICAL and INFO becomes Error. Custom
// levels end as Debug.
LogLevel log_level_for(GLogLevelFlags flags) {
    if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return LogLevel::Error;
    if (flags & G_LOG_LEVEL_WARNING) return LogLevel::Warn;
    if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return LogLevel::Info;
    return LogLevel::Debug;
}

namespace {

GLogWriterOutput write_record(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer) {
    std::string_view domain = "glib";
    std::string_view message;
    for (gsize i = 0; i < count; ++i) {
        std::string_view key = fields[i].key;
        // A negative length marks a NUL-terminated string. Otherwise the length counts bytes and
        // no NUL is promised, so MESSAGE is cut by it.
        if (fields[i].length >= 0 || !fields[i].value) {
            if (key == "MESSAGE" && fields[i].value)
                message = {static_cast<const char*>(fields[i].value), static_cast<std::size_t>(fields[i].length)};
            continue;
        }
        if (key == "GLIB_DOMAIN")
            domain = static_cast<const char*>(fields[i].value);
        else if (key == "MESSAGE")
            message = static_cast<const char*>(fields[i].value);
    }
    log_record(log_level_for(flags), domain, message);
    return G_LOG_WRITER_HANDLED;
}

}  // namespace

void route_glib_logging() { g_log_set_writer_func(write_record, nullptr, nullptr); }

}  // namespace quillora::shell
