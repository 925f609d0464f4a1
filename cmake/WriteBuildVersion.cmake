# Writes the version of the tree being built, at every build (cmake -P):
#   OUTPUT_DIR/build_version.cpp  base::BuildVersion() for the program
#   OUTPUT_DIR/build_version.txt  the same text, for cpack and the packaging scripts
# Each file is rewritten only when its text changes, so an unchanged version costs no
# compile.
#
# The version is a Debian version that orders builds as their commits: a tag vX.Y.Z on
# the commit itself gives "X.Y.Z"; any other commit gives
# "<last tag, else BASE_VERSION>+git<commit time, UTC, YYYYMMDDHHMMSS>.<short hash>",
# with ".dirty" after it for uncommitted changes. A tree without git (an archive made
# by `git archive`) takes the commit time and hash that git wrote into
# cmake/archive-version.txt (export-subst); without either it is BASE_VERSION alone, which sorts
# before every git build of that version.
#
# In: SOURCE_DIR, BASE_VERSION, OUTPUT_DIR.

set(version "${BASE_VERSION}")
set(stamp "")
set(hash "")
set(dirty "")

find_program(GIT_PROGRAM git)
if(GIT_PROGRAM AND EXISTS "${SOURCE_DIR}/.git")
  set(ENV{TZ} "UTC0")
  execute_process(COMMAND "${GIT_PROGRAM}" -C "${SOURCE_DIR}" log -1
                          "--format=%cd %h" --abbrev=8 --date=format-local:%Y%m%d%H%M%S
                  OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE head_status ERROR_QUIET)
  if(head_status EQUAL 0 AND head MATCHES "^([0-9]+) ([0-9a-f]+)$")
    set(stamp "${CMAKE_MATCH_1}")
    set(hash "${CMAKE_MATCH_2}")
    execute_process(COMMAND "${GIT_PROGRAM}" -C "${SOURCE_DIR}" describe --tags --abbrev=0
                            --match "v[0-9]*"
                    OUTPUT_VARIABLE tag OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE tag_status ERROR_QUIET)
    if(tag_status EQUAL 0 AND tag MATCHES "^v([0-9][0-9A-Za-z.~+]*)$")
      set(version "${CMAKE_MATCH_1}")
      execute_process(COMMAND "${GIT_PROGRAM}" -C "${SOURCE_DIR}" describe --tags --exact-match
                              --match "${tag}"
                      RESULT_VARIABLE exact_status OUTPUT_QUIET ERROR_QUIET)
      if(exact_status EQUAL 0)
        set(stamp "")
      endif()
    endif()
    # The index is refreshed first, or a touched but unchanged file would count.
    execute_process(COMMAND "${GIT_PROGRAM}" -C "${SOURCE_DIR}" update-index -q --refresh
                    OUTPUT_QUIET ERROR_QUIET)
    execute_process(COMMAND "${GIT_PROGRAM}" -C "${SOURCE_DIR}" diff-index --quiet HEAD --
                    RESULT_VARIABLE dirty_status OUTPUT_QUIET ERROR_QUIET)
    if(NOT dirty_status EQUAL 0)
      set(dirty ".dirty")
    endif()
  endif()
elseif(EXISTS "${SOURCE_DIR}/cmake/archive-version.txt")
  file(READ "${SOURCE_DIR}/cmake/archive-version.txt" archived)
  if(archived MATCHES "([0-9]+) ([0-9a-f]+)")
    set(ENV{SOURCE_DATE_EPOCH} "${CMAKE_MATCH_1}")
    set(hash "${CMAKE_MATCH_2}")
    string(TIMESTAMP stamp "%Y%m%d%H%M%S" UTC)
  endif()
endif()

if(NOT stamp STREQUAL "")
  set(version "${version}+git${stamp}.${hash}${dirty}")
elseif(NOT dirty STREQUAL "")
  set(version "${version}+dirty")
endif()

file(MAKE_DIRECTORY "${OUTPUT_DIR}")
set(cpp "// Written by cmake/WriteBuildVersion.cmake at build time.
#include \"base/build_version.h\"

namespace tablebot::base {

const char* BuildVersion() { return \"${version}\"; }

}  // namespace tablebot::base
")
function(write_if_changed path text)
  set(old "")
  if(EXISTS "${path}")
    file(READ "${path}" old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE "${path}" "${text}")
  endif()
endfunction()
write_if_changed("${OUTPUT_DIR}/build_version.cpp" "${cpp}")
write_if_changed("${OUTPUT_DIR}/build_version.txt" "${version}\n")
