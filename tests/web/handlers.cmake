# The JSON writer and the handlers, the handlers over a real store in a temporary folder.
add_executable(web_handlers_test
  ${CMAKE_CURRENT_LIST_DIR}/json_writer_test.cpp
)
target_link_libraries(web_handlers_test PRIVATE trevolo_web trevolo_test_support)
gtest_discover_tests(web_handlers_test DISCOVERY_MODE PRE_TEST)
