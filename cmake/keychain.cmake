# Keychain tests that need a Secret Service: each runs inside tests/keychain/with-keyring.sh, which
# gives it a private D-Bus session with an unlocked gnome-keyring and a temporary HOME. Files named
# *_display_test.cpp also get a private X server and the window's code. Include after cmake/tests.cmake.
file(GLOB KEYRING_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/keychain/keychain_*_test.cpp)
foreach(source ${KEYRING_TESTS})
  get_filename_component(name ${source} NAME_WE)
  add_executable(${name} ${source})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE quillora_backend GTest::gtest GTest::gmock GTest::gtest_main)
  set(wrapper ${CMAKE_SOURCE_DIR}/tests/keychain/with-keyring.sh)
  if(name MATCHES "_display_test$")
    set(wrapper ${wrapper} --display)
    target_link_libraries(${name} PRIVATE quillora_shell)
  endif()
  # gtest_discover_tests runs both the listing and every test through the emulator.
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${wrapper}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS keychain TIMEOUT 300)
endforeach()
