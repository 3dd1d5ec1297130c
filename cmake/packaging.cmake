# What is installed beside the tool, and the two release artifacts made
# from it with CPack: the Debian package (cpack -G DEB in a Linux build)
# and the zip for Windows stations (cpack -G ZIP in the MinGW build).
# Their names, and the manual page's header, take the version from
# project().

set(MACINC_MAINTAINER "macinc maintainers <maintainers@macinc.invalid>"
  CACHE STRING "Maintainer line of the Debian package")

configure_file(macinc.1.in macinc.1 @ONLY)
set(manual_page ${CMAKE_CURRENT_BINARY_DIR}/macinc.1)

if(WIN32)
  # The zip unpacks to one folder: macinc.exe and its docs as text files
  # with DOS line ends.
  find_program(GROFF groff)
  if(NOT GROFF)
    message(FATAL_ERROR "groff not found: the Windows build formats the manual page with it "
      "(Debian package groff-base)")
  endif()
  install(TARGETS macinc RUNTIME DESTINATION .)
  set(dos_text ${CMAKE_CURRENT_SOURCE_DIR}/cmake/dos-text.cmake)
  function(add_dos_text source name)
    add_custom_command(OUTPUT ${name}
      COMMAND ${CMAKE_COMMAND} -DSOURCE=${source} -DOUTPUT=${name} ${ARGN} -P ${dos_text}
      DEPENDS ${source} ${dos_text}
      VERBATIM)
  endfunction()
  # README.txt is the station's README: no build or developers' steps.
  add_dos_text(${CMAKE_CURRENT_SOURCE_DIR}/packaging/README-windows.txt README.txt)
  add_dos_text(${CMAKE_CURRENT_SOURCE_DIR}/LICENSE LICENSE.txt)
  # The stations' manual: Windows commands and paths only.
  configure_file(packaging/macinc-windows.1.in macinc-windows.1 @ONLY)
  add_dos_text(${CMAKE_CURRENT_BINARY_DIR}/macinc-windows.1 macinc.txt -DGROFF=${GROFF})
  add_dos_text(${CMAKE_CURRENT_SOURCE_DIR}/examples/program-board.cmd program-board.cmd)
  set(docs README.txt LICENSE.txt macinc.txt program-board.cmd)
  list(TRANSFORM docs PREPEND ${CMAKE_CURRENT_BINARY_DIR}/)
  install(FILES ${docs} DESTINATION .)
else()
  install(TARGETS macinc RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

  # The copyright file in Debian's machine-readable form, its licence
  # text taken from LICENSE.
  file(READ LICENSE licence)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS LICENSE)
  string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" copyright_notice "${licence}")
  set(copyright_holder ${CMAKE_MATCH_1})
  string(FIND "${licence}" "Permission" start)
  string(SUBSTRING "${licence}" ${start} -1 expat_text)
  string(STRIP "${expat_text}" expat_text)
  string(REPLACE "\n\n" "\n.\n" expat_text "${expat_text}")
  string(REPLACE "\n" "\n " expat_text "${expat_text}")
  configure_file(packaging/copyright.in copyright @ONLY)
  configure_file(packaging/changelog.in changelog @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(FILES examples/program-board.sh examples/program-board.cmd examples/MAC.DAT
    DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

  # Debian keeps manual pages and changelogs compressed.
  set(docs)
  foreach(source ${manual_page} ${CMAKE_CURRENT_BINARY_DIR}/changelog)
    set(packed ${source}.gz)
    add_custom_command(OUTPUT ${packed}
      COMMAND gzip -9nc ${source} > ${packed}
      DEPENDS ${source})
    list(APPEND docs ${packed})
  endforeach()
  install(FILES ${manual_page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()
add_custom_target(docs ALL DEPENDS ${docs})

set(CPACK_PACKAGE_NAME macinc)
set(CPACK_PACKAGE_CONTACT ${MACINC_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "advance the MAC address counter in MAC.DAT by one")
set(CPACK_PACKAGE_DESCRIPTION
"macinc hands out network hardware (MAC) addresses one at a time for
production and test stations. Each run reads the twelve-digit hexadecimal
address in MAC.DAT of the current directory, adds one, and writes it back
under a lock, through a synced temporary file and an atomic rename, so
that overlapping runs never get the same address and a failed run never
loses the counter. The file follows DOS text conventions.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
if(NOT WIN32)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
endif()
include(CPack)
