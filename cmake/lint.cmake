# Source checks: compiler pitfalls and the layers of the includes.
add_test(NAME core_lint_coawait_temporaries
         COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/lint/coawait_temporaries.py ${CMAKE_SOURCE_DIR})
set_tests_properties(core_lint_coawait_temporaries PROPERTIES LABELS core TIMEOUT 60)
# Every include points down the layers; the two engines never include each other.
add_test(NAME core_lint_include_layers
         COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/lint/include_layers.py ${CMAKE_SOURCE_DIR})
set_tests_properties(core_lint_include_layers PROPERTIES LABELS core TIMEOUT 60)
# Engines report through sinks; only src/commands names the page's events.
add_test(NAME core_lint_engine_events
         COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/lint/engine_events.py ${CMAKE_SOURCE_DIR})
set_tests_properties(core_lint_engine_events PROPERTIES LABELS core TIMEOUT 60)
# Every repository path the docs name exists.
add_test(NAME core_lint_doc_paths
         COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/lint/doc_paths.py ${CMAKE_SOURCE_DIR})
set_tests_properties(core_lint_doc_paths PROPERTIES LABELS core TIMEOUT 60)
# Every C++ file is formatted (clang-format, .clang-format at the root).
find_program(CLANG_FORMAT clang-format REQUIRED)
add_test(NAME core_lint_cpp_format COMMAND ${CMAKE_SOURCE_DIR}/tests/lint/cpp_format.sh ${CMAKE_SOURCE_DIR})
set_tests_properties(core_lint_cpp_format PROPERTIES LABELS core TIMEOUT 120)
