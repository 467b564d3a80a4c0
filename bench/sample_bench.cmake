# sample_bench: a plain program on the readset library.
add_executable(sample_bench ${CMAKE_CURRENT_SOURCE_DIR}/sample_bench.cpp)
target_link_libraries(sample_bench PRIVATE readset)
