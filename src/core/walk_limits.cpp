/*
 * Words the two refusals of a walk, filling the listing's numbers from the same constants the
 * check uses.
 */
#include "core/walk_limits.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace quillora {

std::string listing_too_large_text() {
    // The shift turns bytes into MiB: 268435456 >> 20 is 256.
    return fmt::format("The server's listing is too large: more than {} lines or {} MiB", kMaxListingEntries,
                       kMaxListingBytes >> 20);
}

std::string walk_too_deep_text(std::string_view path) {
    return fmt::format("Folder tree too deep at '{}'", sanitize_utf8(path));
}

}  // namespace quillora
