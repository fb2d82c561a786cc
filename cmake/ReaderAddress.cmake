# Checks the reader's built-in address: dotted-decimal IPv4 of at most 15
# characters, and a TCP port from 1 to 65535. A typo fails the configure step
# instead of producing a program that can only print "CONNECT FAILED".

# Sets `host_problem` and `port_problem` in the caller's scope: what is wrong
# with the host or the port, or empty.
function(reader_address_problems host port)
  set(octet "(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])")
  set(host_problem "" PARENT_SCOPE)
  set(port_problem "" PARENT_SCOPE)
  if(NOT host MATCHES "^${octet}\\.${octet}\\.${octet}\\.${octet}$")
    # One string: two would make a list, whose ';' would show in the message.
    string(CONCAT problem "'${host}' is not a dotted-decimal IPv4 address of at most 15 characters, "
                  "such as 192.168.1.200")
    set(host_problem "${problem}" PARENT_SCOPE)
  endif()
  if(NOT port MATCHES "^[1-9][0-9]?[0-9]?[0-9]?[0-9]?$" OR port GREATER 65535)
    set(port_problem "'${port}' is not a TCP port from 1 to 65535" PARENT_SCOPE)
  endif()
endfunction()

function(check_reader_address host port)
  reader_address_problems("${host}" "${port}")
  if(host_problem)
    message(FATAL_ERROR "READER_HOST=${host_problem}")
  endif()
  if(port_problem)
    message(FATAL_ERROR "READER_PORT=${port_problem}")
  endif()
endfunction()

# The one way an address reaches the code: an interface target `name` whose
# dependents are compiled with READER_HOST and READER_PORT. A build has one
# for its own reader (reader_address) and one per reader of a site.
function(add_reader_address name host port)
  check_reader_address("${host}" "${port}")
  add_library(${name} INTERFACE)
  target_compile_definitions(${name} INTERFACE READER_HOST="${host}" READER_PORT=${port})
endfunction()

# Run as a script: cmake -DREADER_HOST=... -DREADER_PORT=... -P ReaderAddress.cmake
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  check_reader_address("${READER_HOST}" "${READER_PORT}")
endif()
