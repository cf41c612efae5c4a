# Source checks that guard against compiler pitfalls.
add_test(NAME core_lint_coawait_temporaries
         COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/lint/coawait_temporaries.py ${CMAKE_SOURCE_DIR})
set_tests_properties(core_lint_coawait_temporaries PROPERTIES LABELS core TIMEOUT 60)
