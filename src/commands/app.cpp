// The commands answered in the dispatcher itself: they only set or clear flags, or end the program.
#include "core/app.hpp"
#include "core/command.hpp"
#include "core/log.hpp"
#include "updater/flags.hpp"

namespace quillora {
namespace {

constexpr const char* kTarget = "app_lib::commands::sftp";

struct CancelTransferArgs {
    std::string transferId;
};
// Describes the member by name for reflection, so the field's spelling has to match the key
// callers send, "transferId".
BOOST_DESCRIBE_STRUCT(CancelTransferArgs, (), (transferId))

const bool registered = [] {
    // Background work is stopped before the exit is requested, while the state it uses is still
    // there.
    register_inline_command<NoArgs>("exit_app", [](CommandContext ctx, NoArgs) -> Result<Reply> {
        log_debug(kTarget, "exit_app invoked. Cleaning up active watchers and exiting application.");
        stop_background_work(ctx.state);
        ctx.app.request_exit(0);
        return Reply::null();
    });
    // The counterpart of the two cancel commands below, which only raise cancellations and do not
    // clear them.
    register_inline_command<NoArgs>("sftp_reset_cancel_transfers", [](CommandContext ctx, NoArgs) -> Result<Reply> {
        ctx.state.reset_cancellations();
        return Reply::null();
    });
    register_inline_command<CancelTransferArgs>(
        "sftp_cancel_transfer", [](CommandContext ctx, const CancelTransferArgs& args) -> Result<Reply> {
            const std::string& id = args.transferId;
            log_info(kTarget, "Command sftp_cancel_transfer: transfer_id='{}'", id);
            // Passes on just this id, whereas sftp_cancel_all_transfers takes none.
            ctx.state.cancel_transfer(id);
            return Reply::null();
        });
    register_inline_command<NoArgs>("sftp_cancel_all_transfers", [](CommandContext ctx, NoArgs) -> Result<Reply> {
        log_info(kTarget, "Command sftp_cancel_all_transfers: stopping all active transfers");
        ctx.state.raise_cancel_all();
        return Reply::null();
    });
    register_inline_command<NoArgs>("app_cancel_update_download", [](CommandContext, NoArgs) -> Result<Reply> {
        // Only sets the flag; the reply does not wait for a download to notice it.
        update_download_cancelled().store(true);
        return Reply::null();
    });
    // The value merely gives the constant something to hold: initializing it at program start is
    // what runs the registrations above.
    return true;
}();

}  // namespace
}  // namespace quillora
