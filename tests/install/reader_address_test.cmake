# Each case runs the address check in a process of its own, since a refused
# address ends the script.
set(cases
  "127.0.0.1|7086|ok"
  "192.168.100.200|1|ok"
  "255.255.255.255|65535|ok"
  "0.0.0.0|80|ok"
  "256.1.1.1|7086|not a dotted-decimal"
  "10.0.0|7086|not a dotted-decimal"
  "10.0.0.1.5|7086|not a dotted-decimal"
  "010.0.0.1|7086|not a dotted-decimal"
  "reader.local|7086|not a dotted-decimal"
  "|7086|not a dotted-decimal"
  "10.0.0.1|0|not a TCP port"
  "10.0.0.1|65536|not a TCP port"
  "10.0.0.1|99999999999999999999|not a TCP port"
  "10.0.0.1|70a|not a TCP port"
  "10.0.0.1||not a TCP port")
foreach(case IN LISTS cases)
  string(REGEX MATCH "^([^|]*)\\|([^|]*)\\|(.*)$" fields "${case}")
  set(host "${CMAKE_MATCH_1}")
  set(port "${CMAKE_MATCH_2}")
  set(expected "${CMAKE_MATCH_3}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} "-DREADER_HOST=${host}" "-DREADER_PORT=${port}" -P ${CHECK_SCRIPT}
    RESULT_VARIABLE result ERROR_VARIABLE message)
  if(expected STREQUAL "ok")
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "'${host}' port '${port}' was refused: ${message}")
    endif()
  elseif(result EQUAL 0 OR NOT message MATCHES "${expected}")
    message(FATAL_ERROR "'${host}' port '${port}': expected '${expected}', got (${result}) ${message}")
  endif()
endforeach()
