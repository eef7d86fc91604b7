# Builds the Debian packages of this build tree with cpack, checks each one's
# control fields and contents, extracts all three into one scratch root, then
# builds the C++17 application of tests/consumer against the library there
# (through find_package and through pkg-config), runs it, and runs the
# programs from the root.
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DCONSUMER_DIR=... -DCXX=... -DCPACK=...
#         -DVERSION=... -DHEADERS=a.hpp,b.hpp -DSANITIZE=ON|OFF -P check.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

foreach(tool dpkg dpkg-deb dpkg-shlibdeps file pkg-config)
  find_program(tool_path ${tool} NO_CACHE)
  if(NOT tool_path)
    # tests/CMakeLists.txt marks the test skipped on this line.
    message("dovetel packages test skipped: ${tool} is missing (packages dpkg-dev, file, pkg-config)")
    return()
  endif()
endforeach()

include(${CONSUMER_DIR}/consume.cmake)

# The packages, made as tools/build-packages makes them (cpack first checks
# that the tree is built), into the scratch directory.
set(out_dir ${WORK_DIR}/out)
run(${CPACK} -G DEB --config ${BUILD_DIR}/CPackConfig.cmake -B ${out_dir})

output_of(arch dpkg --print-architecture)
file(GLOB debs RELATIVE ${out_dir} ${out_dir}/*.deb)
list(SORT debs)
set(want_debs dovetel-server_${VERSION}_${arch}.deb dovetel_${VERSION}_${arch}.deb
    libdovetel-dev_${VERSION}_${arch}.deb)
list(SORT want_debs)
if(NOT "${debs}" STREQUAL "${want_debs}")
  message(FATAL_ERROR "cpack made ${debs}, not ${want_debs}")
endif()

# What each package holds: every file matches one of its patterns, every
# pattern matches a file. The patterns of different packages never match the
# same path, so no package holds another's files.
set(lib "usr/lib/([^/]+/)?")
set(files_dovetel "^usr/bin/dovetel$" "^usr/share/man/man1/dovetel\\.1$"
    "^usr/share/dovetel/dovetel-events\\.schema\\.json$" "^usr/bin/doveteld$"
    "^usr/share/man/man1/doveteld\\.1$" "^usr/lib/systemd/user/doveteld\\.service$")
set(files_dovetel-server "^usr/bin/dovetel-server$" "^usr/share/man/man8/dovetel-server\\.8$"
    "^usr/lib/systemd/system/dovetel-server\\.service$")
set(files_libdovetel-dev "^${lib}libdovetel\\.a$" "^usr/include/dovetel/[^/]+\\.hpp$"
    "^${lib}cmake/dovetel/dovetelConfig\\.cmake$" "^${lib}cmake/dovetel/dovetelConfigVersion\\.cmake$"
    "^${lib}cmake/dovetel/dovetelTargets\\.cmake$" "^${lib}cmake/dovetel/dovetelTargets-[a-z]+\\.cmake$"
    "^${lib}pkgconfig/dovetel\\.pc$")
# The dependencies each must name (from the libraries the programs link), and
# ones it must not. dovetel and doveteld link the same libraries; the JSON
# library doveteld is built with is headers only, and no dependency.
set(depends_dovetel "(^|, )libc6 " "(^|, )libstdc\\+\\+6 " "(^|, )libc-ares2 " "(^|, )libsodium23 " "(^|, )libmicrohttpd12 ")
set(not_depends_dovetel "libsqlite3" "libcrypt" "-dev")
set(depends_dovetel-server "(^|, )libc6 " "(^|, )libstdc\\+\\+6 " "(^|, )libsqlite3-0 " "(^|, )libcrypt1 ")
set(not_depends_dovetel-server "-dev")
# The library's own dependencies, which an application links too.
set(depends_libdovetel-dev "(^|, )libc-ares-dev(,|$)" "(^|, )pkg-config(,|$)")
set(not_depends_libdovetel-dev "libc6" "libsqlite3" "libcrypt")
# The maintainer scripts each carries.
set(scripts_dovetel "")
set(scripts_dovetel-server postinst prerm postrm)
set(scripts_libdovetel-dev "")

set(root ${WORK_DIR}/root)
set(synopses "")
foreach(name dovetel dovetel-server libdovetel-dev)
  set(deb ${out_dir}/${name}_${VERSION}_${arch}.deb)
  output_of(fields dpkg-deb -f ${deb} Package Version Architecture Maintainer Section Priority
            Depends Description)
  foreach(field "Package: ${name}" "Version: ${VERSION}" "Architecture: ${arch}"
          "Maintainer: [^\n]+<[^\n]+@[^\n]+>" "Section: [a-z]+" "Priority: optional"
          "Description: [^\n]+\n [^\n]+")
    if(NOT fields MATCHES "(^|\n)${field}")
      message(FATAL_ERROR "${name}: no \"${field}\" in its control fields:\n${fields}")
    endif()
  endforeach()
  # A synopsis of its own.
  string(REGEX MATCH "Description: [^\n]+" synopsis "${fields}")
  if("${synopsis}" IN_LIST synopses)
    message(FATAL_ERROR "${name} has another package's synopsis: ${synopsis}")
  endif()
  list(APPEND synopses "${synopsis}")
  set(depends "")
  if(fields MATCHES "(^|\n)Depends: ([^\n]*)")
    set(depends "${CMAKE_MATCH_2}")
  endif()
  foreach(want ${depends_${name}})
    if(NOT depends MATCHES "${want}")
      message(FATAL_ERROR "${name}: Depends \"${depends}\" lacks ${want}")
    endif()
  endforeach()
  foreach(unwanted ${not_depends_${name}})
    if(depends MATCHES "${unwanted}")
      message(FATAL_ERROR "${name}: Depends \"${depends}\" names ${unwanted}")
    endif()
  endforeach()

  # Owned by root, programs executable by all, everything else read-only for
  # all but root.
  output_of(listing dpkg-deb -c ${deb})
  string(REPLACE "\n" ";" listing "${listing}")
  foreach(line ${listing})
    if(NOT line MATCHES "^([-dl][rwx-]+) root/root ")
      message(FATAL_ERROR "${name}: not owned by root/root: ${line}")
    endif()
    set(mode ${CMAKE_MATCH_1})
    if(line MATCHES " \\./usr/bin/[^/]+$")
      set(want_mode "-rwxr-xr-x")
    elseif(line MATCHES "/$")
      set(want_mode "drwxr-xr-x")
    else()
      set(want_mode "-rw-r--r--")
    endif()
    if(NOT mode STREQUAL want_mode)
      message(FATAL_ERROR "${name}: ${mode}, not ${want_mode}: ${line}")
    endif()
  endforeach()

  set(alone ${WORK_DIR}/each/${name})
  file(MAKE_DIRECTORY ${alone} ${root})
  run(dpkg-deb -x ${deb} ${alone})
  run(dpkg-deb -x ${deb} ${root})
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${alone} ${alone}/*)
  foreach(path ${files})
    set(matched FALSE)
    foreach(pattern ${files_${name}})
      if(path MATCHES "${pattern}")
        set(matched TRUE)
      endif()
    endforeach()
    if(NOT matched)
      message(FATAL_ERROR "${name} holds ${path}, which is not its own")
    endif()
  endforeach()
  foreach(pattern ${files_${name}})
    set(matched FALSE)
    foreach(path ${files})
      if(path MATCHES "${pattern}")
        set(matched TRUE)
      endif()
    endforeach()
    if(NOT matched)
      message(FATAL_ERROR "${name} holds nothing like ${pattern}: ${files}")
    endif()
  endforeach()

  set(control ${WORK_DIR}/control/${name})
  file(MAKE_DIRECTORY ${control})
  run(dpkg-deb -e ${deb} ${control})
  file(GLOB scripts RELATIVE ${control} ${control}/pre* ${control}/post*)
  list(SORT scripts)
  set(want_scripts ${scripts_${name}})
  list(SORT want_scripts)
  if(NOT "${scripts}" STREQUAL "${want_scripts}")
    message(FATAL_ERROR "${name} carries the scripts \"${scripts}\", not \"${want_scripts}\"")
  endif()
  foreach(script ${scripts})
    run(sh -n ${control}/${script})
  endforeach()
endforeach()

# Every public header of the source tree, and no other (not
# packet_layouts.hpp, which lays out the server's packets too).
check_installed_headers(${root}/usr/include "${HEADERS}" libdovetel-dev)

# The units start the packaged programs: the server's system unit, and
# doveteld's user unit.
file(READ ${root}/usr/lib/systemd/system/dovetel-server.service unit)
if(NOT unit MATCHES "\nExecStart=/usr/bin/dovetel-server ")
  message(FATAL_ERROR "the unit does not start /usr/bin/dovetel-server:\n${unit}")
endif()
file(READ ${root}/usr/lib/systemd/user/doveteld.service unit)
if(NOT unit MATCHES "\nExecStart=/usr/bin/doveteld\n")
  message(FATAL_ERROR "the user unit does not start /usr/bin/doveteld:\n${unit}")
endif()

# The programs run from the root.
output_of(version ${root}/usr/bin/dovetel --version)
if(NOT version MATCHES "^dovetel [0-9]")
  message(FATAL_ERROR "dovetel --version printed \"${version}\"")
endif()
output_of(usage ${root}/usr/bin/dovetel-server --help)
if(NOT usage MATCHES "--state")
  message(FATAL_ERROR "dovetel-server --help printed \"${usage}\"")
endif()
output_of(version ${root}/usr/bin/doveteld --version)
if(NOT version MATCHES "^doveteld [0-9]")
  message(FATAL_ERROR "doveteld --version printed \"${version}\"")
endif()
output_of(usage ${root}/usr/bin/doveteld --help)
if(NOT usage MATCHES "--stdio")
  message(FATAL_ERROR "doveteld --help printed \"${usage}\"")
endif()

# A C++17 application against the library in the root, through
# find_package and through pkg-config.
consume(${CONSUMER_DIR} ${root}/usr ${WORK_DIR} ${CXX} "${SANITIZE}")
