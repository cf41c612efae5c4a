#include "core/app.hpp"

#include "sftp/external_edit_store.hpp"

namespace quillora {

void stop_background_work(AppState& state) {
    stop_external_edits(state, std::nullopt);
    state.stop_dir_watchers(std::nullopt);
}

}  // namespace quillora
