# One public header per folder. morvane_public_header(TARGET HEADER) puts
# the folder on TARGET's private include path, and on the path of its users
# a directory in the build tree that holds only HEADER, a copy that includes
# the real one: the libraries above see that one header and none of the
# folder's others. Tests, benchmarks and fuzz targets that exercise the
# private headers link TARGET_internals instead.
function(morvane_public_header target header)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/public_header)
  file(CONFIGURE OUTPUT ${dir}/${header}
       CONTENT "#include \"${CMAKE_CURRENT_SOURCE_DIR}/${header}\"\n")
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} PUBLIC ${dir})
  add_library(${target}_internals INTERFACE)
  target_include_directories(${target}_internals INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${target}_internals INTERFACE ${target})
endfunction()
