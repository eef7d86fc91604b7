# Compiles each public header on its own, as C++17 with every warning an
# error: an application that builds as C++17 can include any of them first,
# alone, and twice. A C++20-only construct in a header fails here. The
# headers are copied into a scratch include directory that holds them and
# nothing else, as an install does, so a public header that includes one
# that is not installed fails here too.
#   cmake -DCXX=g++ -DHEADERS=/src/client/include/dovetel/a.hpp,/src/wire/include/dovetel/b.hpp
#         -DWORK_DIR=dir -P check.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/include/dovetel)
set(flags -std=c++17 -Wall -Wextra -Werror -pedantic -fsyntax-only -I${WORK_DIR}/include)

function(compile source result_var output_var)
  execute_process(COMMAND ${CXX} ${flags} ${source} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  ERROR_VARIABLE out)
  set(${result_var} ${rc} PARENT_SCOPE)
  set(${output_var} "${out}" PARENT_SCOPE)
endfunction()

string(REPLACE "," ";" paths "${HEADERS}")
list(LENGTH paths count)
if(count EQUAL 0)
  message(FATAL_ERROR "no public headers given")
endif()
set(headers "")
foreach(path ${paths})
  get_filename_component(header ${path} NAME)
  if(EXISTS ${WORK_DIR}/include/dovetel/${header})
    message(FATAL_ERROR "two public headers are named ${header}")
  endif()
  file(COPY ${path} DESTINATION ${WORK_DIR}/include/dovetel)
  list(APPEND headers ${header})
endforeach()

# The flags themselves must refuse C++20, or no header could fail.
file(WRITE ${WORK_DIR}/cxx20_control.cpp "consteval int one() { return 1; }\nint main() { return one() - 1; }\n")
compile(${WORK_DIR}/cxx20_control.cpp rc out)
if(rc EQUAL 0)
  message(FATAL_ERROR "a C++20-only function compiled with: ${CXX} ${flags}")
endif()

set(failed "")
foreach(header ${headers})
  string(MAKE_C_IDENTIFIER ${header} stem)
  set(source ${WORK_DIR}/${stem}.cpp)
  file(WRITE ${source} "#include <dovetel/${header}>\n#include <dovetel/${header}>\n")
  compile(${source} rc out)
  if(rc EQUAL 0)
    message(STATUS "dovetel/${header}: C++17 ok")
  else()
    message("dovetel/${header} does not compile alone as C++17:\n${out}")
    list(APPEND failed ${header})
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "headers that are not C++17 on their own: ${failed}")
endif()
