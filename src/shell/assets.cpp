/*
 * Serves the interface's files out of constant data in the program. A request path is first
 * normalised, then tried under several stored names; the first that is found and decompresses
 * answers. Nothing is cached: a lookup decompresses into a new buffer that the caller owns, while
 * the table itself is only a pointer to the data. The same data supplies the script hashes that
 * the page policy needs.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

#include "core/log.hpp"
#include "core/text.hpp"

namespace quillora::shell {

namespace {

constexpr const char* kTarget = "app_lib::shell::assets";

// Returns -1 for a character that is no hex digit, because 0 is a valid digit.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> packed, std::size_t raw_size) {
    std::vector<std::uint8_t> out(raw_size);
    // Holds the room available on the way in and the bytes written on the way out. Longer output
    // makes the decoder fail; shorter output is caught by comparing with raw_size.
    std::size_t decoded = raw_size;
    // A zero-length buffer has no valid data() for the decoder; give it one byte of room.
    std::uint8_t spare = 0;
    std::uint8_t* target = raw_size ? out.data() : &spare;
    if (BrotliDecoderDecompress(packed.size(), packed.data(), &decoded, target) != BROTLI_DECODER_RESULT_SUCCESS ||
        decoded != raw_size)
        return std::nullopt;
    return out;
}

std::optional<std::vector<std::uint8_t>> EmbeddedAssetTable::get(std::string_view path) const {
    const auto& entries = data_->entries;
    // The binary search relies on entries being sorted by path. It stops at the first path not
    // less than the wanted one, so equality is tested separately.
    auto it = std::lower_bound(entries.begin(), entries.end(), path,
                               [](const AssetEntry& e, std::string_view p) { return e.path < p; });
    if (it == entries.end() || it->path != path) return std::nullopt;
    // subspan does not check its range, so an entry reaching past the blob counts as not found.
    if (it->offset + it->size > data_->blob.size()) return std::nullopt;
    return brotli_decompress(data_->blob.subspan(it->offset, it->size), it->raw_size);
}

std::vector<std::pair<std::string, std::vector<std::uint8_t>>> EmbeddedAssetTable::list() const {
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> out;
    // An entry that fails to decompress is left out, so the list can be shorter than size().
    for (const auto& e : data_->entries)
        if (auto bytes = get(e.path)) out.emplace_back(std::string(e.path), std::move(*bytes));
    return out;
}

std::vector<std::string_view> EmbeddedAssetTable::page_hashes(std::string_view page) const {
    std::vector<std::string_view> out(data_->script_hashes.begin(), data_->script_hashes.end());
    for (const auto& p : data_->pages) {
        if (p.page != page) continue;
        auto own = data_->page_hash_list.subspan(p.first, p.count);
        out.insert(out.end(), own.begin(), own.end());
    }
    return out;
}

// Turns "/a%20b/" into "a b", and "/" into an empty string. The trailing slash goes before
// decoding and the leading one after it, so an escaped slash survives at the end but not at the
// start. Decoding is a single pass: "%2541" yields "%41".
std::string normalize_request_path(std::string_view request_path) {
    std::string_view path = request_path;
    if (path.ends_with('/')) path.remove_suffix(1);
    std::string decoded;
    decoded.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        // An escape needs two hex digits after the sign, so "%4" at the end or "%zz" is copied as
        // it stands. "%41" gives 4 * 16 + 1 = 65, the letter A.
        if (path[i] == '%' && i + 2 < path.size()) {
            int hi = hex_value(path[i + 1]), lo = hex_value(path[i + 2]);
            if (hi >= 0 && lo >= 0) {
                decoded.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        decoded.push_back(path[i]);
    }
    std::string clean = sanitize_utf8(decoded);
    if (clean.starts_with('/')) clean.erase(0, 1);
    return clean;
}

// For "/settings" the order is "/settings", "/settings.html", "/settings/index.html",
// "/index.html". A missing file is thus answered with the index page, and the returned path tells
// which file the bytes came from.
std::optional<ResolvedAsset> resolve_asset(const EmbeddedAssetTable& table, std::string_view request_path) {
    std::string path = normalize_request_path(request_path);
    if (path.empty()) path = "index.html";
    const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
    for (std::size_t i = 0; i < std::size(candidates); ++i) {
        if (i > 0) log_debug(kTarget, "Asset '{}' not found; trying '{}'", candidates[i - 1], candidates[i]);
        if (auto bytes = table.get(candidates[i])) return ResolvedAsset{candidates[i], std::move(*bytes)};
    }
    return std::nullopt;
}

// The comparison is case-sensitive, so "/A.PNG" falls through to the general binary type.
std::string_view content_type_for(std::string_view path) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {".html", "text/html"},        {".js", "text/javascript"},    {".mjs", "text/javascript"},
        {".css", "text/css"},          {".json", "application/json"}, {".map", "application/json"},
        {".png", "image/png"},         {".svg", "image/svg+xml"},     {".ico", "image/x-icon"},
        {".icns", "image/icns"},       {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},         {".webp", "image/webp"},       {".woff2", "font/woff2"},
        {".woff", "font/woff"},        {".ttf", "font/ttf"},          {".otf", "font/otf"},
        {".wasm", "application/wasm"}, {".txt", "text/plain"},        {".xml", "application/xml"},
    };
    for (const auto& [ext, type] : kTypes)
        if (path.ends_with(ext)) return type;
    return "application/octet-stream";
}

}  // namespace quillora::shell
