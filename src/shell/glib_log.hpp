// Routes the records of GLib, GTK and WebKit into the program's log.
#pragma once
#include <glib.h>

#include "core/log.hpp"

namespace quillora::shell {

LogLevel log_level_for(GLogLevelFlags flags);

// Installs the writer once; records keep their GLib domain as the target.
void route_glib_logging();

}  // namespace quillora::shell
