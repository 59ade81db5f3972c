# Fills the OPTIONS section of the manual page from the settings table and
# the KEYS section of the manual page from --list-keys of the command
# just built, with the modules it was built with, so that the page names
# exactly what they register.
#   cmake -DVORELD=... -DOPTIONS_SECTION=voreld_options_section -DMODULES=a.so;b.so -DIN=voreld.8.conf -DOUT=voreld.8 -P keys_section.cmake
# The .TP entries of one --list-keys (args: the command line's) into var.
function(keys_section var)
  execute_process(COMMAND ${VORELD} ${ARGN} OUTPUT_VARIABLE list RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR list STREQUAL "")
    message(FATAL_ERROR "${VORELD} ${ARGN} failed: ${status}")
  endif()
  # The lines become CMake list items: a ';' or a bracket would split or join them.
  if(list MATCHES "[;\\\\]|\\[|\\]")
    message(FATAL_ERROR "--list-keys wrote a ';', '\\\\' or bracket, which this script does not escape")
  endif()
  string(REGEX MATCHALL "[^\n]+" lines "${list}")
  set(section "")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^([^ ]+) +([^ ]+) +([^ ]+) +(.+)$")
      message(FATAL_ERROR "not a line of --list-keys: ${line}")
    endif()
    set(key ${CMAKE_MATCH_1})
    set(type ${CMAKE_MATCH_2})
    string(REPLACE "," ", " records "${CMAKE_MATCH_3}")
    string(REPLACE "-" "\\-" meaning "${CMAKE_MATCH_4}")
    string(APPEND section ".TP\n.B ${key}\n${type}, ${records}: ${meaning}\n")
  endforeach()
  set(${var} "${section}" PARENT_SCOPE)
endfunction()

set(args --list-keys)
foreach(module IN LISTS MODULES)
  list(APPEND args -m ${module})
endforeach()
keys_section(section ${args})
# The connection records of --conntrack, in their own section.
keys_section(flow_section --conntrack --list-keys)
execute_process(COMMAND ${OPTIONS_SECTION} OUTPUT_VARIABLE options_section RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR options_section STREQUAL "")
  message(FATAL_ERROR "${OPTIONS_SECTION} failed: ${status}")
endif()
file(READ ${IN} page)
string(REPLACE "@VORELD_OPTIONS_SECTION@\n" "${options_section}" page "${page}")
string(REPLACE "@VORELD_KEYS_SECTION@\n" "${section}" page "${page}")
string(REPLACE "@VORELD_FLOW_KEYS_SECTION@\n" "${flow_section}" page "${page}")
file(WRITE ${OUT} "${page}")
