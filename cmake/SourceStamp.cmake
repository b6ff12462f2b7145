# Run by CMake at configure time and at every build (cmake -P): which commit the
# sources are, and the time every packed file gets. Writes, only when they change:
#   OUTPUT_DIR/KorbexVersion.h  the version and the commit, for --version and the version resource
#   OUTPUT_DIR/source-stamp     KORBEX_VERSION=, KORBEX_COMMIT=, KORBEX_VERSION_AND_COMMIT=,
#                               SOURCE_DATE_EPOCH= lines, for the page and the packers
# Usage: cmake -DSOURCE_DIR=... -DOUTPUT_DIR=... -DVERSION=2.16 -P SourceStamp.cmake
#
# The same commit gives the same bytes: the time is the commit's (or SOURCE_DATE_EPOCH
# when it is set), never the clock's. A tree with changes not committed says so
# ("-dirty"). Outside git (an unpacked source archive) the commit is "unknown" and the
# time is 00:00 UTC of the version's release date in CHANGELOG.md.
include(${CMAKE_CURRENT_LIST_DIR}/Changelog.cmake)

set(KORBEX_VERSION ${VERSION})
string(REGEX MATCH "^([0-9]+)\\.([0-9]+)" ignored "${VERSION}")
set(KORBEX_VERSION_MAJOR ${CMAKE_MATCH_1})
set(KORBEX_VERSION_MINOR ${CMAKE_MATCH_2})

set(KORBEX_COMMIT unknown)
set(commit_time "")
find_program(KORBEX_GIT git)
if(KORBEX_GIT)
  # The sources' own repository only: an unpacked archive inside another work tree is not
  # that tree's commit.
  execute_process(COMMAND ${KORBEX_GIT} -C ${SOURCE_DIR} rev-parse --show-toplevel
                  OUTPUT_VARIABLE top ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  file(REAL_PATH "${SOURCE_DIR}" source_real)
  if(top)
    file(REAL_PATH "${top}" top)
  endif()
endif()
if(KORBEX_GIT AND top STREQUAL source_real)
  execute_process(COMMAND ${KORBEX_GIT} -C ${SOURCE_DIR} log -1 --format=%H%n%ct
                  RESULT_VARIABLE failed OUTPUT_VARIABLE head ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT failed AND head MATCHES "^([0-9a-f]+)\n([0-9]+)$")
    # Twelve digits, whatever else the repository holds: the same commit, the same text.
    string(SUBSTRING ${CMAKE_MATCH_1} 0 12 KORBEX_COMMIT)
    set(commit_time ${CMAKE_MATCH_2})
    # Tracked files only: a build folder or a scratch file beside the sources is no change.
    execute_process(COMMAND ${KORBEX_GIT} -C ${SOURCE_DIR} status --porcelain --untracked-files=no
                    OUTPUT_VARIABLE changes ERROR_QUIET)
    if(NOT changes STREQUAL "")
      string(APPEND KORBEX_COMMIT "-dirty")
    endif()
  endif()
endif()

if(DEFINED ENV{SOURCE_DATE_EPOCH} AND "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
  set(SOURCE_DATE_EPOCH $ENV{SOURCE_DATE_EPOCH})
elseif(commit_time)
  set(SOURCE_DATE_EPOCH ${commit_time})
else()
  korbex_release_date(${SOURCE_DIR}/CHANGELOG.md ${VERSION} release_date)
  korbex_date_to_epoch(${release_date} SOURCE_DATE_EPOCH)
endif()

set(KORBEX_VERSION_AND_COMMIT "${KORBEX_VERSION} (commit ${KORBEX_COMMIT})")
configure_file(${CMAKE_CURRENT_LIST_DIR}/KorbexVersion.h.in ${OUTPUT_DIR}/KorbexVersion.h @ONLY)
file(CONFIGURE OUTPUT ${OUTPUT_DIR}/source-stamp @ONLY CONTENT [[
KORBEX_VERSION=@KORBEX_VERSION@
KORBEX_COMMIT=@KORBEX_COMMIT@
KORBEX_VERSION_AND_COMMIT=@KORBEX_VERSION_AND_COMMIT@
SOURCE_DATE_EPOCH=@SOURCE_DATE_EPOCH@
]])
