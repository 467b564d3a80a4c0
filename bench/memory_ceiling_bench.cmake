# memory_ceiling_bench: a plain program on the kmer library.
add_executable(memory_ceiling_bench ${CMAKE_CURRENT_SOURCE_DIR}/memory_ceiling_bench.cpp)
target_link_libraries(memory_ceiling_bench PRIVATE kmer Threads::Threads)
