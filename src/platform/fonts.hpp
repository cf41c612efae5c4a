// The installed font families offered by the settings, each marked monospace or not by its name.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace quillora::platform {

struct SystemFont {
    std::string name;
    bool is_monospace = false;
};
BOOST_DESCRIBE_STRUCT(SystemFont, (), (name, is_monospace))

// Installed families (fontconfig) plus the six fixed ones, unique, in byte order. Never fails.
std::vector<SystemFont> list_system_fonts();

// The name rule: the lower-cased name contains one of the monospace words.
bool is_monospace_font(std::string_view name);

// The list from family names: unique non-empty names in byte order (upper case before lower
// case), the six fixed families added, each marked by is_monospace_font.
std::vector<SystemFont> build_font_list(const std::vector<std::string>& families);

// The Windows font registry rules, as pure functions: the families named by one line of the
// registry tool's output, and by a whole output (nothing when it is not valid UTF-8).
std::vector<std::string> registry_line_families(std::string_view line);
std::vector<std::string> registry_output_families(std::string_view output);

// Family names as fontconfig reports them (the first family of every installed font).
std::vector<std::string> installed_font_families();

}  // namespace quillora::platform
