# SPDX-License-Identifier: MIT
# Makes class_page_style.hpp from the class page's style sheet, at build
# time: the file as a string constant, and the base64 of its SHA-256, which
# the page's Content-Security-Policy names as the one style it allows.
#
#   cmake -DSTYLE=class_page.css -DOUTPUT=class_page_style.hpp -P embed_class_page.cmake
foreach(setting IN ITEMS STYLE OUTPUT)
  if(NOT DEFINED ${setting})
    message(FATAL_ERROR "${setting} is not set")
  endif()
endforeach()
include(${CMAKE_CURRENT_LIST_DIR}/../trace/report/base64_of_hex.cmake)

file(READ "${STYLE}" content)
string(TOLOWER "${content}" lowered)
foreach(forbidden IN ITEMS "</style" ")class_page\"")
  string(FIND "${lowered}" "${forbidden}" found)
  if(NOT found EQUAL -1)
    message(FATAL_ERROR "${STYLE} holds \"${forbidden}\", which would end it early")
  endif()
endforeach()
file(SHA256 "${STYLE}" hex)
base64_of_hex(${hex} hash)
file(
  WRITE "${OUTPUT}.new"
  "// Made at build time from class_page.css: edit that.\n"
  "#pragma once\n\n#include <string_view>\n\n"
  "namespace fanout_grade::class_page_style {\n\n"
  "inline constexpr std::string_view style = R\"class_page(${content})class_page\";\n"
  "inline constexpr std::string_view style_sha256 = \"${hash}\";\n\n"
  "} // namespace fanout_grade::class_page_style\n")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
