#pragma once

namespace quillora {

// The process entry: starts logging, the shared state and the window, runs the event loop.
int run();

}  // namespace quillora
