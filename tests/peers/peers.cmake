# Real peers for tests: sshd (with and without SFTP), ssh-agent, vsftpd (explicit TLS),
# pyftpdlib (plain and TLS), all on 127.0.0.1 at ports picked per run.
#
# Use: include(tests/peers/peers.cmake) in the top-level CMakeLists.txt after enable_testing(),
# then, in the directory that adds the tests,
#   quillora_needs_peers(test_a test_b)
# or, for tests made by gtest_discover_tests (they exist only at build time):
#   gtest_discover_tests(target PROPERTIES FIXTURES_REQUIRED peers
#                        ENVIRONMENT QUILLORA_PEERS_ENV=${QUILLORA_PEERS_ENV})
# Such a test reads the peers' ports, users and paths from the file named by
# $QUILLORA_PEERS_ENV, through tests/support/peers_env.hpp. CTest starts the peers before
# the first test that needs them (also under -R/-L filters) and stops them after the last,
# failed or not. The peers are shared: give each test a folder of its own in the homes.

set(QUILLORA_PEERS_DIR ${CMAKE_BINARY_DIR}/peers)
set(QUILLORA_PEERS_ENV ${QUILLORA_PEERS_DIR}/env)
set(QUILLORA_PEERS_SCRIPTS ${CMAKE_CURRENT_LIST_DIR})

# start-peers stops what an earlier run left in the folder and clears it first
add_test(NAME peers_start COMMAND ${QUILLORA_PEERS_SCRIPTS}/start-peers ${QUILLORA_PEERS_DIR})
set_tests_properties(peers_start PROPERTIES FIXTURES_SETUP peers LABELS peers TIMEOUT 120)

add_test(NAME peers_stop COMMAND ${QUILLORA_PEERS_SCRIPTS}/stop-peers ${QUILLORA_PEERS_DIR})
set_tests_properties(peers_stop PROPERTIES FIXTURES_CLEANUP peers LABELS peers TIMEOUT 60)

add_test(NAME peers_self_test COMMAND ${QUILLORA_PEERS_SCRIPTS}/self-test ${QUILLORA_PEERS_DIR})
set_tests_properties(peers_self_test PROPERTIES FIXTURES_REQUIRED peers LABELS peers TIMEOUT 120)

# Appends, so labels, other fixtures and environment already set on the tests stay.
function(quillora_needs_peers)
  set_property(TEST ${ARGN} APPEND PROPERTY FIXTURES_REQUIRED peers)
  set_property(TEST ${ARGN} APPEND PROPERTY ENVIRONMENT QUILLORA_PEERS_ENV=${QUILLORA_PEERS_ENV})
endfunction()
