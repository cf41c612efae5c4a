// The app's private temporary folder, of this test process alone: tests run in parallel, and one
// that looks there for what the app left behind must see only the files of its own commands.
#pragma once
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <stdexcept>
#include <string>

#include "platform/folders.hpp"

namespace quillora::testing {

inline std::filesystem::path& private_runtime_folder() {
    static std::filesystem::path folder;
    return folder;
}

// Settles the folder for the process, and removes it when the process exits; call it before
// anything asks for the folder.
inline std::filesystem::path use_private_temp_folder() {
    static const std::filesystem::path folder = [] {
        std::string runtime = (std::filesystem::temp_directory_path() / "quillora-test-runtime-XXXXXX").string();
        if (!::mkdtemp(runtime.data())) throw std::runtime_error("cannot make a private runtime folder");
        private_runtime_folder() = runtime;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(private_runtime_folder(), ignored);
        });
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        std::filesystem::path settled = platform::temp_dir();
        if (settled.parent_path() != runtime)
            throw std::logic_error("the temporary folder was settled before: " + settled.string());
        return settled;
    }();
    return folder;
}

}  // namespace quillora::testing
