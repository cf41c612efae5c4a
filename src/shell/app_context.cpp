/*
 * Assembles the program's fixed description from constants compiled in here, and answers the
 * questions the shell then asks of it. build_app_context runs first: it checks the version text,
 * fills in the window, composes the page policy and grants the listed operations to that window.
 * The lookups afterwards only read the finished context. A page's policy is derived on request, by
 * splitting the stored text again and adding that page's script hashes from the asset table.
 */
#include "shell/app_context.hpp"

#include <fmt/format.h>

#include <charconv>
#include <stdexcept>

namespace quillora::shell {

namespace {

// Source groups of the policy, by role. The bridge and the pages share our one custom origin here;
// the asset scheme is never served but stays named, as the policy lists it.
constexpr std::string_view kBridgeSources = "quillora://localhost";
constexpr std::string_view kPageSources = "quillora:";
constexpr std::string_view kAssetSources = "asset:";

// The script-src entry allows no inline code, so an inline script runs only once page_policy has
// added its hash. The joining text must stay "; ", because policy_with_script_sources splits on
// exactly that.
std::string build_policy() {
    const std::pair<std::string_view, std::string> directives[] = {
        {"default-src", fmt::format("'self' {} {}", kBridgeSources, kPageSources)},
        {"script-src", "'self'"},
        {"style-src", "'self' 'unsafe-inline'"},
        {"img-src", fmt::format("'self' {} blob: data:", kAssetSources)},
        {"media-src", fmt::format("'self' {} blob: data:", kAssetSources)},
        {"frame-src", "'self' blob: data:"},
        {"font-src", "'self' data:"},
        {"connect-src", fmt::format("'self' {} {}", kBridgeSources, kPageSources)},
        {"worker-src", "'self' blob:"},
        {"object-src", "'none'"},
        {"base-uri", "'self'"},
    };
    std::string out;
    for (const auto& [name, sources] : directives) {
        if (!out.empty()) out += "; ";
        out += fmt::format("{} {}", name, sources);
    }
    return out;
}

// What the page may ask of the shell beyond the backend commands: what the title bar needs, and
// the page's word that its start-up is done.
constexpr std::string_view kGrantedOps[] = {
    "app.version",
    "app.ready",
    "channel.close",
    "window.minimize",
    "window.toggle_maximize",
    "window.is_maximized",
    "window.is_minimized",
    "window.start_dragging",
    "window.start_resize_dragging",
    "window.close",
};

}  // namespace

// Accepts exactly three decimal numbers with dots between: "1.2.3" gives 1, 2 and 3, while "1.2",
// "1.2.3-beta" and a number too large for unsigned fail. from_chars skips no space and takes no
// sign here, so those fail too.
Result<SemanticVersion> parse_semantic_version(std::string_view text) {
    SemanticVersion v;
    unsigned* parts[] = {&v.major, &v.minor, &v.patch};
    const char* p = text.data();
    const char* end = text.data() + text.size();
    for (int i = 0; i < 3; ++i) {
        auto [next, ec] = std::from_chars(p, end, *parts[i]);
        if (ec != std::errc() || next == p) return fail(fmt::format("invalid version '{}'", text));
        p = next;
        if (i < 2) {
            if (p == end || *p != '.') return fail(fmt::format("invalid version '{}'", text));
            ++p;
        }
    }
    if (p != end) return fail(fmt::format("invalid version '{}'", text));
    return v;
}

const WindowDescription* ApplicationContext::window(std::string_view label) const {
    for (const auto& w : windows)
        if (w.label == label) return &w;
    return nullptr;
}

bool ApplicationContext::is_granted(std::string_view op, std::string_view window_label) const {
    for (const auto& p : permissions)
        if (p.op == op && p.window == window_label) return true;
    return false;
}

// Copies the policy one directive at a time and extends the matching one in place: with the source
// 'sha256-x', "script-src 'self'; img-src data:" becomes "script-src 'self' 'sha256-x'; img-src
// data:". A policy without that directive comes back unchanged.
std::string policy_with_script_sources(std::string_view policy, std::span<const std::string_view> sources) {
    std::string out;
    std::size_t start = 0;
    while (start <= policy.size()) {
        std::size_t end = policy.find("; ", start);
        std::string_view directive =
            policy.substr(start, end == std::string_view::npos ? policy.size() - start : end - start);
        if (!out.empty()) out += "; ";
        out += directive;
        if (directive.starts_with("script-src"))
            for (auto s : sources) (out += ' ') += s;
        if (end == std::string_view::npos) break;
        start = end + 2;
    }
    return out;
}

std::string ApplicationContext::page_policy(std::string_view page) const {
    auto hashes = assets.page_hashes(page);
    return policy_with_script_sources(content_security_policy, hashes);
}

// Throws when QUILLORA_VERSION does not parse; the start-up thread catches that and leaves its job
// without a context, which ends the program.
ApplicationContext build_app_context(EmbeddedAssetTable assets) {
    const std::string version = QUILLORA_VERSION;
    auto parsed = parse_semantic_version(version);
    if (!parsed) throw std::runtime_error(parsed.error());

    WindowDescription main;
    main.label = "main";
    main.page = "/index.html";
    main.title = "Quillora";
    main.width = 1440;
    main.height = 900;
    main.min_width = 420;
    main.min_height = 320;
    main.decorated = false;  // the page draws its own title bar

    ApplicationContext context{
        .identifier = "com.quillora.desktop",
        .product_name = "quillora",
        .version = version,
        .windows = {main},
        .content_security_policy = build_policy(),
        .package = {"quillora", *parsed, version,
                    "Quillora - Modern dual-pane SFTP and FTP client with integrated SSH terminal"},
        .assets = assets,
        .permissions = {},
    };
    // The stored views stay valid because they point at string literals. The label must equal
    // main.label, since is_granted compares both names exactly.
    for (auto op : kGrantedOps) context.permissions.push_back({op, "main"});
    return context;
}

}  // namespace quillora::shell
