// The fixed description of the program the window is built from: identity, the one window, the
// page policy, the shell operations the page may call, and the embedded interface.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "shell/assets.hpp"
#include "webext/navigation.hpp"

namespace quillora::shell {

struct SemanticVersion {
    unsigned major = 0, minor = 0, patch = 0;
};

struct WindowDescription {
    std::string label;
    std::string page;  // a path inside the asset table
    std::string title;
    int width = 0, height = 0;
    int min_width = 0, min_height = 0;
    bool centred = true;
    bool resizable = true, maximizable = true, minimizable = true, closable = true;
    bool decorated = true;
    bool shadow = true;
    bool visible = true;
    bool focus = true;
    bool maximized = false, fullscreen = false;
    bool transparent = false;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool native_file_drop = false;
    bool zoom_hotkeys = false;
};

struct PackageInformation {
    std::string name;
    SemanticVersion version;
    std::string version_text;
    std::string description;
};

// A page-callable shell operation granted to a window; only pages of our own origin may call it.
struct GrantedOperation {
    std::string_view op;
    std::string_view window;
};

struct ApplicationContext {
    std::string identifier;
    std::string product_name;
    std::string version;
    std::vector<WindowDescription> windows;
    std::string content_security_policy;
    PackageInformation package;
    EmbeddedAssetTable assets;
    std::vector<GrantedOperation> permissions;

    const WindowDescription* window(std::string_view label) const;
    bool is_granted(std::string_view op, std::string_view window_label) const;
    // The policy for one served page: the page's hashes joined to "script-src".
    std::string page_policy(std::string_view page) const;
};

// Runs once, on the start-up thread; takes ownership of the table.
ApplicationContext build_app_context(EmbeddedAssetTable assets);

// The policy with extra sources appended to "script-src".
std::string policy_with_script_sources(std::string_view policy, std::span<const std::string_view> sources);

Result<SemanticVersion> parse_semantic_version(std::string_view text);

}  // namespace quillora::shell
