// Files the page offers for download (exported lists) are saved in the user's downloads folder
// under the name the page suggests, never over an existing file.
#pragma once
#include <webkit2/webkit2.h>

#include <filesystem>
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

// Saves every download of our own page there; downloads from anywhere else are cancelled.
void handle_page_downloads(WebKitWebContext* context);

}  // namespace quillora::shell
