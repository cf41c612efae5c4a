// The update download: fetch the offered package into the private update folder, verify it
// against the offer's signature, unpack it, start its installer and end the application.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/sinks.hpp"
#include "updater/settings.hpp"

namespace quillora {

struct UpdateProgress {
    std::uint64_t downloadedBytes = 0;
    std::uint64_t totalBytes = 0;
    unsigned percent = 0;
    std::string phase;
    std::string message;
};
BOOST_DESCRIBE_STRUCT(UpdateProgress, (), (downloadedBytes, totalBytes, percent, phase, message))

// Where the download reports its progress, and how it ends the application once the installer runs.
struct UpdateSink {
    Sink<UpdateProgress> progress;
    std::function<void(int exit_code)> request_exit;
};

// received × 100 / announced, at most 99 while downloading; 0 when nothing was announced.
unsigned download_percent(std::uint64_t received, std::uint64_t announced);

// Blocks until the installer has started (answering its path) or the download failed; run it on
// the blocking pool.
Result<std::string> download_and_install_update(const UpdateSink& sink, const UpdateSettings& settings,
                                                std::string_view address, std::string_view version,
                                                std::string_view current_version);

// Starts the installer on its own and, 650 ms later, ends the application with exit code 0.
Status launch_installer(const UpdateSink& sink, const std::filesystem::path& installer);

}  // namespace quillora
