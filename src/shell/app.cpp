#include "shell/app.hpp"

#include <cstdio>

#include "core/app.hpp"
#include "core/log.hpp"
#include "platform/folders.hpp"

namespace quillora {

int run() {
    if (auto ok = init_logging(LogOptions{platform::log_dir(), stdout}); !ok) {
        std::fprintf(stderr, "error while running application: %s\n", ok.error().c_str());
        return 1;
    }
    AppState state;
    log_info("app_lib", "Quillora starting");
    stop_background_work(state);
    return 0;
}

}  // namespace quillora
