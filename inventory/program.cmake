# tag-monitor-inventory as the package installs it: the service (the MQTT
# edge and its loop) and the command line's questions, over the core and
# the store of inventory/CMakeLists.txt. scripts/package.sh keys on this
# file: the tree has the program.
add_library(inventory_program STATIC ${CMAKE_CURRENT_LIST_DIR}/options.cpp ${CMAKE_CURRENT_LIST_DIR}/edge.cpp
            ${CMAKE_CURRENT_LIST_DIR}/ingest.cpp)
target_include_directories(inventory_program PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(inventory_program PUBLIC inventory_core inventory_store inventory_pg_store common net)
target_compile_definitions(inventory_program PRIVATE TAG_MONITOR_VERSION="${PROJECT_VERSION}")

add_executable(tag-monitor-inventory ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(tag-monitor-inventory PRIVATE inventory_program)
install(TARGETS tag-monitor-inventory)
