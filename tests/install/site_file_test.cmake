# The site file's check (cmake/Site.cmake) on a table of files: each case is
# a file's text, with | for a line break, and what the check must say: the
# readers it lists, or the start of its error after FILE:.
# cmake -DCHECK_SCRIPT=cmake/Site.cmake -DWORK_DIR=DIR -P site_file_test.cmake
set(cases
  "site north|dock-1 192.168.1.201|dock_2 192.168.1.202:7087=>site north|dock-1 192.168.1.201:7086|dock_2 192.168.1.202:7087"
  "# a comment||site S-1|  r1   10.0.0.1:1  |# more|R2 10.0.0.2:65535=>site S-1|r1 10.0.0.1:1|R2 10.0.0.2:65535"
  "site\tTabs|a\t10.0.0.1=>site Tabs|a 10.0.0.1:7086"
  "=>ERROR: no 'site NAME' line"
  "# only a comment=>ERROR: no 'site NAME' line"
  "site empty=>ERROR: site 'empty' has no reader"
  "dock-1 10.0.0.1|site late=>ERROR:1: the first line must be 'site NAME'"
  "site a|site b|r 10.0.0.1=>ERROR:2: a second site line"
  "site a b=>ERROR:1: expected 'site NAME'"
  "site a.b|r 10.0.0.1=>ERROR:1: site name 'a.b' is not a name"
  "site a|dock/1 10.0.0.1=>ERROR:2: reader name 'dock/1' is not a name"
  "site a|dock 1 10.0.0.1=>ERROR:2: expected 'NAME ADDRESS[:PORT]'"
  "site a|dock-1=>ERROR:2: expected 'NAME ADDRESS[:PORT]'"
  "site a|ünï 10.0.0.1=>ERROR:2: reader name 'ünï' is not a name"
  "site a|r 10.0.0.1|r 10.0.0.2=>ERROR:3: reader 'r' is named twice"
  "site a|r reader.local=>ERROR:2: reader 'r': 'reader.local' is not a dotted-decimal"
  "site a|r 256.0.0.1=>ERROR:2: reader 'r': '256.0.0.1' is not a dotted-decimal"
  "site a|r 10.0.0.1:0=>ERROR:2: reader 'r': '0' is not a TCP port"
  "site a|r 10.0.0.1:65536=>ERROR:2: reader 'r': '65536' is not a TCP port"
  "site a|r 10.0.0.1:=>ERROR:2: reader 'r': '' is not a TCP port"
  "site a|r 10.0.0.1:80:81=>ERROR:2: reader 'r': '80:81' is not a TCP port"
  "site a|aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa 10.0.0.1=>ERROR:2: reader name 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa' is not a name")
set(file "${WORK_DIR}/site")
foreach(case IN LISTS cases)
  string(FIND "${case}" "=>" arrow)
  string(SUBSTRING "${case}" 0 ${arrow} text)
  math(EXPR after "${arrow} + 2")
  string(SUBSTRING "${case}" ${after} -1 expected)
  string(REPLACE "|" "\n" text "${text}")
  string(REPLACE "\\t" "\t" text "${text}")
  file(WRITE "${file}" "${text}\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -DSITE_FILE=${file} -P ${CHECK_SCRIPT}
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  # The message as one line, as scripts/package.sh shows it.
  string(REGEX REPLACE "\n *" " " err "${err}")
  if(expected MATCHES "^ERROR:(.*)$")
    string(REPLACE "ERROR" "${file}" wanted "${expected}")
    string(FIND "${err}" "${wanted}" at)
    if(result EQUAL 0 OR at EQUAL -1)
      message(FATAL_ERROR "'${text}': expected '${wanted}', got (${result}) ${out}${err}")
    endif()
  else()
    string(REPLACE "|" "\n" wanted "${expected}\n")
    if(NOT result EQUAL 0 OR NOT out STREQUAL wanted)
      message(FATAL_ERROR "'${text}': expected\n${wanted}got (${result})\n${out}${err}")
    endif()
  endif()
endforeach()
