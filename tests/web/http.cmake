# The generic HTTP layer: router tables, access-log layout, recovery, and the server over
# loopback.
set(web_http_test_sources
  ${CMAKE_CURRENT_LIST_DIR}/router_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/access_log_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/request_parser_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shared_bodies_test.cpp
)
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/http_server_test.cpp)
  list(APPEND web_http_test_sources ${CMAKE_CURRENT_LIST_DIR}/http_server_test.cpp)
endif()
add_executable(web_http_test ${web_http_test_sources})
target_link_libraries(web_http_test PRIVATE trevolo_web_http trevolo_test_support Boost::headers)
gtest_discover_tests(web_http_test DISCOVERY_MODE PRE_TEST)
