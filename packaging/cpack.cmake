# The Debian package: `cpack -G DEB` in a built tree gives
# nimbrel_<version>_<arch>.deb holding the binary (/usr/bin/nimbrel), the
# systemd user unit (/usr/lib/systemd/user/nimbrel.service) and the man page.
# Included from the top-level CMakeLists.txt, after its install rules.

set(nimbrel_packaging_source ${CMAKE_CURRENT_LIST_DIR})
set(nimbrel_packaging_build ${CMAKE_BINARY_DIR}/packaging)

# Man pages are installed compressed, without a name or time stamp in the
# gzip header, so the package is the same from one build to the next.
find_program(NIMBREL_GZIP gzip REQUIRED)
add_custom_command(
  OUTPUT ${nimbrel_packaging_build}/nimbrel.1.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${nimbrel_packaging_source}/nimbrel.1 ${nimbrel_packaging_build}/nimbrel.1
  COMMAND ${NIMBREL_GZIP} -9 -n -f ${nimbrel_packaging_build}/nimbrel.1
  DEPENDS ${nimbrel_packaging_source}/nimbrel.1
  VERBATIM)
add_custom_target(nimbrel_man_page ALL DEPENDS ${nimbrel_packaging_build}/nimbrel.1.gz)

# Debian's documentation files: the copyright file, and the changelog, which
# a native package (no Debian revision in its version) keeps as changelog.gz.
# Its newest entry must name the project's version.
file(STRINGS ${nimbrel_packaging_source}/changelog nimbrel_changelog_head LIMIT_COUNT 1)
if(NOT nimbrel_changelog_head MATCHES "^nimbrel \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog: the newest entry is not for version ${PROJECT_VERSION}")
endif()
add_custom_command(
  OUTPUT ${nimbrel_packaging_build}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${nimbrel_packaging_source}/changelog ${nimbrel_packaging_build}/changelog
  COMMAND ${NIMBREL_GZIP} -9 -n -f ${nimbrel_packaging_build}/changelog
  DEPENDS ${nimbrel_packaging_source}/changelog
  VERBATIM)
add_custom_target(nimbrel_changelog ALL DEPENDS ${nimbrel_packaging_build}/changelog.gz)

# The unit names /usr/bin/nimbrel, where the package puts the binary.
install(FILES ${nimbrel_packaging_source}/nimbrel.service DESTINATION lib/systemd/user)
install(FILES ${nimbrel_packaging_build}/nimbrel.1.gz DESTINATION share/man/man1)
install(FILES ${nimbrel_packaging_source}/copyright ${nimbrel_packaging_build}/changelog.gz
  DESTINATION share/doc/nimbrel)

set(NIMBREL_PACKAGE_MAINTAINER "Nimbrel developers <nimbrel@localhost>"
  CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_PACKAGE_NAME nimbrel)
set(CPACK_PACKAGE_VENDOR Nimbrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "runs docker client command lines for web pages on this machine")
set(CPACK_PACKAGE_DESCRIPTION
  "A small HTTP service on 127.0.0.1:5001 that lets a front end on the same\n"
  "machine drive the docker client: POST /execute runs a docker command line,\n"
  "POST /docker-login logs docker in to a registry, each answered with docker's\n"
  "exit status and whole output; GET /terminal runs one on a terminal of its own\n"
  "over a WebSocket. Cross-origin calls are admitted only from the\n"
  "origins given with --allow-origin. Ships a sandboxed systemd user unit.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${NIMBREL_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
# The shared libraries the binary links become Depends: libc alone in an
# optimised build, which has the C++ library and Boost linked in.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The service is of no use without a docker client, but which one (Debian's,
# Docker's own packages, a static binary) is the user's choice.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "docker.io | docker-ce-cli")
include(CPack)

if(NIMBREL_BUILD_TESTS)
  # Builds the package from this tree, unpacks it into a scratch root and runs
  # the installed binary from there.
  add_test(NAME packaging.deb
    COMMAND ${nimbrel_packaging_source}/test_package.sh ${CMAKE_CPACK_COMMAND} ${CMAKE_BINARY_DIR})
  set_tests_properties(packaging.deb PROPERTIES TIMEOUT 300 LABELS packaging)
  # The user unit under a real `systemd --user`, in namespaces of its own;
  # skipped where no systemd or namespaces are available.
  add_test(NAME packaging.unit
    COMMAND ${nimbrel_packaging_source}/test_unit.sh $<TARGET_FILE:nimbrel>)
  set_tests_properties(packaging.unit PROPERTIES TIMEOUT 120 LABELS packaging SKIP_RETURN_CODE 77)
endif()
