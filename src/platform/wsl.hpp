// The user's WSL distributions. Linux has none; the Windows rules for reading the registry tool's
// and the WSL tool's output are kept as pure functions.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::platform {

// The distribution names, unique, in order of first appearance. Never fails.
std::vector<std::string> list_wsl_distributions();

// Names from the registry query's output: trimmed lines of at least 16 bytes that begin with
// "DistributionName", each giving its last blank-separated piece.
std::vector<std::string> registry_distribution_names(std::string_view output);

// Names from the WSL listing: UTF-16 little-endian when its second byte is 0, else UTF-8; one
// trimmed, non-empty line each.
std::vector<std::string> wsl_listing_names(std::string_view output);

// The listing's bytes as UTF-8 text: a final odd byte is dropped, unpaired surrogates and invalid
// UTF-8 become U+FFFD.
std::string decode_wsl_listing(std::string_view output);

// The Windows order: the registry first; the WSL listing only when the registry gave no name.
// Each source answers its program's output, or nothing when the program could not start.
using ProgramOutput = std::function<std::optional<std::string>()>;
std::vector<std::string> wsl_distributions_from(const ProgramOutput& registry_query, const ProgramOutput& wsl_listing);

}  // namespace quillora::platform
