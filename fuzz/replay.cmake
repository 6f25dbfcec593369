# The fuzzers' regression inputs and seed corpora replayed by the unit tests (g++, every preset).
# Include from a directory that has GoogleTest set up, e.g. tests/admin/CMakeLists.txt:
#   include(${PROJECT_SOURCE_DIR}/fuzz/replay.cmake)
set(vorn_fuzz_dir ${PROJECT_SOURCE_DIR}/fuzz)
add_executable(fuzz_replay_tests
  ${vorn_fuzz_dir}/replay_test.cpp
  ${vorn_fuzz_dir}/session_check.cpp
  ${vorn_fuzz_dir}/logger_check.cpp)
target_include_directories(fuzz_replay_tests PRIVATE ${vorn_fuzz_dir})
target_compile_definitions(fuzz_replay_tests PRIVATE VORN_FUZZ_DIR="${vorn_fuzz_dir}")
target_link_libraries(fuzz_replay_tests PRIVATE admin_lib vornlib_core::logger GTest::gtest_main)
gtest_discover_tests(fuzz_replay_tests PROPERTIES LABELS fuzz)
