# The release date of a version, from its heading in CHANGELOG.md ("## [2.16] - 2026-12-13"):
# the man page's date, and the packed files' time where there is no git commit to take
# it from. A version without its entry is an error: a release is not made without one.
function(korbex_release_date changelog version out_date)
  file(STRINGS ${changelog} heading REGEX "^## \\[${version}\\] - [0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]$")
  if(NOT heading)
    message(FATAL_ERROR "${changelog} has no entry for version ${version}: add a heading \"## [${version}] - YYYY-MM-DD\"")
  endif()
  string(REGEX MATCH "[0-9-]+$" date "${heading}")
  set(${out_date} ${date} PARENT_SCOPE)
endfunction()

# Seconds since 1970 at 00:00 UTC of a YYYY-MM-DD date (the proleptic Gregorian calendar,
# days counted from 1 March so that the leap day ends the year).
function(korbex_date_to_epoch date out_epoch)
  string(REGEX MATCH "^([0-9]+)-0?([0-9]+)-0?([0-9]+)$" ignored "${date}")
  set(y ${CMAKE_MATCH_1})
  set(m ${CMAKE_MATCH_2})
  set(d ${CMAKE_MATCH_3})
  if(m LESS_EQUAL 2)
    math(EXPR y "${y} - 1")
  endif()
  math(EXPR era "${y} / 400")
  math(EXPR yoe "${y} - ${era} * 400")
  math(EXPR mp "(${m} + 9) % 12")
  math(EXPR doy "(153 * ${mp} + 2) / 5 + ${d} - 1")
  math(EXPR doe "${yoe} * 365 + ${yoe} / 4 - ${yoe} / 100 + ${doy}")
  math(EXPR days "${era} * 146097 + ${doe} - 719468")
  math(EXPR epoch "${days} * 86400")
  set(${out_epoch} ${epoch} PARENT_SCOPE)
endfunction()
