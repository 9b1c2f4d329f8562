# Install rules and packages. The layout is GNUInstallDirs': bin/zq-serve and
# bin/zq-prep, the web front-end in share/zq/www, the notices in
# share/doc/zq, the manual pages in share/man/man1. The programs find the web
# front-end relative to their own folder, so an installed tree still works
# after it has been moved as a whole.

install(TARGETS zq-serve zq-prep RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/web/www/ DESTINATION ${CMAKE_INSTALL_DATADIR}/zq/www)

# The manual pages carry the project version and are installed compressed
# (gzip -n, without a time stamp, as Debian asks); the notices file is the
# text the programs print for --licenses, so the two can never differ. A
# cross build runs the program it made through its emulator (empty in a
# native build).
set(zq_docs ${CMAKE_BINARY_DIR}/doc/copyright)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/doc/copyright
  COMMAND ${CMAKE_COMMAND} -DOUT=${CMAKE_BINARY_DIR}/doc/copyright -P ${CMAKE_SOURCE_DIR}/cmake/run_to_file.cmake
          -- ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:zq-prep> --licenses
  DEPENDS zq-prep ${CMAKE_SOURCE_DIR}/cmake/run_to_file.cmake
  VERBATIM
  COMMENT "notices text for share/doc/zq")
# Debian wants a changelog with every package; this one names the version
# and the day the build was configured.
set(CPACK_PACKAGE_CONTACT "the zq authors <maintainers@users.noreply.c-seed-b60c6740.example>")
string(TIMESTAMP ZQ_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_SOURCE_DIR}/cmake/changelog.in ${CMAKE_BINARY_DIR}/doc/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/doc/changelog.gz
  COMMAND ${CMAKE_COMMAND} -DOUT=${CMAKE_BINARY_DIR}/doc/changelog.gz -P ${CMAKE_SOURCE_DIR}/cmake/run_to_file.cmake
          -- gzip -9 -n -c ${CMAKE_BINARY_DIR}/doc/changelog
  DEPENDS ${CMAKE_BINARY_DIR}/doc/changelog ${CMAKE_SOURCE_DIR}/cmake/run_to_file.cmake
  VERBATIM
  COMMENT "changelog for share/doc/zq")
list(APPEND zq_docs ${CMAKE_BINARY_DIR}/doc/changelog.gz)
foreach(page zq-serve zq-prep)
  configure_file(${CMAKE_SOURCE_DIR}/src/bin/${page}/${page}.1 ${CMAKE_BINARY_DIR}/man/${page}.1 @ONLY)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/man/${page}.1.gz
    COMMAND ${CMAKE_COMMAND} -DOUT=${CMAKE_BINARY_DIR}/man/${page}.1.gz -P ${CMAKE_SOURCE_DIR}/cmake/run_to_file.cmake
            -- gzip -9 -n -c ${CMAKE_BINARY_DIR}/man/${page}.1
    DEPENDS ${CMAKE_BINARY_DIR}/man/${page}.1 ${CMAKE_SOURCE_DIR}/cmake/run_to_file.cmake
    VERBATIM
    COMMENT "manual page ${page}(1)")
  list(APPEND zq_docs ${CMAKE_BINARY_DIR}/man/${page}.1.gz)
endforeach()
add_custom_target(zq_docs ALL DEPENDS ${zq_docs})
install(FILES ${CMAKE_BINARY_DIR}/doc/copyright ${CMAKE_BINARY_DIR}/doc/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_BINARY_DIR}/man/zq-serve.1.gz ${CMAKE_BINARY_DIR}/man/zq-prep.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# Packages: `cpack -G DEB` (installs under /usr) and `cpack -G TGZ` (the
# relocatable tree alone). Build them with -DZQ_SOURCE_TREE=OFF, so that the
# programs never look at this source tree.
set(CPACK_PACKAGE_NAME zq)
set(CPACK_PACKAGE_VENDOR "the zq authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "host tools for playing your own copy of The Karnex Game in a browser")
set(CPACK_PACKAGE_INSTALL_DIRECTORY zq)
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/;/build[^/]*/;/node_modules/")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Both packages name the architecture their programs are built for, which in
# a cross build is not the build machine's: the .deb in its control file and
# file name (Debian's name for it, e.g. arm64), the .tar.gz in its file name
# and top folder (e.g. zq-0.1.0-Linux-aarch64).
set(CPACK_SYSTEM_NAME ${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR})
if(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE)
  find_program(ZQ_DPKG_ARCHITECTURE dpkg-architecture)
  if(ZQ_DPKG_ARCHITECTURE)
    execute_process(COMMAND ${ZQ_DPKG_ARCHITECTURE} -t ${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
                    OUTPUT_VARIABLE zq_deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                    RESULT_VARIABLE zq_deb_arch_status)
    if(zq_deb_arch_status EQUAL 0 AND zq_deb_arch)
      set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${zq_deb_arch})
    endif()
  endif()
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies come from the shared libraries the programs actually link
# (dpkg-shlibdeps); ffmpeg is only needed to convert the sound tracks.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ffmpeg)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGE_DESCRIPTION "zq-serve is a small local web server for the browser port of The Karnex
Game, a full-motion-video adventure. It finds your own copy of the game
(disc images, folders copied from the discs or an installed game) and
serves its files, indexes, fonts, caches and your saved games to the page.
zq-prep prepares the caches once: it has ffmpeg convert the movies' music
and builds the subtitle packs. No game files are included.")
set(CPACK_GENERATOR "DEB;TGZ")
include(CPack)
