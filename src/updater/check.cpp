/*
 * Asks the update service about the running version and turns its answer into a result for the
 * caller. check_for_updates fetches the body, parse_update_response reduces an object or an array
 * to the same five value pointers, and read_fields checks and copies them. An answer that parses
 * also replaces the stored offer, which a mutex guards and which the download later compares with
 * its own address. The service alone decides whether there is an update: a 204 means none, and a
 * success answer that parses counts as one without the versions being compared here.
 */
#include "updater/check.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>

#include <array>
#include <bitset>
#include <mutex>

#include "core/log.hpp"
#include "core/text.hpp"
#include "updater/http_client.hpp"
#include "updater/rules.hpp"

namespace quillora {
namespace {

constexpr const char* kTarget = "app_lib::commands::updater";

// The order matters: it is the order of the array form, read_fields takes version and url from
// places 0 and 1 as the required ones, and seen_ uses the same indexes.
constexpr std::array<std::string_view, 5> kKeys = {"version", "url", "notes", "pub_date", "signature"};

int key_index(std::string_view key) {
    for (std::size_t i = 0; i < kKeys.size(); ++i)
        if (kKeys[i] == key) return static_cast<int>(i);
    // Keys outside the five are no error; they are simply not tracked for repeats.
    return -1;
}

// Finds a key of the answer given twice at the top level, which the parsed tree no longer shows.
class RepeatedKeyFinder {
public:
    // Boost.JSON's basic_parser requires these limits of its handler. The largest size_t amounts
    // to no limit, so this pass does not reject a body for its size.
    constexpr static std::size_t max_object_size = std::size_t(-1);
    constexpr static std::size_t max_array_size = std::size_t(-1);
    constexpr static std::size_t max_key_size = std::size_t(-1);
    constexpr static std::size_t max_string_size = std::size_t(-1);

    // Views an entry of kKeys rather than key_, so it stays valid after the parser and this
    // handler are destroyed.
    std::optional<std::string_view> repeated;

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }
    bool on_array_begin(json::error_code&) { return open(false); }
    bool on_array_end(std::size_t, json::error_code&) { return close(); }
    bool on_object_begin(json::error_code&) { return open(true); }
    bool on_object_end(std::size_t, json::error_code&) { return close(); }
    bool on_string_part(json::string_view, std::size_t, json::error_code&) { return true; }
    bool on_string(json::string_view, std::size_t, json::error_code&) { return true; }
    // The parser may deliver a key in pieces: the earlier ones arrive here, the last in on_key.
    // "ver" and "sion" must be joined before the name can be compared.
    bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
        key_.append(s.data(), s.size());
        return true;
    }
    bool on_key(json::string_view s, std::size_t, json::error_code& ec) {
        key_.append(s.data(), s.size());
        // Only direct keys of the outermost object count. In {"url": "a", "x": {"url": "b"}} the
        // second url is met at depth 2 and is not a repeat.
        if (depth_ == 1 && top_is_object_) {
            const int index = key_index(key_);
            if (index >= 0 && seen_.test(static_cast<std::size_t>(index))) {
                repeated = kKeys[static_cast<std::size_t>(index)];
                // Setting the error and returning false ends the parse at the first repeat. The
                // code itself is not reported; repeated_key looks only at `repeated`.
                ec = json::error::syntax;
                key_.clear();
                return false;
            }
            if (index >= 0) seen_.set(static_cast<std::size_t>(index));
        }
        key_.clear();
        return true;
    }
    bool on_number_part(json::string_view, json::error_code&) { return true; }
    bool on_int64(std::int64_t, json::string_view, json::error_code&) { return true; }
    bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return true; }
    bool on_double(double, json::string_view, json::error_code&) { return true; }
    bool on_bool(bool, json::error_code&) { return true; }
    bool on_null(json::error_code&) { return true; }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }

private:
    bool open(bool object) {
        // The depth is tested before it is raised, so only the outermost container sets
        // top_is_object_, and what is nested inside leaves it alone.
        if (depth_++ == 0) top_is_object_ = object;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }
    int depth_ = 0;
    bool top_is_object_ = false;
    std::string key_;
    std::bitset<kKeys.size()> seen_;
};

// A second pass over a body that json::parse has already accepted, which is why `ec` is not looked
// at. The `false` tells the parser that no more input follows.
std::optional<std::string_view> repeated_key(std::string_view body) {
    json::basic_parser<RepeatedKeyFinder> parser{json::parse_options{}};
    json::error_code ec;
    parser.write_some(false, body.data(), body.size(), ec);
    return parser.handler().repeated;
}

Result<std::string> text_value(const json::value& v) {
    if (!v.is_string()) return fail(invalid_type_message(v, "a string"));
    return std::string(v.get_string());
}

Result<std::optional<std::string>> optional_text_value(const json::value* v) {
    // A missing key and a JSON null both give an empty optional. Any other value that is not a
    // string, such as 5, is an error rather than being dropped.
    if (!v || v->is_null()) return std::optional<std::string>();
    auto text = text_value(*v);
    if (!text) return fail(text.error());
    return std::optional<std::string>(std::move(*text));
}

// The five values, wherever they came from; a missing one is null for the optional keys.
Result<UpdateServerResponse> read_fields(const std::array<const json::value*, 5>& values) {
    // A null pointer stands for a missing key. A key present with a JSON null passes this loop and
    // fails in text_value as a wrong type instead.
    for (std::size_t i = 0; i < 2; ++i)
        if (!values[i]) return fail(missing_field_message(kKeys[i]));
    UpdateServerResponse out;
    auto version = text_value(*values[0]);
    if (!version) return fail(version.error());
    auto url = text_value(*values[1]);
    if (!url) return fail(url.error());
    out.version = std::move(*version);
    out.url = std::move(*url);
    // In the order of kKeys from index 2 on, so values[i + 2] belongs to optionals[i].
    std::optional<std::string>* optionals[] = {&out.notes, &out.pub_date, &out.signature};
    for (std::size_t i = 0; i < 3; ++i) {
        auto value = optional_text_value(values[i + 2]);
        if (!value) return fail(value.error());
        *optionals[i] = std::move(*value);
    }
    return out;
}

std::mutex g_offer_mutex;
std::optional<UpdateOffer> g_offer;

// Both versions are the current one and updateAvailable keeps its default of false. The success
// path starts from this result too and overwrites what differs.
UpdateCheckResult no_update(std::string_view current_version) {
    UpdateCheckResult result;
    result.currentVersion = result.latestVersion = std::string(current_version);
    return result;
}

}  // namespace

Result<UpdateServerResponse> parse_update_response(std::string_view body) {
    json::error_code ec;
    json::value doc = json::parse(json::string_view(body.data(), body.size()), ec);
    if (ec) return fail(ec.message());
    // These pointers lead into `doc`, which therefore has to live until read_fields has copied the
    // strings.
    std::array<const json::value*, 5> values{};
    if (const json::object* object = doc.if_object()) {
        if (auto repeated = repeated_key(body)) return fail(fmt::format("duplicate field `{}`", *repeated));
        for (std::size_t i = 0; i < kKeys.size(); ++i) values[i] = object->if_contains(kKeys[i]);
    } else if (const json::array* array = doc.if_array()) {
        // The array form has no names to match, so the length must be exact: absent notes still
        // need a null in their place, and four values are refused.
        if (array->size() != kKeys.size())
            return fail(fmt::format("invalid length {}, expected an array of {} values", array->size(), kKeys.size()));
        for (std::size_t i = 0; i < kKeys.size(); ++i) values[i] = &(*array)[i];
    } else {
        return fail(invalid_type_message(doc, "struct UpdateServerResponse"));
    }
    return read_fields(values);
}

// Returns a reference to the one stored limit, so assigning through it changes the checks that
// start afterwards.
std::chrono::seconds& update_check_limit() {
    static std::chrono::seconds limit{15};
    return limit;
}

Result<UpdateCheckResult> check_for_updates(const UpdateSettings& settings, std::string_view current_version) {
    const std::string address =
        fmt::format("{}/{}/{}/{}", settings.update_endpoint, kUpdatePlatform, kUpdateArch, current_version);
    log_info(kTarget, "Checking for updates at {}", address);
    auto client = build_update_client(static_cast<std::uint64_t>(update_check_limit().count()), current_version);
    if (!client) return fail(client.error());

    std::string body;
    HttpHandlers handlers;
    // A 204 or a failure status is the whole answer: its body is not read.
    handlers.on_head = [](const HttpResponseHead& head) {
        return head.status != 204 && head.status >= 200 && head.status <= 299;
    };
    // Appends to the local `body` by reference, which works because the handlers are used while
    // get() runs. Chunks can end anywhere, so parsing waits for the whole body.
    handlers.on_body = [&body](std::string_view chunk) {
        body.append(chunk);
        return true;
    };
    HttpOutcome outcome = client->get(address, {"Accept: application/json"}, handlers);
    if (!outcome.head)
        return fail(fmt::format("Could not reach update server: {}", outcome.error.value_or("no response")));
    // The status is judged before outcome.error, so a 204 or an HTTP failure is reported as such
    // even if refusing the body also left an error.
    const long status = outcome.head->status;
    if (status == 204) return no_update(current_version);
    if (status < 200 || status > 299) return fail(fmt::format("Update server returned HTTP {}", status));
    if (outcome.error) return fail(fmt::format("Invalid update server response: {}", *outcome.error));
    auto parsed = parse_update_response(body);
    if (!parsed) return fail(fmt::format("Invalid update server response: {}", parsed.error()));

    UpdateCheckResult result = no_update(current_version);
    result.updateAvailable = true;
    result.latestVersion = clean_offered_version(parsed->version);
    result.downloadUrl = parsed->url;
    result.notes = parsed->notes;
    result.pubDate = parsed->pub_date;
    result.signature = parsed->signature;
    // Keeps the address as the service sent it, paired with its signature. A 204 or a failed check
    // returns earlier and leaves the previous offer in place.
    remember_update_offer({parsed->url, parsed->signature});
    return result;
}

void remember_update_offer(UpdateOffer offer) {
    std::lock_guard guard(g_offer_mutex);
    g_offer = std::move(offer);
}

std::optional<UpdateOffer> latest_update_offer() {
    // The copy is made under the lock, so the caller's address and signature belong together even
    // if another check replaces the offer meanwhile.
    std::lock_guard guard(g_offer_mutex);
    return g_offer;
}

}  // namespace quillora
