# SPDX-License-Identifier: MIT
# Makes html_view.hpp from the web page's style sheet and script, at build
# time: each file as a string constant, and the base64 of its SHA-256, which
# the page's Content-Security-Policy names as the one style and the one
# script it allows.
#
#   cmake -DSTYLE=html_view.css -DSCRIPT=html_view.js -DOUTPUT=html_view.hpp -P embed_html_view.cmake
foreach(setting IN ITEMS STYLE SCRIPT OUTPUT)
  if(NOT DEFINED ${setting})
    message(FATAL_ERROR "${setting} is not set")
  endif()
endforeach()

set(delimiter fanout_view)

include(${CMAKE_CURRENT_LIST_DIR}/base64_of_hex.cmake)

# A file as a raw string constant and its hash. The closing tag of its own
# element would end it early in the page, and the delimiter would end the
# constant early in C++: neither may appear.
function(embed file name closing result_var)
  file(READ "${file}" content)
  foreach(forbidden IN ITEMS "${closing}" ")${delimiter}\"")
    string(TOLOWER "${content}" lowered)
    string(FIND "${lowered}" "${forbidden}" found)
    if(NOT found EQUAL -1)
      message(FATAL_ERROR "${file} holds \"${forbidden}\", which would end it early")
    endif()
  endforeach()
  file(SHA256 "${file}" hex)
  base64_of_hex(${hex} hash)
  set(${result_var}
      "inline constexpr std::string_view ${name} = R\"${delimiter}(${content})${delimiter}\";\ninline constexpr std::string_view ${name}_sha256 = \"${hash}\";\n"
      PARENT_SCOPE)
endfunction()

embed("${STYLE}" style "</style" style_constants)
embed("${SCRIPT}" script "</script" script_constants)
file(
  WRITE "${OUTPUT}.new"
  "// Made at build time from html_view.css and html_view.js: edit those.\n"
  "#pragma once\n\n#include <string_view>\n\n"
  "// The web page's one style sheet and one script, each with the base64 of\n"
  "// its SHA-256: the page's Content-Security-Policy allows these two and\n"
  "// nothing else, so no inline style or script that a program's bytes could\n"
  "// bring would run, were any to get through.\n"
  "namespace fanout_trace::html_view {\n\n${style_constants}\n${script_constants}\n} // namespace fanout_trace::html_view\n")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
