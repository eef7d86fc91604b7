# Debian packages, one for each install component:
#   dovetel         (component program) the program, its manual page and
#                                       the schema of its JSON events; the
#                                       daemon doveteld, its manual page and
#                                       its systemd user unit;
#   libdovetel-dev  (component dev)     the static library, the headers, the
#                                       CMake package and the pkg-config file;
#   dovetel-server  (component server)  the server, its manual page and its
#                                       systemd unit.
# tools/build-packages makes them (cpack in a build configured for /usr);
# tests/packages checks them.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dovetel)
set(CPACK_PACKAGE_VENDOR "dovetel developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each package's synopsis is the first line of its own description below:
# CPack puts any summary other than its default before that line.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL program dev server)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "dovetel developers <dovetel@localhost>")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The programs' dependencies come from the libraries they link
# (dpkg-shlibdeps); the architecture from dpkg.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME dovetel)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_SUGGESTS dovetel-server)
# No maintainer scripts: the user unit, doveteld.service, is each user's to
# enable (systemctl --user enable --now doveteld), and nothing enables it for
# them.
set(CPACK_COMPONENT_PROGRAM_DESCRIPTION
  "console message sender and daemon for the ICQ version-2 UDP protocol
dovetel sends instant messages from scripts and the command line over the
version-2 UDP protocol of the ICQ service: settings from ~/.dovetelrc, a
message file or standard input, and an exit status that tells whether the
server confirmed every message. Messages that arrive are printed and can be
kept in an inbox file.
.
The daemon doveteld keeps accounts online for many scripts at once and
takes their requests as JSON-RPC 2.0 on a UNIX socket; the package holds a
systemd user unit for it, doveteld.service, which it does not enable: see
doveteld(1).")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libdovetel-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# An application links c-ares along with the static library: the CMake
# package and the pkg-config file both find it through pkg-config. The
# library is built by this compiler's C++ library; an application links it
# with the same or a newer one.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libc-ares-dev, pkg-config")
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  string(REGEX MATCH "^[0-9]+" gcc_major "${CMAKE_CXX_COMPILER_VERSION}")
  string(APPEND CPACK_DEBIAN_DEV_PACKAGE_DEPENDS ", libstdc++-${gcc_major}-dev")
endif()
set(CPACK_DEBIAN_DEV_PACKAGE_SUGGESTS cmake)
set(CPACK_COMPONENT_DEV_DESCRIPTION
  "client library for the ICQ version-2 UDP protocol (development files)
libdovetel is the C++ client library underneath the dovetel program:
sessions on the application's own event loop, acknowledged sending, typed
events, messages, presence, directory requests, registration, Cyrillic
conversion and a SOCKS5 tunnel.
.
This package holds the static library, its headers (C++17 or later), a
CMake package (find_package(dovetel)) and a pkg-config file.")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME dovetel-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_SERVER_PACKAGE_SUGGESTS dovetel)
# Reload systemd, restart a running server on upgrade, stop it on removal;
# enabling it is the administrator's step.
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/server/debian/postinst
  ${PROJECT_SOURCE_DIR}/server/debian/prerm ${PROJECT_SOURCE_DIR}/server/debian/postrm)
set(CPACK_COMPONENT_SERVER_DESCRIPTION
  "local server for the ICQ version-2 UDP protocol
dovetel-server serves the server side of the version-2 UDP protocol of the
ICQ service on one UDP socket, so that dovetel and other clients of the
protocol can exchange messages on one machine or a trusted network.
Accounts and stored messages live in an SQLite database.
.
The package holds a systemd unit, dovetel-server.service, which it does not
enable: see dovetel-server(8) for adding accounts and starting it.")

include(CPack)
