// The bounds every walk of a server's folders keeps, whatever the protocol: how much one folder
// read may bring, and how deep a walk goes. A server can list a folder without end, or show a
// folder as its own child; neither may grow this process or keep a walk going for ever.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace quillora {

// One folder read stops past either total; an FTP listing counts its lines and their bytes, an
// SFTP read its entries and the bytes of their names.
inline constexpr std::size_t kMaxListingEntries = 2'000'000;
inline constexpr std::size_t kMaxListingBytes = 256 * 1024 * 1024;

// "The server's listing is too large: more than 2000000 lines or 256 MiB"
std::string listing_too_large_text();

// True once a read has brought more than either total.
inline bool listing_too_large(std::size_t entries, std::size_t bytes) {
    return entries > kMaxListingEntries || bytes > kMaxListingBytes;
}

// Walks read folders down to this many levels below the folder they start from, and no folder
// whose path is longer; no real tree goes deeper.
inline constexpr std::size_t kMaxWalkDepth = 256;
inline constexpr std::size_t kMaxWalkPathBytes = 4096;

// `depth`: levels below the walk's first folder (that folder is 0).
inline bool walk_too_deep(std::size_t depth, std::string_view path) {
    return depth > kMaxWalkDepth || path.size() > kMaxWalkPathBytes;
}

// "Folder tree too deep at '{}'": the folder the walk did not read.
std::string walk_too_deep_text(std::string_view path);

}  // namespace quillora
