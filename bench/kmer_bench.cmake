if(benchmark_FOUND AND TARGET kmer)
  add_executable(kmer_bench ${CMAKE_CURRENT_SOURCE_DIR}/kmer_bench.cpp)
  target_link_libraries(kmer_bench PRIVATE kmer_internals benchmark::benchmark)
endif()
