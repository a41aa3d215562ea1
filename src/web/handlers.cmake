# The service's HTTP handlers and their JSON writer.
add_library(trevolo_web STATIC
  ${CMAKE_CURRENT_LIST_DIR}/answer_cache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/json_writer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/web_handler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/decimal_int.cpp
  ${CMAKE_CURRENT_LIST_DIR}/json_response.cpp
  ${CMAKE_CURRENT_LIST_DIR}/metrics_handler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/process_info.cpp
  ${CMAKE_CURRENT_LIST_DIR}/request_metrics.cpp
  ${CMAKE_CURRENT_LIST_DIR}/series_handler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/summary_handler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/view_routes.cpp
)
target_link_libraries(trevolo_web PUBLIC trevolo_util PRIVATE fmt::fmt)
# The store, the sync service and the router each come from their own component.
foreach(dep trevolo_store trevolo_sync trevolo_fit trevolo_web_http)
  if(TARGET ${dep})
    target_link_libraries(trevolo_web PUBLIC ${dep})
  endif()
endforeach()
