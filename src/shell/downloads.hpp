// Files the page offers for download (exported lists) are saved in the user's downloads folder
// under the name the page suggests, never over an existing file; the page hears where each went.
#pragma once
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace quillora::shell {

// The suggested name as one harmless path segment: its last part only, no control characters,
// no leading dots, at most 255 bytes; "download" when nothing is left.
std::string safe_download_name(std::string_view suggested);

// dir/name, or "stem (n).ext" with the first n that names no existing file.
std::filesystem::path free_download_path(const std::filesystem::path& dir, const std::string& name);

// The downloads folder, else ~/Downloads (created when missing).
std::filesystem::path download_folder();

inline constexpr std::string_view kDownloadSavedEvent = "window:download-saved";    // {path}
inline constexpr std::string_view kDownloadFailedEvent = "window:download-failed";  // {error}

// An event for the page: its name and compact JSON payload.
using PageEmit = std::function<void(std::string_view event, std::string payload_json)>;

// Saves every download of our own page there and tells the page the file it wrote, or why it
// wrote none; downloads from anywhere else are cancelled. `emit` lives as long as the context.
void handle_page_downloads(WebKitWebContext* context, const PageEmit* emit);

}  // namespace quillora::shell
