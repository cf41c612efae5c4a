// Opening a local file with the desktop's default application for it.
#pragma once
#include <filesystem>

#include "core/result.hpp"

namespace quillora::platform {

// Starts the desktop's opener on the file's absolute path and returns at once: whether the file
// exists or anything can open it is the opener's matter. Failure: the system's text for why the
// opener could not start.
Status open_with_default_app(const std::filesystem::path& path);

}  // namespace quillora::platform
