# The version of a build, one text for every program's --version, the packages
# (scripts/build-packages.sh writes it into debian/changelog of its build copy)
# and whatever is staged from the build: the release named in the file VERSION,
# and after the commit that last changed that file, "+N.gHASH", N being the
# commits since that one and HASH the commit built: "0.2.0", then
# "0.2.0+3.gabc1234". dpkg compares N as a number, so each commit of a branch is
# an upgrade of the one before it, and a new release (VERSION raised) of all of
# them. Changes to tracked files that are not committed add ".dirty". Counting
# needs the history: a shallow clone says so on standard error and counts what it
# has.
#
# Sources that are not a git checkout of their own (a tarball, the packages' build
# copy) take the version from a file .version beside VERSION, written when they
# were cut from a checkout, else VERSION as it is.
#
#   include(version.cmake); speaker_version(SOURCE_DIR GIT OUT_VAR)
#   cmake -DSOURCE_DIR=DIR [-DGIT=git] -P version.cmake     prints the version
function(speaker_version source_dir git out_var)
  file(STRINGS "${source_dir}/VERSION" release LIMIT_COUNT 1)
  if(NOT release MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
    message(FATAL_ERROR "${source_dir}/VERSION: not a release such as 0.2.0: '${release}'")
  endif()
  set(version "${release}")
  set(from_git OFF)
  if(git)
    # Only a checkout whose top is this folder: a copy inside another checkout
    # (build-deb/src/...) must not take that checkout's commits for its own.
    execute_process(COMMAND "${git}" -C "${source_dir}" rev-parse --show-toplevel
      OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE status)
    if(status EQUAL 0)
      file(REAL_PATH "${top}" top)
      file(REAL_PATH "${source_dir}" here)
      if(top STREQUAL here)
        set(from_git ON)
      endif()
    endif()
  endif()
  if(from_git)
    execute_process(COMMAND "${git}" -C "${source_dir}" log -1 --format=%H -- VERSION
      OUTPUT_VARIABLE since OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND "${git}" -C "${source_dir}" rev-parse --short=7 HEAD
      OUTPUT_VARIABLE hash OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      set(hash "")  # a checkout without a commit yet
    endif()
    if(since AND hash)
      execute_process(COMMAND "${git}" -C "${source_dir}" rev-list --count "${since}..HEAD"
        OUTPUT_VARIABLE count OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      execute_process(COMMAND "${git}" -C "${source_dir}" rev-parse --is-shallow-repository
        OUTPUT_VARIABLE shallow OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(shallow STREQUAL "true")
        message(WARNING "a shallow clone: the commits since VERSION last changed are counted from "
                        "what it holds; fetch the whole history for a version that grows")
      endif()
    elseif(hash)
      execute_process(COMMAND "${git}" -C "${source_dir}" rev-list --count HEAD
        OUTPUT_VARIABLE count OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    endif()
    if(hash AND NOT count STREQUAL "0")
      set(version "${release}+${count}.g${hash}")
    endif()
    execute_process(COMMAND "${git}" -C "${source_dir}" status --porcelain --untracked-files=no
      OUTPUT_VARIABLE changes OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(changes)
      if(version STREQUAL release)
        set(version "${release}+0.g${hash}")
      endif()
      set(version "${version}.dirty")
    endif()
  elseif(EXISTS "${source_dir}/.version")
    file(STRINGS "${source_dir}/.version" cut LIMIT_COUNT 1)
    if(NOT cut MATCHES "^${release}(\\+[0-9]+\\.g[0-9a-f]+(\\.dirty)?)?$")
      message(FATAL_ERROR "${source_dir}/.version says '${cut}', which is no build of ${release} (VERSION)")
    endif()
    set(version "${cut}")
  endif()
  set(${out_var} "${version}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT DEFINED GIT)
    find_program(GIT git)
  endif()
  speaker_version("${SOURCE_DIR}" "${GIT}" version)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "${version}")
endif()
