# What the install and package tests share: running commands that must
# succeed, checking the installed headers, and building the C++17
# application of this directory against an installed library.
#   include(consume.cmake)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}")
  endif()
endfunction()

# The standard output of a command that must succeed.
function(output_of var)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(${var} "${out}" PARENT_SCOPE)
endfunction()

# The headers installed in `include_dir`/dovetel are exactly `headers` (names,
# comma-separated: the public headers of the source tree); `what` names the
# install in the message.
function(check_installed_headers include_dir headers what)
  file(GLOB installed RELATIVE ${include_dir}/dovetel ${include_dir}/dovetel/*)
  string(REPLACE "," ";" want "${headers}")
  list(SORT installed)
  list(SORT want)
  if(NOT "${installed}" STREQUAL "${want}")
    message(FATAL_ERROR "${what} holds the headers ${installed}, not ${want}")
  endif()
endfunction()

# Builds and runs the application against the library installed under
# `prefix`, through find_package (only that prefix: no package registry, no
# system prefix) and through pkg-config (that prefix's .pc file), each
# proven to have found it there. Both link every object of the library, so
# each of its dependencies must come with the flags the package gives.
# `sanitize`: the library was built with AddressSanitizer and
# UndefinedBehaviorSanitizer, so the application links them too.
function(consume source_dir prefix work_dir cxx sanitize)
  set(flags "")
  if(sanitize)
    set(flags "-fsanitize=address,undefined")
  endif()
  set(app ${work_dir}/app)
  run(${CMAKE_COMMAND} -S ${source_dir} -B ${app} -DCMAKE_PREFIX_PATH=${prefix}
      -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF
      -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF -DCMAKE_CXX_COMPILER=${cxx} "-DCMAKE_CXX_FLAGS=${flags}")
  file(STRINGS ${app}/CMakeCache.txt found_dir REGEX "^dovetel_DIR:")
  string(FIND "${found_dir}" "=${prefix}/" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "find_package found dovetel outside ${prefix}: ${found_dir}")
  endif()
  run(${CMAKE_COMMAND} --build ${app})
  run(${app}/consumer)

  file(GLOB_RECURSE pc_files ${prefix}/dovetel.pc)
  list(LENGTH pc_files pc_count)
  if(NOT pc_count EQUAL 1)
    message(FATAL_ERROR "${prefix} holds ${pc_count} dovetel.pc files: ${pc_files}")
  endif()
  get_filename_component(pc_dir "${pc_files}" DIRECTORY)
  # The prefix's dovetel.pc before any other; the system's directories stay
  # for what it requires (libcares).
  set(ENV{PKG_CONFIG_PATH} ${pc_dir})
  unset(ENV{PKG_CONFIG_LIBDIR})
  output_of(pc_flags pkg-config --cflags --libs dovetel)
  string(FIND "${pc_flags}" "-I${prefix}/" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "pkg-config points outside ${prefix}: ${pc_flags}")
  endif()
  separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
  # Every object of the library, as in the find_package build.
  list(TRANSFORM pc_flags REPLACE "^-ldovetel$" "-Wl,--whole-archive;-ldovetel;-Wl,--no-whole-archive")
  list(FIND pc_flags "-Wl,--whole-archive" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "pkg-config names no -ldovetel: ${pc_flags}")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  run(${cxx} -std=c++17 ${flags} ${source_dir}/main.cpp ${pc_flags} -o ${work_dir}/consumer-pc)
  run(${work_dir}/consumer-pc)
endfunction()
