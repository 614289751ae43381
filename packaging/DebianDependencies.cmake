# Read by cpack before it makes a package: the Debian package's Depends are the libraries of
# QUORVINEX_PACKAGE_BINARIES as dpkg-shlibdeps finds them, less the Vulkan loader, and the
# run-time needs in QUORVINEX_PACKAGE_DEPENDS.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
    return()
endif()
set(_work "${CPACK_TOPLEVEL_DIRECTORY}/shlibdeps")
file(REMOVE_RECURSE "${_work}")
# dpkg-shlibdeps wants a source package around it. llama.cpp's libraries come with the package, so
# they have no dependency information of their own.
file(WRITE "${_work}/debian/control" "")
execute_process(
    COMMAND dpkg-shlibdeps -O --ignore-missing-info -xlibvulkan1 ${QUORVINEX_PACKAGE_BINARIES}
    WORKING_DIRECTORY "${_work}"
    OUTPUT_VARIABLE _shlibs
    ERROR_VARIABLE _errors
    RESULT_VARIABLE _result)
if(NOT _result EQUAL 0)
    message(FATAL_ERROR "dpkg-shlibdeps failed:\n${_errors}")
endif()
string(REGEX MATCH "shlibs:Depends=([^\n]*)" _ "${_shlibs}")
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CMAKE_MATCH_1}, ${QUORVINEX_PACKAGE_DEPENDS}")
message(STATUS "Package dependencies: ${CPACK_DEBIAN_PACKAGE_DEPENDS}")
