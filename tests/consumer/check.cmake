# Installs the built library into a scratch prefix, checks that it holds the
# public headers and no other, then builds and runs a small C++17
# application against it twice: through find_package and through
# pkg-config.
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DCXX=... -DSANITIZE=ON|OFF
#         -DHEADERS=a.hpp,b.hpp -P check.cmake
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

include(${CMAKE_CURRENT_LIST_DIR}/consume.cmake)

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
# The programs come with their manual pages.
file(GLOB_RECURSE pages ${prefix}/*.1 ${prefix}/*.8)
foreach(page man1/dovetel.1 man1/doveteld.1 man8/dovetel-server.8)
  set(found FALSE)
  foreach(path ${pages})
    if(path MATCHES "/${page}$")
      set(found TRUE)
    endif()
  endforeach()
  if(NOT found)
    message(FATAL_ERROR "the install holds no ${page} (${pages})")
  endif()
endforeach()

# The program comes with the schema of its JSON events.
if(NOT EXISTS ${prefix}/share/dovetel/dovetel-events.schema.json)
  message(FATAL_ERROR "the install holds no share/dovetel/dovetel-events.schema.json")
endif()

# The public headers, and no other: not packet_layouts.hpp, which lays out
# the server's packets too.
check_installed_headers(${prefix}/include "${HEADERS}" "the install")

consume(${SOURCE_DIR} ${prefix} ${WORK_DIR} ${CXX} "${SANITIZE}")
