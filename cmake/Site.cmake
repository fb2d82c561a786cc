# A site file names a site, its revision and its readers, one a line:
#
#   # Warehouse 3, ground floor
#   site warehouse-3
#   revision 4
#   dock-1 192.168.1.201
#   dock-2 192.168.1.202:7087
#
# Names are letters, digits, - and _ (a reader's name is an MQTT topic level, a
# systemd instance name and a folder); the port defaults to 7086. The revision
# (1 to 999999) goes into the site package's version: each change of the file
# takes the next one, so that apt upgrades the boxes. Two readers may share
# neither a name nor an address and port. Blank lines and lines starting with #
# are ignored. Any fault fails with FILE:LINE and the reason.
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  cmake_minimum_required(VERSION 3.25)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/ReaderAddress.cmake)

set(SITE_NAME_PATTERN "^[A-Za-z0-9_-]+$")
set(SITE_NAME_MAX 64)

function(site_check_name file line_number what name)
  string(LENGTH "${name}" length)
  if(NOT name MATCHES "${SITE_NAME_PATTERN}" OR length GREATER SITE_NAME_MAX)
    message(FATAL_ERROR "${file}:${line_number}: ${what} '${name}' is not a name: use 1 to "
                        "${SITE_NAME_MAX} letters, digits, '-' and '_'")
  endif()
endfunction()

set(SITE_REVISION_MAX 999999)

# Sets SITE_NAME, SITE_REVISION, SITE_READERS (the names, in file order) and,
# per reader, SITE_READER_<name>_HOST and SITE_READER_<name>_PORT in the
# caller's scope.
function(read_site_file file)
  if(NOT EXISTS "${file}" OR IS_DIRECTORY "${file}")
    message(FATAL_ERROR "${file}: no such site file")
  endif()
  file(READ "${file}" text)
  # file(STRINGS) drops blank lines; count them by reading the lines raw.
  string(REPLACE ";" "\\;" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(site_name "")
  set(revision "")
  set(readers "")
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^#")
      continue()
    endif()
    string(REGEX REPLACE "[ \t]+" ";" fields "${line}")
    list(LENGTH fields count)
    list(GET fields 0 first)
    if(count GREATER 1)
      list(GET fields 1 second)
    endif()
    if(first STREQUAL "site")
      if(NOT count EQUAL 2)
        message(FATAL_ERROR "${file}:${number}: expected 'site NAME', got '${line}'")
      endif()
      if(NOT site_name STREQUAL "")
        message(FATAL_ERROR "${file}:${number}: a second site line; a file names one site")
      endif()
      site_check_name("${file}" ${number} "site name" "${second}")
      set(site_name "${second}")
      continue()
    endif()
    if(site_name STREQUAL "")
      message(FATAL_ERROR "${file}:${number}: the first line must be 'site NAME', got '${line}'")
    endif()
    if(first STREQUAL "revision")
      if(NOT revision STREQUAL "")
        message(FATAL_ERROR "${file}:${number}: a second revision line (the first is on line "
                            "${revision_line})")
      endif()
      if(NOT count EQUAL 2 OR NOT second MATCHES "^[1-9][0-9]*$" OR second GREATER SITE_REVISION_MAX)
        message(FATAL_ERROR "${file}:${number}: expected 'revision N' with N from 1 to "
                            "${SITE_REVISION_MAX}, got '${line}'")
      endif()
      set(revision "${second}")
      set(revision_line ${number})
      continue()
    endif()
    if(NOT count EQUAL 2)
      message(FATAL_ERROR "${file}:${number}: expected 'NAME ADDRESS[:PORT]', got '${line}'")
    endif()
    site_check_name("${file}" ${number} "reader name" "${first}")
    if(first IN_LIST readers)
      message(FATAL_ERROR "${file}:${number}: reader '${first}' is named twice, first on line "
                          "${line_of_${first}}")
    endif()
    set(port 7086)
    set(host "${second}")
    if(second MATCHES "^([^:]*):(.*)$")
      set(host "${CMAKE_MATCH_1}")
      set(port "${CMAKE_MATCH_2}")
    endif()
    reader_address_problems("${host}" "${port}")
    foreach(problem IN ITEMS "${host_problem}" "${port_problem}")
      if(problem)
        message(FATAL_ERROR "${file}:${number}: reader '${first}': ${problem}")
      endif()
    endforeach()
    # Two monitors of one reader would each take the other's connection away.
    foreach(other IN LISTS readers)
      if(host STREQUAL SITE_READER_${other}_HOST AND port STREQUAL SITE_READER_${other}_PORT)
        message(FATAL_ERROR "${file}:${number}: reader '${first}' has the address ${host}:${port} "
                            "of reader '${other}' on line ${line_of_${other}}")
      endif()
    endforeach()
    list(APPEND readers "${first}")
    set(line_of_${first} ${number})
    set(SITE_READER_${first}_HOST "${host}")
    set(SITE_READER_${first}_PORT "${port}")
    set(SITE_READER_${first}_HOST "${host}" PARENT_SCOPE)
    set(SITE_READER_${first}_PORT "${port}" PARENT_SCOPE)
  endforeach()
  if(site_name STREQUAL "")
    message(FATAL_ERROR "${file}: no 'site NAME' line")
  endif()
  if(revision STREQUAL "")
    message(FATAL_ERROR "${file}: no 'revision N' line: add 'revision 1' after the site line, "
                        "and one more for each change of the file")
  endif()
  if(readers STREQUAL "")
    message(FATAL_ERROR "${file}: site '${site_name}' has no reader: add 'NAME ADDRESS[:PORT]' lines")
  endif()
  set(SITE_NAME "${site_name}" PARENT_SCOPE)
  set(SITE_REVISION "${revision}" PARENT_SCOPE)
  set(SITE_READERS "${readers}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  # cmake -DSITE_FILE=FILE -P Site.cmake: checks the file and prints the site,
  # its revision, then each reader with its address, one a line.
  read_site_file("${SITE_FILE}")
  set(out "site ${SITE_NAME}\nrevision ${SITE_REVISION}")
  foreach(reader IN LISTS SITE_READERS)
    string(APPEND out "\n${reader} ${SITE_READER_${reader}_HOST}:${SITE_READER_${reader}_PORT}")
  endforeach()
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${out}")
elseif(TAG_MONITOR_SITE_FILE)
  # In a project: an address target per reader, for the monitors built for it.
  read_site_file("${TAG_MONITOR_SITE_FILE}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${TAG_MONITOR_SITE_FILE}")
  foreach(reader IN LISTS SITE_READERS)
    add_reader_address(reader_address_${reader} "${SITE_READER_${reader}_HOST}"
                       "${SITE_READER_${reader}_PORT}")
  endforeach()
endif()
