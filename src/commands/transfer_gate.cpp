// The program's own commands behind which a folder batch sends its files ahead: the file command
// waits at its batch's gate and starts the moment a place is free, without a round trip to the
// page between one file and the next. The file commands themselves are unchanged.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/command.hpp"
#include "core/dispatcher.hpp"
#include "core/log.hpp"
#include "core/transfer_gate.hpp"

namespace quillora {
namespace {

constexpr const char* kTarget = "app_lib::commands::transfer_gate";
constexpr std::string_view kStartedEvent = "sftp:gate:started";
constexpr std::array<std::string_view, 3> kGatedCommands = {"sftp_download", "sftp_upload",
                                                            "sftp_transfer_remote_to_remote"};

struct GateStarted {
    std::string gate;
    std::string transfer_id;
};
BOOST_DESCRIBE_STRUCT(GateStarted, (), (gate, transfer_id))

TransferGates& gates() {
    static TransferGates instance;
    return instance;
}

// Gives the place back however the file command ends.
struct Place {
    std::string gate;
    ~Place() { gates().leave(gate); }
};

awaitable<CommandReply> run_command(CommandContext ctx, std::string name, json::object args) {
    auto answer = std::make_shared<Oneshot<CommandReply>>(co_await asio::this_coro::executor, 1);
    CommandCall call{std::move(name), Payload(json::value(std::move(args))), &ctx.state, &ctx.app,
                     [answer](CommandReply reply) { answer->try_send(boost::system::error_code{}, std::move(reply)); }};
    invoke_handler(std::move(call));
    auto [ec, reply] = co_await receive_next(*answer);
    if (ec) co_return CommandReply{false, {}, {}, "The transfer ended without an answer"};
    co_return reply;
}

awaitable<Result<Reply>> gate_run(CommandContext ctx, CommandArgs args) {
    const std::string gate = args.text("gate");
    const std::string command = args.text("command");
    if (std::find(kGatedCommands.begin(), kGatedCommands.end(), command) == kGatedCommands.end())
        co_return fail(fmt::format("Command '{}' cannot wait at a transfer gate", command));
    const json::value* raw = args.raw("args");
    const json::object* inner = raw ? raw->if_object() : nullptr;
    const json::value* id = inner ? inner->if_contains("transferId") : nullptr;
    if (!id || !id->is_string()) co_return fail(std::string("A gated transfer needs its transferId"));
    const std::string transfer_id(id->get_string());

    const auto turn = co_await gates().enter(gate, args.u64("width"), transfer_id);
    if (turn == TransferGates::Turn::Withdrawn) co_return Reply::json_text(R"({"withdrawn":true})");
    Place place{gate};
    ctx.app.emit(kStartedEvent, GateStarted{gate, transfer_id});
    auto reply = co_await run_command(ctx, command, *inner);
    if (!reply.ok) co_return fail(std::move(reply.error));
    co_return Reply::json_text(std::move(reply.json));
}

const bool registered = [] {
    register_command("transfer_gate_run", gate_run);
    register_inline_command("transfer_gate_withdraw", [](CommandContext, CommandArgs args) -> Result<Reply> {
        const std::string gate = args.text("gate");
        const std::size_t count = gates().withdraw(gate, args.opt_texts("transferIds"));
        log_debug(kTarget, "Withdrew {} waiting transfers from gate '{}'", count, gate);
        return Reply::value(static_cast<std::uint64_t>(count));
    });
    return true;
}();

}  // namespace
}  // namespace quillora
