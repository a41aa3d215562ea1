# The JSON writer and the handlers, the handlers over a real store in a temporary folder and a
# sync service over an in-test remote service.
add_executable(web_handlers_test ${CMAKE_CURRENT_LIST_DIR}/json_writer_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/answer_cache_test.cpp)
target_link_libraries(web_handlers_test PRIVATE trevolo_web trevolo_test_support)
# The handler tests need the store, the sync service and the router built.
if(TARGET trevolo_store AND TARGET trevolo_sync AND TARGET trevolo_web_http)
  target_sources(web_handlers_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/web_handler_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/view_routes_test.cpp)
  target_link_libraries(web_handlers_test PRIVATE nlohmann_json::nlohmann_json SQLite::SQLite3)
endif()
gtest_discover_tests(web_handlers_test DISCOVERY_MODE PRE_TEST)
