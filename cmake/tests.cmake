# Test executables: one per tests/{unit,integration}/<area>_<topic>_test.cpp. The CTest label is
# the <area> prefix of the file name; integration tests also need the real peers of tests/peers.
file(GLOB UNIT_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/unit/*_test.cpp)
file(GLOB INTEGRATION_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/integration/*_test.cpp)

function(quillora_add_gtest source needs_peers)
  get_filename_component(name ${source} NAME_WE)
  string(REGEX MATCH "^[a-z]+" area ${name})
  add_executable(${name} ${source})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE quillora_backend GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE QUILLORA_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    QUILLORA_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set(props LABELS ${area} TIMEOUT 300)
  if(needs_peers)
    list(APPEND props FIXTURES_REQUIRED peers ENVIRONMENT "QUILLORA_PEERS_ENV=${CMAKE_BINARY_DIR}/peers/env")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  # <area>_transfer* files also carry the label of the transfers; read after the discovered list.
  if(name MATCHES "^[a-z]+_transfer" AND NOT area STREQUAL "transfer")
    set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${labels_file} "foreach(t IN LISTS ${name}_TESTS)\n  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${area};transfer\")\nendforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  endif()
endfunction()

# A sanitizer build keeps only its suites and the files its pattern names.
if(QUILLORA_SANITIZE)
  foreach(suite UNIT INTEGRATION)
    string(TOLOWER ${suite} suite_name)
    if(NOT suite_name IN_LIST QUILLORA_SANITIZE_SUITES)
      set(${suite}_TESTS "")
    endif()
    if(QUILLORA_SANITIZE_TESTS)
      list(FILTER ${suite}_TESTS INCLUDE REGEX "${QUILLORA_SANITIZE_TESTS}")
    endif()
  endforeach()
endif()

foreach(t ${UNIT_TESTS})
  quillora_add_gtest(${t} FALSE)
endforeach()
foreach(t ${INTEGRATION_TESTS})
  quillora_add_gtest(${t} TRUE)
endforeach()
# The text test sets ICU's own answers beside ours (the backend opens ICU only on first use).
if(TARGET core_text_test)
  target_link_libraries(core_text_test PRIVATE ICU::uc)
endif()

if(QUILLORA_SANITIZE)
  # Only the test binaries; the runner's and relay's own tests stay with the normal build.
  set(sanitized_targets "")
  foreach(t ${UNIT_TESTS} ${INTEGRATION_TESTS})
    get_filename_component(name ${t} NAME_WE)
    list(APPEND sanitized_targets ${name})
  endforeach()
  add_executable(tcp-relay ${CMAKE_SOURCE_DIR}/tests/tools/tcp_relay.cpp)
  target_link_libraries(tcp-relay PRIVATE Threads::Threads)
  add_custom_target(sanitize_tests DEPENDS ${sanitized_targets} tcp-relay)
  return()
endif()

# The headless command runner: a test tool, never installed.
add_executable(quillora-invoke ${CMAKE_SOURCE_DIR}/tests/tools/quillora_invoke.cpp)
target_link_libraries(quillora-invoke PRIVATE quillora_backend)
add_test(NAME core_invoke_runner COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/tools/invoke_runner_test.py
         $<TARGET_FILE:quillora-invoke>)
set_tests_properties(core_invoke_runner PROPERTIES LABELS core TIMEOUT 60)
# Programs with no window load no GTK or WebKit: the runner and test binaries of the backend.
add_test(NAME core_no_window_libraries COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/tools/no_window_libraries_test.py
         $<TARGET_FILE:quillora-invoke> $<TARGET_FILE:quillora_backend> $<TARGET_FILE:core_dispatcher_test>
         $<TARGET_FILE:keychain_dialog_test>)
set_tests_properties(core_no_window_libraries PROPERTIES LABELS core TIMEOUT 60)

# A TCP relay with latency and a cut, for transfer tests and benchmarks.
add_executable(tcp-relay ${CMAKE_SOURCE_DIR}/tests/tools/tcp_relay.cpp)
target_link_libraries(tcp-relay PRIVATE Threads::Threads)

# The runner's exit with SSH sessions still open.
add_test(NAME ssh_invoke_exit COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/tools/invoke_exit_test.py
         $<TARGET_FILE:quillora-invoke>)
set_tests_properties(ssh_invoke_exit PROPERTIES LABELS ssh TIMEOUT 300)
quillora_needs_peers(ssh_invoke_exit)

# Disconnect and exit with an FTP server that froze.
add_test(NAME ftp_invoke_freeze COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/tools/ftp_invoke_freeze_test.py
         $<TARGET_FILE:quillora-invoke> ${CMAKE_SOURCE_DIR})
set_tests_properties(ftp_invoke_freeze PROPERTIES LABELS ftp TIMEOUT 120)
