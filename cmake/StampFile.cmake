# Fills @KORBEX_VERSION@, @KORBEX_COMMIT@, @KORBEX_VERSION_AND_COMMIT@ and
# @SOURCE_DATE_EPOCH@ of a file from the build's source stamp (cmake/SourceStamp.cmake).
# Usage: cmake -DSTAMP=<build>/generated/source-stamp -DIN=<template> -DOUT=<file> -P StampFile.cmake
file(STRINGS ${STAMP} lines)
foreach(line IN LISTS lines)
  if(line MATCHES "^([A-Z_]+)=(.*)$")
    set(${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
  endif()
endforeach()
configure_file(${IN} ${OUT} @ONLY)
