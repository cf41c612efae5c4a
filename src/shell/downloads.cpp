/*
 * Decides which downloads a WebKit context may make, where they are written and what the page is
 * told. Accepted downloads get handlers for choosing a destination, failing and finishing; these
 * share state through data attached to the download object, namely the target path and a failure
 * mark. The name comes from the page's suggestion, reduced to one path segment and numbered if
 * taken. Results go back through the emit callback, which is borrowed and not owned.
 */
#include "shell/downloads.hpp"

#include "core/log.hpp"
#include "shell/events.hpp"
#include "platform/dialogs.hpp"
#include "platform/folders.hpp"
#include "webext/navigation.hpp"

namespace quillora::shell {

namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "app_lib::shell";
constexpr std::size_t kMaxName = 255;
constexpr const char* kTargetKey = "quillora-target";
constexpr const char* kFailedKey = "quillora-failed";

// Only our page's own documents: blob addresses it made and inline data.
bool from_own_page(std::string_view uri) {
    // A blob address wraps the address of the page that made it, so the test runs on what follows
    // the five-character prefix.
    if (uri.starts_with("blob:")) return is_own_page(uri.substr(5));
    return uri.starts_with("data:") || is_own_page(uri);
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
    const fs::path dir = download_folder();
    const fs::path target = free_download_path(dir, safe_download_name(suggested ? suggested : ""));
    gchar* uri = g_filename_to_uri(target.c_str(), nullptr, nullptr);
    if (!uri) {
        log_error(kTarget, "Cannot save download as '{}'", target.string());
        // Cancelling makes WebKit emit "failed", so on_failed reports it to the page.
        webkit_download_cancel(download);
        return TRUE;
    }
    // Another file may take the name after free_download_path looked; the download then fails
    // instead of replacing it.
    webkit_download_set_allow_overwrite(download, FALSE);
    webkit_download_set_destination(download, uri);
    g_free(uri);
    // The download owns this copy and frees it with itself; on_finished reads the path from here.
    g_object_set_data_full(G_OBJECT(download), kTargetKey, g_strdup(target.c_str()), g_free);
    log_info(kTarget, "Saving download to '{}'", target.string());
    return TRUE;
}

void on_failed(WebKitDownload* download, GError* error, gpointer data) {
    const std::string message = error ? error->message : "unknown error";
    log_error(kTarget, "Download failed: {}", message);
    // Set so that the "finished" signal that follows does not announce a saved file.
    g_object_set_data(G_OBJECT(download), kFailedKey, GINT_TO_POINTER(1));
    (*static_cast<const PageEmit*>(data))(kDownloadFailedEvent, "{\"error\":" + json_quote(message) + "}");
}

// Comes after "failed" too: only a download that did not fail was written whole.
void on_finished(WebKitDownload* download, gpointer data) {
    if (g_object_get_data(G_OBJECT(download), kFailedKey)) return;
    const auto* target = static_cast<const char*>(g_object_get_data(G_OBJECT(download), kTargetKey));
    if (!target) return;
    (*static_cast<const PageEmit*>(data))(kDownloadSavedEvent, "{\"path\":" + json_quote(target) + "}");
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer emit) {
    WebKitURIRequest* request = webkit_download_get_request(download);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (!uri || !from_own_page(uri)) {
        log_warn(kTarget, "Refused download of '{}'", uri ? uri : "");
        // No handlers are connected yet, so the page gets no event for a refused download.
        webkit_download_cancel(download);
        return;
    }
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
    g_signal_connect(download, "failed", G_CALLBACK(on_failed), emit);
    g_signal_connect(download, "finished", G_CALLBACK(on_finished), emit);
}

}  // namespace

std::string safe_download_name(std::string_view suggested) {
    // Both separators count, so "..\lists\a.csv" and "../lists/a.csv" both become "a.csv".
    const auto slash = suggested.find_last_of("/\\");
    if (slash != std::string_view::npos) suggested.remove_prefix(slash + 1);
    std::string name;
    for (char c : suggested)
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) name += c;
    // Runs after control characters are gone, so none can shield a leading dot. ".profile" becomes
    // "profile", and "..." becomes empty and ends as "download".
    const auto start = name.find_first_not_of(". ");
    name = start == std::string::npos ? std::string() : name.substr(start);
    if (name.size() > kMaxName) {
        // Cut at a character boundary: never inside a UTF-8 sequence.
        std::size_t cut = kMaxName;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name.resize(cut);
    }
    return name.empty() ? std::string("download") : name;
}

fs::path free_download_path(const fs::path& dir, const std::string& name) {
    std::error_code ec;
    fs::path candidate = dir / name;
    // symlink_status does not follow links, so a dangling link counts as taken. A lookup that
    // fails for another reason reads as free.
    if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
    const fs::path as_path(name);
    // Only the last extension is split off: "list.tar.gz" becomes "list.tar (1).gz".
    const std::string stem = as_path.stem().string();
    const std::string ext = as_path.extension().string();
    for (int n = 1;; ++n) {
        candidate = dir / (stem + " (" + std::to_string(n) + ")" + ext);
        if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
    }
}

fs::path download_folder() {
    if (auto dir = platform::downloads_dir()) return *dir;
    const fs::path home = platform::home_dir().value_or(fs::path(g_get_home_dir()));
    fs::path dir = home / "Downloads";
    std::error_code ec;
    // The error code keeps a failure from throwing; the path is returned either way.
    fs::create_directories(dir, ec);
    return dir;
}

void handle_page_downloads(WebKitWebContext* context, const PageEmit* emit) {
    // The signal API takes an untyped mutable pointer; the handlers cast it back to const.
    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), const_cast<PageEmit*>(emit));
}

}  // namespace quillora::shell
