// The interface's built files, compiled into the program brotli-compressed, and the rules by which
// a request path finds one of them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillora::shell {

struct AssetEntry {
    std::string_view path;   // "/index.html", "/assets/index-abc.js"; sorted by path
    std::size_t offset = 0;  // of its brotli stream in the blob
    std::size_t size = 0;
    std::size_t raw_size = 0;
};

struct PageHashEntry {
    std::string_view page;
    std::size_t first = 0;  // into AssetData::page_hash_list
    std::size_t count = 0;
};

// Constant data made at build time from the built interface (see ui/scripts/embed-assets.mjs).
struct AssetData {
    std::span<const AssetEntry> entries;
    std::span<const std::uint8_t> blob;
    std::span<const std::string_view> script_hashes;  // "'sha256-...'", one per script file, sorted
    std::span<const PageHashEntry> pages;
    std::span<const std::string_view> page_hash_list;
};

// The generated table of this build.
const AssetData& embedded_asset_data();

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> packed, std::size_t raw_size);

class EmbeddedAssetTable {
public:
    explicit EmbeddedAssetTable(const AssetData& data) : data_(&data) {}

    // The uncompressed bytes; nothing when the path is not stored exactly so, or does not decompress.
    std::optional<std::vector<std::uint8_t>> get(std::string_view path) const;
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> list() const;
    // Every script hash followed by the page's own inline-script hashes (none for other paths).
    std::vector<std::string_view> page_hashes(std::string_view page) const;
    std::size_t size() const { return data_->entries.size(); }

private:
    const AssetData* data_;
};

struct ResolvedAsset {
    std::string path;  // the stored path that answered
    std::vector<std::uint8_t> bytes;
};

// Finds the file for a request path: percent escapes decoded, "" -> index.html, then the path,
// path + ".html", path + "/index.html" and finally "/index.html". Nothing when even that is missing.
std::optional<ResolvedAsset> resolve_asset(const EmbeddedAssetTable& table, std::string_view request_path);

// The decoded form of a request path: one trailing "/" dropped, percent escapes replaced, invalid
// UTF-8 replaced, no leading "/".
std::string normalize_request_path(std::string_view request_path);

std::string_view content_type_for(std::string_view path);

}  // namespace quillora::shell
