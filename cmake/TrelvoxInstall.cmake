# Installation of the tools and docs, and the Trelvox CMake package (find_package(Trelvox))
# for the install tree and for this build tree.
include(CMakePackageConfigHelpers)

set(TRELVOX_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Trelvox)
set(trelvox_tools)
foreach(exe trelvox-prepare trelvox-chunk trelvox-import)
  if(TARGET ${exe})
    list(APPEND trelvox_tools ${exe})
  endif()
endforeach()

install(TARGETS ${trelvox_tools} EXPORT TrelvoxTargets RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(EXPORT TrelvoxTargets NAMESPACE Trelvox:: DESTINATION ${TRELVOX_CMAKE_INSTALL_DIR})
file(GLOB trelvox_docs ${CMAKE_SOURCE_DIR}/docs/*.md)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${trelvox_docs} DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(trelvox_package_files
  ${CMAKE_SOURCE_DIR}/cmake/TrelvoxFunctions.cmake
  ${CMAKE_SOURCE_DIR}/cmake/TrelvoxPrepareStep.cmake)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/TrelvoxConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_SOURCE_DIR}/cmake/TrelvoxConfig.cmake ${CMAKE_BINARY_DIR}/TrelvoxConfigVersion.cmake
  ${trelvox_package_files} DESTINATION ${TRELVOX_CMAKE_INSTALL_DIR})

# the build tree is a package too: Trelvox_DIR=<build folder>
export(EXPORT TrelvoxTargets NAMESPACE Trelvox:: FILE ${CMAKE_BINARY_DIR}/TrelvoxTargets.cmake)
foreach(f ${CMAKE_SOURCE_DIR}/cmake/TrelvoxConfig.cmake ${trelvox_package_files})
  configure_file(${f} ${CMAKE_BINARY_DIR} COPYONLY)
endforeach()
