# The tests of smdhost's history and alarm tracking; included by tests/runner/CMakeLists.txt.
find_package(SQLite3 REQUIRED)
find_package(Threads REQUIRED)

add_executable(history_tests
  ${CMAKE_CURRENT_LIST_DIR}/history_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/history_log_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/history_query_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/history_retention_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/history_writer_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rollups_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/alarm_tracker_test.cpp)
target_include_directories(history_tests PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(history_tests PRIVATE smdhost_core smdhost_web test_support history_peek SQLite::SQLite3 Threads::Threads
                                            GTest::gtest_main)
tq580_warnings(history_tests)
gtest_discover_tests(history_tests)
