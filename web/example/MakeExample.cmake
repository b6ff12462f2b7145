# Writes the site's example: our generated demo firmware and a manifest naming it with
# its version and SHA-256. cmake -DNODE=… -DMAKER=korbex-demo-firmware.js
# -DTEMPLATE=manifest.json.in -DOUT=site/example -P MakeExample.cmake
set(FILE demo-firmware-not-for-real-adapters.dat)
file(MAKE_DIRECTORY ${OUT})
execute_process(COMMAND ${NODE} ${MAKER} ${OUT}/${FILE}
                OUTPUT_VARIABLE VERSION OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR VERSION STREQUAL "")
  message(FATAL_ERROR "korbex-demo-firmware failed (${result})")
endif()
file(SHA256 ${OUT}/${FILE} SHA256)
configure_file(${TEMPLATE} ${OUT}/manifest.json @ONLY)
