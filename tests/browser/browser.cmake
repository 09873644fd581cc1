# The console in headless Chromium (node's test runner + playwright-core from
# node_modules), against the built floekeep with the stand-in zfs on PATH.
find_program(FLOE_NODE_FOR_TESTS node)
find_program(FLOE_CHROMIUM NAMES chromium chromium-browser)
if(FLOE_NODE_FOR_TESTS)
  add_test(NAME browser_console
    COMMAND ${FLOE_NODE_FOR_TESTS} --test --test-reporter=tap ${CMAKE_CURRENT_SOURCE_DIR}/browser/console.test.mjs
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  set(browser_env
    "FLOEKEEP_BIN=$<TARGET_FILE:floekeep>"
    "FAKE_ZFS_DIR=$<TARGET_FILE_DIR:fake_zfs>"
    "TEST_OUTPUT_DIR=${CMAKE_BINARY_DIR}/test-output")
  if(FLOE_CHROMIUM)
    list(APPEND browser_env "CHROMIUM_PATH=${FLOE_CHROMIUM}")
  endif()
  set_tests_properties(browser_console PROPERTIES TIMEOUT 240 ENVIRONMENT "${browser_env}")
  # Paging, verification, the retention preview and the delete confirmation.
  add_test(NAME browser_console_backups
    COMMAND ${FLOE_NODE_FOR_TESTS} --test --test-reporter=tap ${CMAKE_CURRENT_SOURCE_DIR}/browser/backups.test.mjs
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  set_tests_properties(browser_console_backups PROPERTIES TIMEOUT 240 ENVIRONMENT "${browser_env}")
  # The same console served over HTTPS with a certificate made in the test.
  add_test(NAME browser_console_https
    COMMAND ${FLOE_NODE_FOR_TESTS} --test --test-reporter=tap ${CMAKE_CURRENT_SOURCE_DIR}/browser/https.test.mjs
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  set_tests_properties(browser_console_https PROPERTIES TIMEOUT 120 ENVIRONMENT "${browser_env}")
endif()
