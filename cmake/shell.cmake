# The window's build: the interface (npm run build in ui/) embedded as a brotli asset table with its
# policy hashes, the shell library, the app and its test-only variant, and the ui / e2e tests.
find_program(NPM npm REQUIRED)
find_program(NODE node REQUIRED)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)

set(UI_DIR ${CMAKE_SOURCE_DIR}/ui)
if(NOT EXISTS ${UI_DIR}/node_modules)
  message(FATAL_ERROR "ui/node_modules is missing: run `make setup` (npm ci in ui/)")
endif()

# Each build folder builds the interface into its own output, so parallel builds never clash.
set(UI_OUT ${CMAKE_BINARY_DIR}/ui-dist)
set(UI_STAMP ${CMAKE_BINARY_DIR}/ui-dist.stamp)
file(GLOB_RECURSE UI_SOURCES CONFIGURE_DEPENDS ${UI_DIR}/src/* ${UI_DIR}/public/*)
add_custom_command(OUTPUT ${UI_STAMP}
  COMMAND ${CMAKE_COMMAND} -E env QUILLORA_UI_OUT_DIR=${UI_OUT} ${NPM} --prefix ${UI_DIR} run build --silent
  COMMAND ${CMAKE_COMMAND} -E touch ${UI_STAMP}
  DEPENDS ${UI_SOURCES} ${UI_DIR}/index.html ${UI_DIR}/package.json ${UI_DIR}/package-lock.json
          ${UI_DIR}/vite.config.ts ${UI_DIR}/tsconfig.json
  COMMENT "Building the interface (npm run build)" VERBATIM)

set(ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/embedded_assets.cpp)
set(ASSETS_BIN ${CMAKE_BINARY_DIR}/generated/embedded_assets.bin)
add_custom_command(OUTPUT ${ASSETS_CPP} ${ASSETS_BIN}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND ${NODE} ${UI_DIR}/scripts/embed-assets.mjs ${UI_OUT} ${ASSETS_CPP} ${ASSETS_BIN}
  DEPENDS ${UI_STAMP} ${UI_DIR}/scripts/embed-assets.mjs
  COMMENT "Embedding the interface" VERBATIM)
add_library(quillora_assets STATIC ${ASSETS_CPP})
target_link_libraries(quillora_assets PRIVATE quillora_backend)

# The shell as a library: the app, its test variant and the shell's unit tests link it.
add_library(quillora_shell STATIC ${SHELL_SOURCES})
target_link_libraries(quillora_shell PUBLIC quillora_backend quillora_assets PkgConfig::WEBKIT PkgConfig::BROTLIDEC)
set_property(TARGET quillora PROPERTY SOURCES ${CMAKE_SOURCE_DIR}/src/main.cpp)
target_link_libraries(quillora PRIVATE quillora_shell)

# The extension the page's web process loads from the folder "webext" beside the executable. It
# links no backend code: only WebKit's web-process library and the own-page rule.
pkg_check_modules(WEBEXT REQUIRED IMPORTED_TARGET webkit2gtk-web-extension-4.1)
add_library(quillora_page_extension MODULE ${CMAKE_SOURCE_DIR}/src/webext/page_extension.cpp
            ${CMAKE_SOURCE_DIR}/src/webext/navigation.cpp)
target_include_directories(quillora_page_extension PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(quillora_page_extension PRIVATE PkgConfig::WEBEXT)
set_target_properties(quillora_page_extension PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/webext
                      CXX_VISIBILITY_PRESET hidden)
add_dependencies(quillora quillora_page_extension)

# The display-only EGL driver the web process gets without a GPU, in the folder "egl" beside the
# executable with its description for the EGL dispatch library (a path relative to that file).
pkg_check_modules(EGL REQUIRED IMPORTED_TARGET egl)
add_library(quillora_egl MODULE ${CMAKE_SOURCE_DIR}/src/egl/display_only.cpp)
set_target_properties(quillora_egl PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/egl
                      CXX_VISIBILITY_PRESET hidden)
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/egl/quillora_egl.json CONTENT
  "{\"file_format_version\": \"1.0.0\", \"ICD\": {\"library_path\": \"./$<TARGET_FILE_NAME:quillora_egl>\"}}\n")
add_dependencies(quillora quillora_egl)

# The test build of the window: the app plus commands that exist only for tests and benchmarks.
add_executable(quillora_e2e ${CMAKE_SOURCE_DIR}/src/main.cpp ${CMAKE_SOURCE_DIR}/tests/e2e/app/test_commands.cpp)
target_link_libraries(quillora_e2e PRIVATE quillora_shell)
add_dependencies(quillora_e2e quillora_page_extension quillora_egl)

foreach(t ${UNIT_TESTS})
  get_filename_component(name ${t} NAME_WE)
  if(name MATCHES "^shell_")
    target_link_libraries(${name} PRIVATE quillora_shell PkgConfig::BROTLIENC)
  endif()
  if(name STREQUAL "shell_egl_driver_test")
    target_link_libraries(${name} PRIVATE PkgConfig::EGL)
    add_dependencies(${name} quillora_egl)
  endif()
endforeach()

# A sanitizer build has the shell's unit tests only.
if(QUILLORA_SANITIZE)
  return()
endif()

# Unit tests of the interface (Vitest).
add_test(NAME ui_vitest COMMAND ${NPM} --prefix ${UI_DIR} run test --silent)
set_tests_properties(ui_vitest PROPERTIES LABELS ui TIMEOUT 900)
# The interface's sources are formatted (prettier) and pass the lint (eslint), warnings included.
add_test(NAME ui_lint COMMAND ${NPM} --prefix ${UI_DIR} run lint --silent)
set_tests_properties(ui_lint PROPERTIES LABELS ui TIMEOUT 300)

# The real window under Xvfb, driven through WebKitWebDriver.
find_program(XVFB_RUN xvfb-run)
if(XVFB_RUN)
  add_test(NAME e2e_window
    COMMAND ${XVFB_RUN} -a -s "-screen 0 1920x1080x24" ${NODE} ${CMAKE_SOURCE_DIR}/tests/e2e/window.e2e.mjs
            --app $<TARGET_FILE:quillora_e2e> --out ${CMAKE_BINARY_DIR}/e2e-out)
  set_tests_properties(e2e_window PROPERTIES LABELS e2e TIMEOUT 240 RESOURCE_LOCK xvfb)
  # The terminal against the test sshd.
  add_test(NAME e2e_terminal
    COMMAND ${XVFB_RUN} -a -s "-screen 0 1920x1080x24" ${NODE} ${CMAKE_SOURCE_DIR}/tests/e2e/terminal.e2e.mjs
            --app $<TARGET_FILE:quillora_e2e> --out ${CMAKE_BINARY_DIR}/e2e-terminal-out)
  # One display server at a time: parallel `xvfb-run -a` may pick the same display.
  set_tests_properties(e2e_terminal PROPERTIES LABELS e2e TIMEOUT 240 RESOURCE_LOCK xvfb)
  # The file-browser store's transfers against the test sshd.
  add_test(NAME e2e_transfers
    COMMAND ${XVFB_RUN} -a -s "-screen 0 1920x1080x24" ${NODE} ${CMAKE_SOURCE_DIR}/tests/e2e/transfers.e2e.mjs
            --app $<TARGET_FILE:quillora_e2e> --out ${CMAKE_BINARY_DIR}/e2e-transfers-out)
  set_tests_properties(e2e_transfers PROPERTIES LABELS e2e TIMEOUT 300 RESOURCE_LOCK xvfb)
  # Connecting from the window as a new user does, against the peers.
  add_test(NAME e2e_connect
    COMMAND ${XVFB_RUN} -a -s "-screen 0 1920x1080x24" ${NODE} ${CMAKE_SOURCE_DIR}/tests/e2e/connect.e2e.mjs
            --app $<TARGET_FILE:quillora_e2e> --out ${CMAKE_BINARY_DIR}/e2e-connect-out)
  set_tests_properties(e2e_connect PROPERTIES LABELS e2e TIMEOUT 300 RESOURCE_LOCK xvfb)
  # The settings dialog: its keys, and what it changes kept across a reload and a restart.
  add_test(NAME e2e_settings
    COMMAND ${XVFB_RUN} -a -s "-screen 0 1920x1080x24" ${NODE} ${CMAKE_SOURCE_DIR}/tests/e2e/settings.e2e.mjs
            --app $<TARGET_FILE:quillora_e2e> --out ${CMAKE_BINARY_DIR}/e2e-settings-out)
  set_tests_properties(e2e_settings PROPERTIES LABELS e2e TIMEOUT 240 RESOURCE_LOCK xvfb)
  # The file-browser window against the test sshd: panes, keys, drawer, drag and drop, reconnect.
  add_test(NAME e2e_browser
    COMMAND ${XVFB_RUN} -a -s "-screen 0 1920x1080x24" ${NODE} ${CMAKE_SOURCE_DIR}/tests/e2e/browser.e2e.mjs
            --app $<TARGET_FILE:quillora_e2e> --out ${CMAKE_BINARY_DIR}/e2e-browser-out)
  set_tests_properties(e2e_browser PROPERTIES LABELS e2e TIMEOUT 300 RESOURCE_LOCK xvfb)
  # The editors and tool dialogs against the test sshd.
  add_test(NAME e2e_editors
    COMMAND ${XVFB_RUN} -a -s "-screen 0 1920x1080x24" ${NODE} ${CMAKE_SOURCE_DIR}/tests/e2e/editors.e2e.mjs
            --app $<TARGET_FILE:quillora_e2e> --out ${CMAKE_BINARY_DIR}/e2e-editors-out)
  set_tests_properties(e2e_editors PROPERTIES LABELS e2e TIMEOUT 300 RESOURCE_LOCK xvfb)
  # The window closed while a crawl, a listing and a download wait on a server that never answers.
  add_test(NAME e2e_exit
    COMMAND ${XVFB_RUN} -a -s "-screen 0 1920x1080x24" ${NODE} ${CMAKE_SOURCE_DIR}/tests/e2e/exit.e2e.mjs
            --app $<TARGET_FILE:quillora_e2e> --out ${CMAKE_BINARY_DIR}/e2e-exit-out)
  set_tests_properties(e2e_exit PROPERTIES LABELS e2e TIMEOUT 240 RESOURCE_LOCK xvfb)
  # A server that hangs up: the banner and its reconnects, and `exit` closing the tab.
  add_test(NAME e2e_hangup
    COMMAND ${XVFB_RUN} -a -s "-screen 0 1920x1080x24" ${NODE} ${CMAKE_SOURCE_DIR}/tests/e2e/hangup.e2e.mjs
            --app $<TARGET_FILE:quillora_e2e> --out ${CMAKE_BINARY_DIR}/e2e-hangup-out)
  set_tests_properties(e2e_hangup PROPERTIES LABELS e2e TIMEOUT 240 RESOURCE_LOCK xvfb)
  if(COMMAND quillora_needs_peers)
    quillora_needs_peers(e2e_terminal e2e_transfers e2e_connect e2e_settings e2e_browser e2e_editors e2e_exit e2e_hangup)
  endif()
endif()

