# Fails when the core library (LIB) calls into sockets or an event loop, or holds
# a coroutine, or when a file of the core folder (CORE_DIR) includes one
# from outside it: the core must decide bytes from bytes only.
find_program(NM nm REQUIRED)
execute_process(COMMAND ${NM} -C --undefined-only ${LIB} OUTPUT_VARIABLE undefined RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
execute_process(COMMAND ${NM} -C --defined-only ${LIB} OUTPUT_VARIABLE defined)
set(bad "")
foreach(call socket accept accept4 bind listen connect recv recvfrom recvmsg send sendto sendmsg
             read write readv writev poll epoll_create1 epoll_ctl epoll_wait eventfd)
  if(undefined MATCHES "[ \t]U ${call}(@[^\n]*)?\n")
    list(APPEND bad "calls ${call}")
  endif()
endforeach()
if(undefined MATCHES "io_uring_")
  list(APPEND bad "calls io_uring")
endif()
# GCC names a coroutine's resume and destroy parts ".actor" and ".destroy".
if(defined MATCHES "\\.actor|\\[clone \\.destroy\\]")
  list(APPEND bad "holds a coroutine")
endif()
# The core folder's files include nothing of the shell or the service: only the
# core's own headers, the standard library, Boost and fmt.
file(GLOB core_files ${CORE_DIR}/*.cpp ${CORE_DIR}/*.hpp)
foreach(f ${core_files})
  file(STRINGS ${f} includes REGEX "^#include \"")
  foreach(inc ${includes})
    if(NOT inc MATCHES "^#include \"server/core/")
      list(APPEND bad "${f} has ${inc}")
    endif()
  endforeach()
endforeach()
if(bad)
  message(FATAL_ERROR "the pure core ${LIB}: ${bad}")
endif()
message(STATUS "pure core: no sockets, loops or coroutines")
