// Transfer gates: a batch sends its next files ahead of their turn, and each gate lets at most
// `width` of them run at once, in the order they came, starting the next the moment one ends.
// Small files may also run beside those places, up to kSmallFilesAtOnce in all: such a file's
// time goes to the round trips of its opening and closing rather than to its bytes, so a few more
// of them in flight fill the link where the setting's few would leave it idle between answers.
// None passes the file at the front of the line, so a large one is never held up by small ones
// behind it, and files still start in the order they came.
// Files still waiting can be withdrawn (a pause, a cancel) and are then never started. Withdrawing
// all of a gate's files also closes it: a file that reaches it later (one sent just before the
// pause) is withdrawn at once, until a call reopens the gate.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/runtime.hpp"

namespace quillora {

class TransferGates {
public:
    enum class Turn { Go, Withdrawn };
    // The most bytes of a file that may run beside the gate's places, and how many files may run
    // at once when small ones do.
    static constexpr std::uint64_t kSmallFile = 65'536;
    static constexpr std::size_t kSmallFilesAtOnce = 12;

    // A file's place in line; it holds Go at once when one of the gate's places was free.
    class Slot {
    public:
        explicit Slot(asio::any_io_executor executor) : executor_(std::move(executor)) {}
        // The turn, once: a waiting file resumes on its executor as a continuation of the caller,
        // so the next file starts on the thread the last one ended on instead of waking another.
        void give(Turn turn);
        awaitable<Turn> wait();
        // Whether the file went beside the gate's places (its leave() gives back that place).
        bool beside() const { return beside_; }

    private:
        friend class TransferGates;
        bool beside_ = false;
        std::mutex mutex_;
        std::optional<Turn> turn_;
        std::move_only_function<void(Turn)> waiter_;
        asio::any_io_executor executor_;
    };
    using Ticket = std::shared_ptr<Slot>;

    // Lines the file up behind those already waiting (files of one call keep their order) for one
    // of the gate's `width` places (at least one), or, for a file of `size` at most kSmallFile,
    // one beside them. Every Go must be followed by exactly one leave() with its ticket.
    // `reopen` opens a closed gate first.
    Ticket line_up(const std::string& gate, std::size_t width, std::string transfer_id, asio::any_io_executor executor,
                   bool reopen = false, std::optional<std::uint64_t> size = std::nullopt);
    // Go once a place is the file's, Withdrawn when it was taken back first.
    static awaitable<Turn> turn_of(Ticket ticket);
    // Both in one.
    awaitable<Turn> enter(std::string gate, std::size_t width, std::string transfer_id, bool reopen = false);
    // Frees the place (one of the gate's, or the one beside them `ticket` holds) and gives it to
    // the first file waiting.
    void leave(const std::string& gate, const Ticket& ticket = nullptr);
    // Withdraws the waiting files of `ids`, or all of the gate's and closes it; answers how many.
    std::size_t withdraw(const std::string& gate, const std::optional<std::vector<std::string>>& ids);

    // Files waiting in, and running through, one gate (0 for a gate that is gone), those beside
    // its places included.
    std::size_t waiting(const std::string& gate) const;
    std::size_t running(const std::string& gate) const;

private:
    struct Waiter {
        std::string transfer_id;
        Ticket turn;
        bool small = false;
    };
    struct Gate {
        std::size_t width = 1;
        std::size_t running = 0;  // in the gate's places
        std::size_t beside = 0;   // small files beside them
        std::deque<Waiter> waiting;
    };
    // Whether the file at the front may start now, and beside the places: none when it may not.
    static std::optional<bool> place_for(const Gate& g, bool small);
    static void take_place(Gate& g, const Ticket& ticket, bool beside);
    void forget_if_idle(const std::string& gate);

    mutable std::mutex mutex_;
    std::unordered_map<std::string, Gate> gates_;
    std::unordered_set<std::string> closed_;
};

}  // namespace quillora
