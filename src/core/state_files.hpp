// The app's own state files: one that cannot be used is kept under a free name beside it, so the
// next save never writes over what the user had.
#pragma once
#include <filesystem>
#include <string>

#include "core/result.hpp"

namespace quillora {

// The whole file, or the system's reason it cannot be read. A FIFO, socket or device is refused
// ("Not a regular file") without waiting for a writer or reading an endless device.
Result<std::string> read_regular_file(const std::filesystem::path& path);
// The same for a text file, which must be valid UTF-8.
Result<std::string> read_utf8_file(const std::filesystem::path& path);

// Renames `path` to "<path>.bak", or "<path>.bak.1", ".bak.2", ... when that is taken; answers the
// name it now has, or the system's reason it could not be moved.
Result<std::filesystem::path> move_aside(const std::filesystem::path& path);

}  // namespace quillora
