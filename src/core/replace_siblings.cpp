/*
 * Derives the two sibling names from the target path and one fresh tag, and words the failures of
 * the write that uses them. Nothing here touches a server: the caller does the renaming and picks
 * the message that fits where the files were left.
 */
#include "core/replace_siblings.hpp"

#include <fmt/format.h>

#include "core/uuid.hpp"

namespace quillora {

namespace {

constexpr std::size_t kMostNameBytes = 255;
constexpr std::string_view kMark = ".quillora-";
constexpr std::size_t kTagBytes = 8;  // of a UUID's first group: 8 hexadecimal digits

// The longest start of `name` of at most `room` bytes that ends between UTF-8 characters.
std::string_view cut_at_character(std::string_view name, std::size_t room) {
    if (name.size() <= room) return name;
    // The byte at `end` is the first one cut off. If it continues a character, the cut moves back
    // to that character's start: "aé" with room for 2 bytes gives "a".
    std::size_t end = room;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
    return name.substr(0, end);
}

}  // namespace

ReplaceSiblings replace_siblings(std::string_view target_path) {
    const std::size_t slash = target_path.rfind('/');
    const std::string_view folder =
        slash == std::string_view::npos ? std::string_view() : target_path.substr(0, slash + 1);
    const std::string_view name = slash == std::string_view::npos ? target_path : target_path.substr(slash + 1);
    // Each call draws a new tag, so one write must keep the names it got rather than ask again.
    const std::string tag = new_uuid_v4().substr(0, kTagBytes);
    constexpr std::size_t kSuffixBytes = 5;  // ".part" and ".old" both fit
    // 255 - 10 - 8 - 5 leaves 232 bytes for the target's own name.
    const std::size_t room = kMostNameBytes - kMark.size() - kTagBytes - kSuffixBytes;
    const std::string stem = fmt::format("{}{}{}{}", folder, cut_at_character(name, room), kMark, tag);
    return {stem + ".part", stem + ".old"};
}

std::string in_place_failure(std::string_view text) {
    return fmt::format("{} (the file was being rewritten in place and may now be incomplete)", text);
}

std::string replace_failure(std::string_view target_path, std::string_view reason) {
    return fmt::format("Failed to replace remote file '{}': {}", target_path, reason);
}

std::string replace_stranded(std::string_view target_path, std::string_view old_path, std::string_view part_path,
                             std::string_view reason) {
    return fmt::format(
        "Failed to replace remote file '{}': {}; its previous content is kept in '{}' and the new "
        "content in '{}'",
        target_path, reason, old_path, part_path);
}

}  // namespace quillora
