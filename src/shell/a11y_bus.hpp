// The accessibility bus, asked for early.
#pragma once

namespace quillora::shell {

// The engine asks the session bus for the accessibility bus's address, synchronously, as it starts
// the page's process; with no bus running yet that call waits for the bus to be started. Asks the
// same question on a thread of its own at once, so the bus starts while the window is built and
// the engine's call finds it running. Nothing is asked when the address is already in the
// environment (the engine takes it from there).
void start_accessibility_bus_early();

}  // namespace quillora::shell
