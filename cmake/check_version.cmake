# Fails unless the newest entry of debian/changelog is a version of the release in
# VERSION: the release itself or a build after it ("0.2.0+3.gabc1234"). With
# -DEXACT=ON (debian/rules) it must be this build's own version
# (cmake/version.cmake), so that the packages carry the version every program
# prints; scripts/build-packages.sh writes that entry into its build copy.
#   cmake -DCHANGELOG=debian/changelog -DSOURCE_DIR=. [-DEXACT=ON] -P check_version.cmake
include("${CMAKE_CURRENT_LIST_DIR}/version.cmake")
file(STRINGS "${CHANGELOG}" first LIMIT_COUNT 1)
if(NOT first MATCHES "^[a-z0-9][a-z0-9.+-]* \\(([^)]+)\\)")
  message(FATAL_ERROR "${CHANGELOG}: no version in its first line: ${first}")
endif()
set(changelog_version "${CMAKE_MATCH_1}")
file(STRINGS "${SOURCE_DIR}/VERSION" release LIMIT_COUNT 1)
if(NOT changelog_version MATCHES "^([0-9.]+)(\\+[0-9]+\\.g[0-9a-f]+(\\.dirty)?)?$" OR
   NOT CMAKE_MATCH_1 STREQUAL release)
  message(FATAL_ERROR "version mismatch: VERSION says ${release}, ${CHANGELOG} says ${changelog_version}; "
                      "a new release changes both (dch -v ${release})")
endif()
if(EXACT)
  find_program(GIT git)
  speaker_version("${SOURCE_DIR}" "${GIT}" version)
  if(NOT changelog_version STREQUAL version)
    message(FATAL_ERROR "this build is ${version}, ${CHANGELOG} says ${changelog_version}: "
                        "build the packages with scripts/build-packages.sh, which writes the entry")
  endif()
endif()
message(STATUS "version ${changelog_version} in ${CHANGELOG}, release ${release}")
