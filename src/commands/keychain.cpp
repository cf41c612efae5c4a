// The profile, credential and vault commands: read the arguments, run the store operation on a
// blocking worker, shape the reply.
#include "core/command.hpp"
#include "keychain/credentials.hpp"
#include "keychain/profiles.hpp"
#include "keychain/store_task.hpp"
#include "keychain/vault.hpp"

namespace quillora {
namespace {

using namespace keychain;

template <class T>
Result<Reply> as_reply(Result<T> outcome) {
    if (!outcome) return fail(std::move(outcome.error()));
    if constexpr (std::is_void_v<T>)
        return Reply::null();
    else
        return Reply::value(*outcome);
}

template <class Fn>
awaitable<Result<Reply>> keychain_task(Fn fn) {
    auto outcome = co_await run_store_task(kKeychainWorkerFailed, std::move(fn));
    co_return as_reply(std::move(outcome));
}

template <class Fn>
awaitable<Result<Reply>> vault_task(Fn fn) {
    auto outcome = co_await run_store_task(kVaultWorkerFailed, std::move(fn));
    co_return as_reply(std::move(outcome));
}

template <class T>
RecordCheck reader_check(Result<T> (*read)(const json::value&)) {
    return [read](const json::value& v) -> std::optional<std::string> {
        auto outcome = read(v);
        if (outcome) return std::nullopt;
        return outcome.error();
    };
}

// The dispatcher has already run the same reader, so these cannot fail here.
SavedConnectionProfile profile_arg(const CommandArgs& args, std::string_view key) {
    return read_profile_value(*args.raw(key)).value();
}
ProfileList profile_list_arg(const CommandArgs& args, std::string_view key) {
    return read_profile_list_value(*args.raw(key)).value();
}

const bool registered = [] {
    register_record_type("SavedConnectionProfile", reader_check<SavedConnectionProfile>(&read_profile_value));
    register_record_type("Vec<SavedConnectionProfile>", reader_check<ProfileList>(&read_profile_list_value));

    register_command("keychain_save_profile", [](CommandContext, CommandArgs args) {
        return keychain_task([profile = profile_arg(args, "profile"), secret = args.opt_text("secret")] {
            return save_profile(profile, secret);
        });
    });
    register_command("keychain_list_profiles",
                     [](CommandContext, CommandArgs) { return keychain_task([] { return list_profiles(); }); });
    register_command("keychain_rename_profile", [](CommandContext, CommandArgs args) {
        return keychain_task([id = args.text("id"), name = args.text("newName")] { return rename_profile(id, name); });
    });
    register_command("keychain_rename_group", [](CommandContext, CommandArgs args) {
        return keychain_task([old_name = args.text("oldName"), name = args.text("newName")] {
            return rename_profile_group(old_name, name);
        });
    });
    register_command("keychain_delete_profile", [](CommandContext, CommandArgs args) {
        return keychain_task([id = args.text("id")] { return delete_profile(id); });
    });
    register_command("keychain_import_profiles", [](CommandContext, CommandArgs args) {
        return keychain_task(
            [profiles = profile_list_arg(args, "profiles"), replace = args.boolean("replaceExisting")] {
                return import_profiles(profiles, replace);
            });
    });
    register_command("keychain_get_secret", [](CommandContext, CommandArgs args) {
        return keychain_task([id = args.text("id")] { return keychain_read_secret(id); });
    });
    register_command("vault_load_file",
                     [](CommandContext, CommandArgs) { return vault_task([] { return load_vault_file(); }); });
    register_command("vault_save_file", [](CommandContext, CommandArgs args) {
        return vault_task([content = args.text("content")] { return save_vault_file(content); });
    });
    register_command("vault_delete_file",
                     [](CommandContext, CommandArgs) { return vault_task([] { return delete_vault_file(); }); });
    return true;
}();

}  // namespace
}  // namespace quillora
