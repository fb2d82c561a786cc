# tag-monitor-inventory as the package installs it. For now a placeholder
# (placeholder_main.cpp) so that the package, unit and man page can be
# built and checked; the real program takes its place here.
add_executable(tag-monitor-inventory ${CMAKE_CURRENT_LIST_DIR}/placeholder_main.cpp)
target_compile_definitions(tag-monitor-inventory PRIVATE TAG_MONITOR_VERSION="${PROJECT_VERSION}")
install(TARGETS tag-monitor-inventory)
