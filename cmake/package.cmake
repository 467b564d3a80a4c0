# The Debian package: `cpack -G DEB` in a build folder writes
# morvane_VERSION_ARCH.deb holding both programs, their manual pages, the
# licence and the changelog under /usr. Its version is the one morvane
# prints (--version), read from the driver's source, so the two cannot
# differ; its dependencies are the packages of the programs' shared
# libraries, found by dpkg-shlibdeps (dpkg-dev) on the built programs.
file(GLOB driver_sources ${CMAKE_CURRENT_SOURCE_DIR}/src/driver/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/driver/*.h)
list(FILTER driver_sources EXCLUDE REGEX "_test\\.cpp$")
set(MORVANE_VERSION "")
foreach(source ${driver_sources})
  file(STRINGS ${source} lines REGEX "version = \"[0-9][^\"]*\"")
  foreach(line ${lines})
    string(REGEX MATCH "version = \"([0-9][^\"]*)\"" _ "${line}")
    list(APPEND MORVANE_VERSION ${CMAKE_MATCH_1})
  endforeach()
endforeach()
# A new version in the source configures the build again, so that a package
# built in an existing build folder never carries the version before it.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${driver_sources})
list(REMOVE_DUPLICATES MORVANE_VERSION)
list(LENGTH MORVANE_VERSION versions)
if(NOT versions EQUAL 1)
  message(FATAL_ERROR "Expected one line 'version = \"N.N\"' in src/driver, found: '${MORVANE_VERSION}'")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME morvane)
set(CPACK_PACKAGE_VERSION ${MORVANE_VERSION})
set(CPACK_PACKAGE_VENDOR "The morvane developers")
set(CPACK_PACKAGE_CONTACT "The morvane developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "reads that two collections of DNA reads share, by k-mers")
set(CPACK_PACKAGE_DESCRIPTION
    "morvane compares two collections of DNA sequencing reads (FASTA or FASTQ, plain or gzip) in three k-mer passes over a presence bitmap and writes, for every input file, a vector of the reads it shares with the other collection and a file of those reads, with a similarity score. zelkin negates and combines the vector files.")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
