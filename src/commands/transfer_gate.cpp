// The program's own commands behind which a folder batch sends its files ahead: each file command
// waits at its batch's gate and starts the moment a place is free, without a round trip to the
// page between one file and the next. One call carries the files the page had ready at once; each
// file's start and end go to the page as events, so rows follow the files and not the call. The
// file commands themselves are unchanged.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>

#include "core/command.hpp"
#include "core/dispatcher.hpp"
#include "core/log.hpp"
#include "core/oneshot.hpp"
#include "core/transfer_gate.hpp"

namespace quillora {

// The file commands' own arguments, one object each, passed on as they came; each file command
// checks its own.
struct GatedFiles {
    json::value value;
};

template <>
struct RecordArg<GatedFiles> {
    static constexpr std::string_view name = "CommandArgsList";
    static Result<GatedFiles> read(const json::value& value) {
        if (!value.is_object() && !value.is_array()) return fail(std::string("invalid type: expected a record"));
        return GatedFiles{value};
    }
};

namespace {

struct GateRunArgs {
    std::string gate;
    std::uint32_t width = 0;
    std::string command;
    GatedFiles files;
    std::optional<bool> reopen;
};
BOOST_DESCRIBE_STRUCT(GateRunArgs, (), (gate, width, command, files, reopen))

struct GateWithdrawArgs {
    std::string gate;
    std::optional<std::vector<std::string>> transferIds;
};
BOOST_DESCRIBE_STRUCT(GateWithdrawArgs, (), (gate, transferIds))

constexpr const char* kTarget = "app_lib::commands::transfer_gate";
constexpr std::string_view kStartedEvent = "sftp:gate:started";
constexpr std::string_view kDoneEvent = "sftp:gate:done";
constexpr std::array<std::string_view, 3> kGatedCommands = {"sftp_download", "sftp_upload",
                                                            "sftp_transfer_remote_to_remote"};

struct GateStarted {
    std::string gate;
    std::string transfer_id;
};
BOOST_DESCRIBE_STRUCT(GateStarted, (), (gate, transfer_id))

// How one file of a call ended: its command's error (none when it succeeded), or withdrawn unstarted.
struct GateDone {
    std::string gate;
    std::string transfer_id;
    std::optional<std::string> error;
    bool withdrawn = false;
};
BOOST_DESCRIBE_STRUCT(GateDone, (), (gate, transfer_id, error, withdrawn))

TransferGates& gates() {
    static TransferGates instance;
    return instance;
}

// Gives the place back however the file command ends.
struct Place {
    std::string gate;
    TransferGates::Ticket ticket;
    ~Place() { gates().leave(gate, ticket); }
};

// The size the file command was given, which the page knows from its listing or the crawl.
std::optional<std::uint64_t> file_size(const json::object& file) {
    const json::value* size = file.if_contains("fileSize");
    if (!size) return std::nullopt;
    if (size->is_uint64()) return size->get_uint64();
    if (size->is_int64() && size->get_int64() >= 0) return static_cast<std::uint64_t>(size->get_int64());
    return std::nullopt;
}

// The file command runs inside this file's own task: no hop to a task of its own and back.
awaitable<CommandReply> run_command(CommandContext ctx, std::string name, json::object args) {
    CommandCall call{std::move(name), Payload(json::value(std::move(args))), &ctx.state, &ctx.app, {}};
    co_return co_await run_in_place(std::move(call));
}

struct Call {
    std::string gate;
    std::string command;
    std::vector<GateDone> ends;
    std::atomic<std::size_t> left{0};
    std::shared_ptr<Oneshot<bool>> all_ended;
};

awaitable<void> run_file(CommandContext ctx, std::shared_ptr<Call> call, std::size_t slot, json::object args,
                         TransferGates::Ticket ticket) {
    GateDone& end = call->ends[slot];
    if (co_await TransferGates::turn_of(ticket) == TransferGates::Turn::Withdrawn) {
        end.withdrawn = true;
        ctx.app.emit(kDoneEvent, end);
    } else {
        Place place{call->gate, std::move(ticket)};
        ctx.app.emit(kStartedEvent, GateStarted{call->gate, end.transfer_id});
        auto reply = co_await run_command(ctx, call->command, std::move(args));
        if (!reply.ok) end.error = std::move(reply.error);
        // Before the place goes to the next file: the page sees this end before that start.
        ctx.app.emit(kDoneEvent, end);
    }
    if (call->left.fetch_sub(1) == 1) call->all_ended->try_send(boost::system::error_code{}, true);
}

awaitable<Result<Reply>> gate_run(CommandContext ctx, GateRunArgs args) {
    auto call = std::make_shared<Call>();
    call->gate = args.gate;
    call->command = args.command;
    if (std::find(kGatedCommands.begin(), kGatedCommands.end(), call->command) == kGatedCommands.end())
        co_return fail(fmt::format("Command '{}' cannot wait at a transfer gate", call->command));
    const json::array* files = args.files.value.if_array();
    if (!files || files->empty()) co_return fail(std::string("A gated call needs a list of files"));
    for (const auto& file : *files) {
        const json::value* id = file.is_object() ? file.get_object().if_contains("transferId") : nullptr;
        if (!id || !id->is_string()) co_return fail(std::string("A gated transfer needs its transferId"));
        call->ends.push_back({call->gate, std::string(id->get_string()), std::nullopt, false});
    }
    auto executor = co_await asio::this_coro::executor;
    call->all_ended = std::make_shared<Oneshot<bool>>(executor, 1);
    call->left = files->size();
    // All in line first, in their order; then each waits for its own turn.
    std::vector<TransferGates::Ticket> tickets;
    // Only a call's first file reopens: the rest follow it into the open gate.
    bool reopen = args.reopen.value_or(false);
    for (std::size_t i = 0; i < files->size(); ++i) {
        tickets.push_back(gates().line_up(call->gate, args.width, call->ends[i].transfer_id, executor, reopen,
                                          file_size((*files)[i].get_object())));
        reopen = false;
    }
    for (std::size_t i = 0; i < tickets.size(); ++i) {
        auto file = run_file(ctx, call, i, (*files)[i].get_object(), std::move(tickets[i]));
        asio::co_spawn(executor, std::move(file), asio::detached);
    }
    co_await receive_next(*call->all_ended);
    co_return Reply::value(call->ends);
}

const bool registered = [] {
    register_command<GateRunArgs>("transfer_gate_run", gate_run, CommandScope::Internal);
    register_inline_command<GateWithdrawArgs>(
        "transfer_gate_withdraw",
        [](CommandContext, const GateWithdrawArgs& args) -> Result<Reply> {
            const std::string& gate = args.gate;
            const std::size_t count = gates().withdraw(gate, args.transferIds);
            log_debug(kTarget, "Withdrew {} waiting transfers from gate '{}'", count, gate);
            return Reply::value(static_cast<std::uint64_t>(count));
        },
        CommandScope::Internal);
    return true;
}();

}  // namespace
}  // namespace quillora
