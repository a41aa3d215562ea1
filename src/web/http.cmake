# The generic HTTP layer: router, access log, crash recovery, request helpers and the server on
# Boost.Beast. Beast and Asio headers are used in http_server.cpp only.
set(trevolo_web_http_sources
  ${CMAKE_CURRENT_LIST_DIR}/access_log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/connection_cap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_message.cpp
  ${CMAKE_CURRENT_LIST_DIR}/path_match.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recovery.cpp
  ${CMAKE_CURRENT_LIST_DIR}/request_parser.cpp
  ${CMAKE_CURRENT_LIST_DIR}/router.cpp
)
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/http_server.cpp)
  list(APPEND trevolo_web_http_sources ${CMAKE_CURRENT_LIST_DIR}/http_server.cpp
    ${CMAKE_CURRENT_LIST_DIR}/io_lanes.cpp
    ${CMAKE_CURRENT_LIST_DIR}/shared_bodies.cpp)
endif()
add_library(trevolo_web_http STATIC ${trevolo_web_http_sources})
target_link_libraries(trevolo_web_http PUBLIC trevolo_util Threads::Threads PRIVATE Boost::headers)
