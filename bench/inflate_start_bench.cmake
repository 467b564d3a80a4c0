# inflate_start_bench: a plain program over the gzip byte layer (its public header).
add_executable(inflate_start_bench ${CMAKE_CURRENT_SOURCE_DIR}/inflate_start_bench.cpp)
target_link_libraries(inflate_start_bench PRIVATE gz)
