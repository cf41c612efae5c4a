// The time limits of SSH connections. Production values are the defaults; tests shorten the long
// ones before they connect.
#pragma once
#include <chrono>

namespace quillora {

struct SshTimings {
    // Counted in ticks, and only while no host-key question is open.
    std::chrono::milliseconds connect_budget{10'000};
    std::chrono::milliseconds connect_tick{100};
    std::chrono::milliseconds host_key_answer{120'000};
    std::chrono::milliseconds keepalive_interval{15'000};
    int keepalive_max_unanswered = 3;
    // Longest wait of one blocking library step after the handshake (authentication, channel open).
    std::chrono::seconds blocking_step{15};
    // How long a remote search's find or grep command is read.
    std::chrono::seconds search_command{25};
};

SshTimings& ssh_timings();

}  // namespace quillora
