# What `cmake --install` puts in place and what the release artifacts hold: on Linux
# the .deb (CPack) with the command-line tool, the udev rule that lets the user at the
# seat open the adapter, the man page, the docs, the copyright file and the changelog;
# on Windows the zip with the two programs; in the browser build the web zip of the
# site. Each artifact carries our licence and the notices of the code compiled into
# it. Tests, the benchmark and the gadget are not installed.
include(GNUInstallDirs)
include(${CMAKE_CURRENT_LIST_DIR}/Changelog.cmake)

set(KORBEX_PACKAGE_NAME korbex-update)
# Who answers for the packages: the .deb's Maintainer, its copyright's contact, its changelog.
set(KORBEX_CONTACT "Korbex Update developers <korbex-update@korbex.example>")
korbex_release_date(${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_VERSION} KORBEX_RELEASE_DATE)

# The Debian packages whose code this build compiles or links into what it ships
# (headers expanded into our objects; static libraries and start files linked in).
# Their copyright files travel with the artifact. tests/package derives the same set
# from the link maps and the compiler's dependency records, and fails when this list
# misses a package or names one the build does not use.
if(EMSCRIPTEN)
  # musl, libc++, libc++abi, compiler-rt, dlmalloc and the JavaScript runtime, all
  # prebuilt in Debian's emscripten package.
  set(KORBEX_COMPILED_IN emscripten)
  set(KORBEX_SHIPPED korbex-web)
elseif(WIN32)
  # CLI11 and nlohmann-json (header-only), the MinGW-w64 runtime and winpthreads, its
  # headers, and GCC's libgcc and libstdc++ (linked statically). SQLite is compiled in
  # from Debian's source package sqlite3, whose copyright file libsqlite3-0 ships as is.
  set(KORBEX_COMPILED_IN libcli11-dev nlohmann-json3-dev mingw-w64-x86-64-dev mingw-w64-common
      gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix libsqlite3-0)
  set(KORBEX_SHIPPED KorbexUpdate korbex-update)
else()
  # CLI11 and nlohmann-json (header-only). The C and C++ runtimes are the shared
  # libraries the package depends on; their copyright files come with them.
  set(KORBEX_COMPILED_IN libcli11-dev nlohmann-json3-dev)
  set(KORBEX_SHIPPED korbex-update)
endif()

# The notices are taken from the packages installed here: the artifacts are made on
# Debian (scripts/release). Elsewhere a build installs and packs no notices.
find_program(KORBEX_DPKG_QUERY dpkg-query)
find_package(Python3 COMPONENTS Interpreter)
if(KORBEX_DPKG_QUERY AND Python3_Interpreter_FOUND)
  set(KORBEX_NOTICES ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/packaging/notices)
  set(KORBEX_ZIP ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/packaging/reproducible-zip --stamp ${KORBEX_SOURCE_STAMP})
else()
  message(STATUS "No dpkg-query or python3: this build installs and packs no notices, and makes no release artifact")
  set(KORBEX_NOTICES "")
endif()

# A link map of each shipped program (GNU ld, lld): the test reads from it what was
# linked in.
set(KORBEX_LINK_MAPS "")
foreach(program ${KORBEX_SHIPPED})
  if(TARGET ${program} AND KORBEX_NOTICES)
    set(map ${PROJECT_BINARY_DIR}/link-maps/${program}.map)
    file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/link-maps)
    if(EMSCRIPTEN)
      target_link_options(${program} PRIVATE -Wl,--print-map)
      set_target_properties(${program} PROPERTIES CXX_LINKER_LAUNCHER "${PROJECT_SOURCE_DIR}/cmake/stdout-to;${map}")
    else()
      target_link_options(${program} PRIVATE -Wl,-Map=${map})
    endif()
    list(APPEND KORBEX_LINK_MAPS ${map})
  endif()
endforeach()

set(KORBEX_PACKAGING_DIR ${PROJECT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${KORBEX_PACKAGING_DIR})

# DIR/THIRD-PARTY-NOTICES.txt for the zip named ARTIFACT: the copyright files of the
# packages compiled in, as they ship them.
function(korbex_notices_file dir artifact)
  add_custom_command(OUTPUT ${dir}/THIRD-PARTY-NOTICES.txt
    COMMAND ${KORBEX_NOTICES} text --artifact ${artifact} --output ${dir}/THIRD-PARTY-NOTICES.txt ${KORBEX_COMPILED_IN}
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/notices
    COMMENT "Writing the third-party notices of ${artifact}"
    VERBATIM)
endfunction()

if(EMSCRIPTEN)
  # The site carries the licence and the notices beside the page, which links them;
  # the web zip is the site, for any static host.
  if(NOT TARGET korbex-web OR NOT KORBEX_NOTICES)
    return()
  endif()
  get_target_property(KORBEX_SITE_DIR korbex-web RUNTIME_OUTPUT_DIRECTORY)
  set(KORBEX_ZIP_TOP ${KORBEX_PACKAGE_NAME}-${PROJECT_VERSION}-web)
  set(KORBEX_ZIP_FILE ${PROJECT_BINARY_DIR}/${KORBEX_ZIP_TOP}.zip)
  korbex_notices_file(${KORBEX_SITE_DIR} ${KORBEX_ZIP_TOP}.zip)
  add_custom_command(OUTPUT ${KORBEX_SITE_DIR}/LICENSE.txt
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/LICENSE ${KORBEX_SITE_DIR}/LICENSE.txt
    DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE
    VERBATIM)
  add_custom_target(korbex_site_notices ALL
                    DEPENDS ${KORBEX_SITE_DIR}/THIRD-PARTY-NOTICES.txt ${KORBEX_SITE_DIR}/LICENSE.txt)
  # Whatever builds the site (scripts/web) has the files the footer links.
  add_dependencies(korbex-web-site korbex_site_notices)
  add_custom_target(korbex-zip
    COMMAND ${KORBEX_ZIP} --top ${KORBEX_ZIP_TOP} --output ${KORBEX_ZIP_FILE} ${KORBEX_SITE_DIR}
    BYPRODUCTS ${KORBEX_ZIP_FILE}
    COMMENT "Packing ${KORBEX_ZIP_TOP}.zip"
    VERBATIM)
  add_dependencies(korbex-zip korbex-web korbex-web-site korbex_site_notices)
  return()
endif()

if(WIN32)
  # The zip users unpack: the two programs, the licence and the notices at the top,
  # the docs beside them.
  set(KORBEX_BIN_DIR .)
  set(KORBEX_DOC_DIR docs)
  set(KORBEX_LICENCE_DIR .)
else()
  set(KORBEX_BIN_DIR ${CMAKE_INSTALL_BINDIR})
  set(KORBEX_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${KORBEX_PACKAGE_NAME})
endif()
foreach(program korbex-update KorbexUpdate)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${KORBEX_BIN_DIR})
  endif()
endforeach()
install(FILES README.md docs/cli.md docs/gadget.md docs/windows.md DESTINATION ${KORBEX_DOC_DIR})

if(WIN32)
  install(FILES LICENSE DESTINATION ${KORBEX_LICENCE_DIR} RENAME LICENSE.txt)
endif()
if(KORBEX_NOTICES AND WIN32)
  set(KORBEX_ZIP_TOP ${KORBEX_PACKAGE_NAME}-${PROJECT_VERSION}-windows-x64)
  set(KORBEX_ZIP_FILE ${PROJECT_BINARY_DIR}/${KORBEX_ZIP_TOP}.zip)
  korbex_notices_file(${KORBEX_PACKAGING_DIR} ${KORBEX_ZIP_TOP}.zip)
  add_custom_target(korbex_notices ALL DEPENDS ${KORBEX_PACKAGING_DIR}/THIRD-PARTY-NOTICES.txt)
  install(FILES ${KORBEX_PACKAGING_DIR}/THIRD-PARTY-NOTICES.txt DESTINATION ${KORBEX_LICENCE_DIR})

  # korbex-update-<version>-windows-x64.zip: what `cmake --install` puts in a fresh
  # folder, packed reproducibly. The release programs are stripped when linked (-s).
  set(KORBEX_ZIP_STAGE ${KORBEX_PACKAGING_DIR}/zip-stage)
  add_custom_target(korbex-zip
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${KORBEX_ZIP_STAGE}
    COMMAND ${CMAKE_COMMAND} --install ${PROJECT_BINARY_DIR} --prefix ${KORBEX_ZIP_STAGE}
    COMMAND ${KORBEX_ZIP} --top ${KORBEX_ZIP_TOP} --output ${KORBEX_ZIP_FILE} ${KORBEX_ZIP_STAGE}
    BYPRODUCTS ${KORBEX_ZIP_FILE}
    COMMENT "Packing ${KORBEX_ZIP_TOP}.zip"
    VERBATIM)
  add_dependencies(korbex-zip korbex_notices ${KORBEX_SHIPPED})

  # korbex-update-<version>-x64.msi: the same installed files, packed by wixl
  # (packaging/windows: the package and what makes it byte-stable).
  find_program(KORBEX_WIXL wixl)
  find_program(KORBEX_MSIBUILD msibuild)
  if(KORBEX_WIXL AND KORBEX_MSIBUILD)
    set(KORBEX_MSI_FILE ${PROJECT_BINARY_DIR}/${KORBEX_PACKAGE_NAME}-${PROJECT_VERSION}-x64.msi)
    set(KORBEX_MSI_STAGE ${KORBEX_PACKAGING_DIR}/msi-stage)
    add_custom_target(korbex-msi
      COMMAND ${CMAKE_COMMAND} -E rm -rf ${KORBEX_MSI_STAGE}
      COMMAND ${CMAKE_COMMAND} --install ${PROJECT_BINARY_DIR} --prefix ${KORBEX_MSI_STAGE}
      COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/packaging/windows/msi --stamp ${KORBEX_SOURCE_STAMP}
              --wixl ${KORBEX_WIXL} --msibuild ${KORBEX_MSIBUILD} --output ${KORBEX_MSI_FILE} ${KORBEX_MSI_STAGE}
      BYPRODUCTS ${KORBEX_MSI_FILE}
      COMMENT "Packing ${KORBEX_PACKAGE_NAME}-${PROJECT_VERSION}-x64.msi"
      VERBATIM)
    add_dependencies(korbex-msi korbex_notices ${KORBEX_SHIPPED})
  else()
    message(STATUS "No wixl or msibuild (Debian: wixl, msitools): this build makes no MSI")
  endif()
endif()
if(WIN32)
  return()
endif()

if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  # udev reads /usr/lib/udev/rules.d (and /etc/udev/rules.d), not /usr/local/...: an
  # install under another prefix says where the rule has to go.
  set(KORBEX_UDEV_RULES_DIR lib/udev/rules.d CACHE STRING "udev rules folder, relative to the prefix or absolute")
  install(FILES packaging/linux/70-korbex-adapter.rules DESTINATION ${KORBEX_UDEV_RULES_DIR})
  install(CODE [[
    if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr" AND "$ENV{DESTDIR}" STREQUAL "")
      message(STATUS "udev does not read rules under ${CMAKE_INSTALL_PREFIX}: to open the adapter without root, "
                     "copy 70-korbex-adapter.rules to /etc/udev/rules.d/ and run "
                     "udevadm control --reload-rules && udevadm trigger")
    endif()]])
endif()

# The man page carries the version and its release date, and is installed compressed
# (without a time stamp), as Debian's man pages are.
configure_file(packaging/man/korbex-update.1 ${PROJECT_BINARY_DIR}/man/korbex-update.1 @ONLY)
find_program(KORBEX_GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/man/korbex-update.1.gz
                   COMMAND ${KORBEX_GZIP} -9nf -k ${PROJECT_BINARY_DIR}/man/korbex-update.1
                   DEPENDS ${PROJECT_BINARY_DIR}/man/korbex-update.1
                   COMMENT "Compressing the man page")
add_custom_target(korbex_man ALL DEPENDS ${PROJECT_BINARY_DIR}/man/korbex-update.1.gz)
install(FILES ${PROJECT_BINARY_DIR}/man/korbex-update.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

if(NOT KORBEX_NOTICES)
  # No copyright file to hold the licence: the licence as it is.
  install(FILES LICENSE DESTINATION ${KORBEX_DOC_DIR})
  return()
endif()

# The package's copyright file (Debian's machine-readable format: our licence, then
# CLI11's and nlohmann-json's as their packages ship them) and its changelog, made
# from CHANGELOG.md.
set(KORBEX_COPYRIGHT ${KORBEX_PACKAGING_DIR}/copyright)
set(KORBEX_DEBIAN_CHANGELOG ${KORBEX_PACKAGING_DIR}/changelog)
add_custom_command(OUTPUT ${KORBEX_COPYRIGHT}
  COMMAND ${KORBEX_NOTICES} debian-copyright --name ${KORBEX_PACKAGE_NAME} --contact ${KORBEX_CONTACT}
          --licence ${PROJECT_SOURCE_DIR}/LICENSE --output ${KORBEX_COPYRIGHT} ${KORBEX_COMPILED_IN}
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/notices ${PROJECT_SOURCE_DIR}/LICENSE
  COMMENT "Writing the package's copyright file"
  VERBATIM)
add_custom_command(OUTPUT ${KORBEX_DEBIAN_CHANGELOG}.gz
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/packaging/debian/changelog --package ${KORBEX_PACKAGE_NAME}
          --maintainer ${KORBEX_CONTACT} --output ${KORBEX_DEBIAN_CHANGELOG} ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  COMMAND ${KORBEX_GZIP} -9nf ${KORBEX_DEBIAN_CHANGELOG}
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  COMMENT "Writing the package's changelog from CHANGELOG.md"
  VERBATIM)
add_custom_target(korbex_notices ALL DEPENDS ${KORBEX_COPYRIGHT} ${KORBEX_DEBIAN_CHANGELOG}.gz)
install(FILES ${KORBEX_COPYRIGHT} ${KORBEX_DEBIAN_CHANGELOG}.gz DESTINATION ${KORBEX_DOC_DIR})

# cpack -G DEB: korbex-update_<version>_amd64.deb.
set(CPACK_PACKAGE_NAME ${KORBEX_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Korbex")
set(CPACK_PACKAGE_CONTACT ${KORBEX_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware updater for the Korbex 2.4 GHz game-controller adapter")
# Lines of at most 80 columns, as Debian's tools show them.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Writes a firmware file into the adapter (the USB receiver) through its flash\n"
    "loader over HID, checks every block by CRC and says the update succeeded only\n"
    "when the flash holds the file. Includes a udev rule that lets the user at the\n"
    "seat open the adapter without root.")
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends from the libraries the binary links (libhidapi-hidraw0, libudev1, ...).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS udev)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Every file in the package gets the commit's time (the build's source stamp), not the
# clock's; every folder and every member of the package the same mode whatever the umask
# of the one who packs (the install makes folders with mkdir, which the umask narrows,
# and cpack gives the members the modes of the files it wrote).
set(CPACK_PROJECT_CONFIG_FILE ${KORBEX_PACKAGING_DIR}/CPackProjectConfig.cmake)
file(CONFIGURE OUTPUT ${CPACK_PROJECT_CONFIG_FILE} @ONLY CONTENT [[
file(STRINGS "@KORBEX_SOURCE_STAMP@" epoch REGEX "^SOURCE_DATE_EPOCH=[0-9]+$")
string(REPLACE "SOURCE_DATE_EPOCH=" "" epoch "${epoch}")
set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
]])
set(CPACK_PRE_BUILD_SCRIPTS ${KORBEX_PACKAGING_DIR}/CPackFolderModes.cmake)
file(WRITE ${CPACK_PRE_BUILD_SCRIPTS} [[
file(CHMOD_RECURSE ${CPACK_TEMPORARY_DIRECTORY} DIRECTORY_PERMISSIONS
     OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
]])
set(CPACK_POST_BUILD_SCRIPTS ${KORBEX_PACKAGING_DIR}/CPackMemberModes.cmake)
file(CONFIGURE OUTPUT ${CPACK_POST_BUILD_SCRIPTS} @ONLY CONTENT [[
execute_process(COMMAND "@Python3_EXECUTABLE@" "@PROJECT_SOURCE_DIR@/packaging/debian/member-modes"
                        ${CPACK_PACKAGE_FILES} COMMAND_ERROR_IS_FATAL ANY)
]])
include(CPack)
