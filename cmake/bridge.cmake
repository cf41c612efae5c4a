# The interface's typed command functions, written from the command table by a tool linked
# against the backend. The file is committed; ui_bridge_commands rewrites it, and the test
# ui_bridge_commands_current fails while it differs from what the tool writes.
add_executable(quillora_bridge_commands ${CMAKE_SOURCE_DIR}/tools/bridge_commands.cpp)
target_link_libraries(quillora_bridge_commands PRIVATE quillora_backend)
set(BRIDGE_COMMANDS_SCRIPT ${CMAKE_SOURCE_DIR}/tools/bridge_commands.sh)
add_custom_target(ui_bridge_commands
  COMMAND ${BRIDGE_COMMANDS_SCRIPT} write $<TARGET_FILE:quillora_bridge_commands> ${CMAKE_SOURCE_DIR}/ui
  DEPENDS quillora_bridge_commands
  COMMENT "Writing ui/src/bridge/commands.ts" VERBATIM)
add_test(NAME ui_bridge_commands_current
  COMMAND ${BRIDGE_COMMANDS_SCRIPT} check $<TARGET_FILE:quillora_bridge_commands> ${CMAKE_SOURCE_DIR}/ui)
set_tests_properties(ui_bridge_commands_current PROPERTIES LABELS ui TIMEOUT 120)
