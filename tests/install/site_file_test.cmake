# The site file's check (cmake/Site.cmake) on a table of files: each case is
# a file's text, with | for a line break, and what the check must say: the
# readers it lists, or the start of its error after FILE:.
# cmake -DCHECK_SCRIPT=cmake/Site.cmake -DWORK_DIR=DIR -P site_file_test.cmake
set(cases
  "site north|revision 1|dock-1 192.168.1.201|dock_2 192.168.1.202:7087=>site north|revision 1|dock-1 192.168.1.201:7086|dock_2 192.168.1.202:7087"
  "# a comment||site S-1|  r1   10.0.0.1:1  |# more|R2 10.0.0.2:65535|revision 999999=>site S-1|revision 999999|r1 10.0.0.1:1|R2 10.0.0.2:65535"
  "site\tTabs|revision\t12|a\t10.0.0.1=>site Tabs|revision 12|a 10.0.0.1:7086"
  "site a|revision 1|r 10.0.0.1|s 10.0.0.1:7087|t 10.0.0.2:7086=>site a|revision 1|r 10.0.0.1:7086|s 10.0.0.1:7087|t 10.0.0.2:7086"
  "=>ERROR: no 'site NAME' line"
  "# only a comment=>ERROR: no 'site NAME' line"
  "site empty|revision 1=>ERROR: site 'empty' has no reader"
  "site a|r 10.0.0.1=>ERROR: no 'revision N' line"
  "revision 1|site a=>ERROR:1: the first line must be 'site NAME'"
  "site a|revision 1|revision 2|r 10.0.0.1=>ERROR:3: a second revision line (the first is on line 2)"
  "site a|revision 0|r 10.0.0.1=>ERROR:2: expected 'revision N' with N from 1 to 999999"
  "site a|revision 01=>ERROR:2: expected 'revision N'"
  "site a|revision 1000000=>ERROR:2: expected 'revision N'"
  "site a|revision -1=>ERROR:2: expected 'revision N'"
  "site a|revision=>ERROR:2: expected 'revision N'"
  "site a|revision 1 2=>ERROR:2: expected 'revision N'"
  "site a|revision 1|r 10.0.0.1|s 10.0.0.2|t 10.0.0.1:7086=>ERROR:5: reader 't' has the address 10.0.0.1:7086 of reader 'r' on line 3"
  "site a|r 10.0.0.1:7087||s 10.0.0.1:7087=>ERROR:4: reader 's' has the address 10.0.0.1:7087 of reader 'r' on line 2"
  "dock-1 10.0.0.1|site late=>ERROR:1: the first line must be 'site NAME'"
  "site a|site b|r 10.0.0.1=>ERROR:2: a second site line"
  "site a b=>ERROR:1: expected 'site NAME'"
  "site a.b|r 10.0.0.1=>ERROR:1: site name 'a.b' is not a name"
  "site a|dock/1 10.0.0.1=>ERROR:2: reader name 'dock/1' is not a name"
  "site a|dock 1 10.0.0.1=>ERROR:2: expected 'NAME ADDRESS[:PORT]'"
  "site a|dock-1=>ERROR:2: expected 'NAME ADDRESS[:PORT]'"
  "site a|ünï 10.0.0.1=>ERROR:2: reader name 'ünï' is not a name"
  "site a|r 10.0.0.1|r 10.0.0.2=>ERROR:3: reader 'r' is named twice, first on line 2"
  "site a|r 10.0.0.1|s 10.0.0.2||r 10.0.0.1=>ERROR:5: reader 'r' is named twice, first on line 2"
  "site a|r reader.local=>ERROR:2: reader 'r': 'reader.local' is not a dotted-decimal IPv4 address of at most 15 characters, such as 192.168.1.200"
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

# The site files the project ships pass the check: the live view demo's and
# the example site's.
get_filename_component(root "${CHECK_SCRIPT}/../.." ABSOLUTE)
foreach(shipped scripts/demo.site packaging/example.site)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSITE_FILE=${root}/${shipped} -P ${CHECK_SCRIPT}
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${shipped} does not pass the check: ${err}")
  endif()
endforeach()

# The example site in the README is packaging/example.site, line for line
# (in README.md or, once moved, a page of docs/).
file(READ "${root}/packaging/example.site" example)
file(GLOB documents "${root}/README.md" "${root}/docs/*.md")
set(shown FALSE)
foreach(document IN LISTS documents)
  file(READ "${document}" text)
  string(FIND "${text}" "```\n${example}```" at)
  if(NOT at EQUAL -1)
    set(shown TRUE)
  endif()
endforeach()
if(NOT shown)
  message(FATAL_ERROR "packaging/example.site is not the README's example site:\n${example}")
endif()
