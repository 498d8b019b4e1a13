# Fails unless the version of the newest debian/changelog entry is the version in
# project() of the top CMakeLists.txt: the one version every program prints is
# the one the packages carry. Used by debian/rules and by a test.
#   cmake -DCHANGELOG=debian/changelog -DCMAKE_LISTS=CMakeLists.txt -P check_version.cmake
file(STRINGS "${CHANGELOG}" first LIMIT_COUNT 1)
if(NOT first MATCHES "^[a-z0-9][a-z0-9.+-]* \\(([^)]+)\\)")
  message(FATAL_ERROR "${CHANGELOG}: no version in its first line: ${first}")
endif()
set(changelog_version "${CMAKE_MATCH_1}")
file(READ "${CMAKE_LISTS}" lists)
if(NOT lists MATCHES "project\\([a-zA-Z0-9_]+[ \t\r\n]+VERSION[ \t\r\n]+([0-9.]+)")
  message(FATAL_ERROR "${CMAKE_LISTS}: no project(... VERSION ...)")
endif()
set(project_version "${CMAKE_MATCH_1}")
if(NOT changelog_version STREQUAL project_version)
  message(FATAL_ERROR "version mismatch: ${CMAKE_LISTS} says ${project_version}, "
                      "${CHANGELOG} says ${changelog_version}; change both (dch -v ${project_version})")
endif()
message(STATUS "version ${project_version} in ${CMAKE_LISTS} and ${CHANGELOG}")
