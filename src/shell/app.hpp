#pragma once

namespace quillora {

// The process entry: logging, the shared state, the application context, the window, the event
// loop and the clean-up at its end. Returns the exit code. Reads one flag, --automation, which
// lets a WebDriver session drive the window.
int run(int argc, char** argv);

}  // namespace quillora
