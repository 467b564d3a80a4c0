# seqfile_bench: a plain program (no benchmark library needed).
add_executable(seqfile_bench ${CMAKE_CURRENT_SOURCE_DIR}/seqfile_bench.cpp)
target_link_libraries(seqfile_bench PRIVATE seqfile_internals)
