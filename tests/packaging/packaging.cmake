# The Debian packages, the service units and the alert rules, checked with
# the real tools (cpack, lintian, dpkg-deb, man, bash, systemd-analyze, promtool).
# A test whose tool is missing shows as skipped.
set(FLOE_PKG_CHECK ${CMAKE_CURRENT_LIST_DIR}/check.sh)
foreach(step build lintian contents manpages completion units install rules)
  add_test(NAME packaging_${step} COMMAND bash ${FLOE_PKG_CHECK} ${step} ${CMAKE_BINARY_DIR} ${PROJECT_SOURCE_DIR})
  set_tests_properties(packaging_${step} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
endforeach()
set_tests_properties(packaging_build PROPERTIES FIXTURES_SETUP floe_debs)
set_tests_properties(packaging_lintian packaging_contents packaging_manpages packaging_completion packaging_units
                     packaging_install
                     PROPERTIES FIXTURES_REQUIRED floe_debs)
