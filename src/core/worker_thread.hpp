// Whether the calling thread is one of the runtime's workers: a blocking wait must never run there.
#pragma once

namespace quillora {

bool running_on_runtime_worker();

}  // namespace quillora
