// The update check: ask the update service whether a release should be installed, and remember the
// offered address with its signature for the download.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "updater/settings.hpp"

namespace quillora {

// The service's answer: an object with these keys, or an array of the five values in this order.
struct UpdateServerResponse {
    std::string version;
    std::string url;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::optional<std::string> signature;
};

// The JSON reader's description of what is wrong with the body when it is no valid answer.
Result<UpdateServerResponse> parse_update_response(std::string_view body);

struct UpdateCheckResult {
    bool updateAvailable = false;
    std::string currentVersion;
    std::string latestVersion;
    std::optional<std::string> downloadUrl;
    std::optional<std::string> notes;
    std::optional<std::string> pubDate;
    std::optional<std::string> signature;
    std::string platform = kUpdatePlatform;
    std::string arch = kUpdateArch;
};
BOOST_DESCRIBE_STRUCT(UpdateCheckResult, (),
                      (updateAvailable, currentVersion, latestVersion, downloadUrl, notes, pubDate, signature, platform,
                       arch))

// The check itself, blocking (run it on the blocking pool).
Result<UpdateCheckResult> check_for_updates(const UpdateSettings& settings, std::string_view current_version);
// How long one check may take in all (15 s); tests shorten it.
std::chrono::seconds& update_check_limit();

// The address and signature of the latest answer that parsed.
struct UpdateOffer {
    std::string url;
    std::optional<std::string> signature;
};
void remember_update_offer(UpdateOffer offer);
std::optional<UpdateOffer> latest_update_offer();

}  // namespace quillora
