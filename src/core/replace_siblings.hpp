// The names a whole-file write uses beside its target on a server, and the words its failures
// add. New content goes under `part` and is renamed over the target once whole; where the server
// will not rename onto an existing name, the old file steps aside under `old` first. Both lie in
// the target's own folder (so a rename never crosses file systems), are named for it with a mark
// that says they are not it, and are unique to one write, so two saves of one file never share a
// half-written sibling. They are not hidden: some FTP servers leave hidden names out of listings,
// and the replace must see its sibling there.
#pragma once
#include <string>
#include <string_view>

namespace quillora {

struct ReplaceSiblings {
    std::string part;
    std::string old;
};

// Names of at most 255 bytes whatever the target's name is: a long name is cut, never inside a
// UTF-8 character. The folder part of the target ("/" separated) is kept as it is.
ReplaceSiblings replace_siblings(std::string_view target_path);

// A failure of a write that had to go into the file itself, once it began emptying the file.
std::string in_place_failure(std::string_view text);

// The rename of the finished sibling over the target failed; the target is as it was.
std::string replace_failure(std::string_view target_path, std::string_view reason);
// The old file could not be put back after the new one failed to take its name: both are kept.
std::string replace_stranded(std::string_view target_path, std::string_view old_path, std::string_view part_path,
                             std::string_view reason);

}  // namespace quillora
