cmake_minimum_required(VERSION 3.25)
# Splits the page template at its {{base_path}} / {{version}} markers into fixed pieces and
# writes them as a C++ header, so nothing is parsed at run time. The number of insertion points is
# whatever the template holds; the page tests check where they land.
file(READ "${IN}" text)
# The page ends with </html> and no newline, whatever the editor left at the end of the file.
string(REGEX REPLACE "\n$" "" text "${text}")

set(pieces "")
set(fields "")
set(fixed 0)
set(delim ")vornpage\"")
string(FIND "${text}" "${delim}" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} contains the raw-string delimiter")
endif()

set(rest "${text}")
set(count 0)
while(TRUE)
  string(FIND "${rest}" "{{" at)
  if(at EQUAL -1)
    break()
  endif()
  string(SUBSTRING "${rest}" 0 ${at} piece)
  string(SUBSTRING "${rest}" ${at} -1 rest)
  if(rest MATCHES "^{{base_path}}")
    set(field base_path)
    string(SUBSTRING "${rest}" 13 -1 rest)
  elseif(rest MATCHES "^{{version}}")
    set(field version)
    string(SUBSTRING "${rest}" 11 -1 rest)
  else()
    string(SUBSTRING "${rest}" 0 40 near)
    message(FATAL_ERROR "${IN}: unknown marker at: ${near}")
  endif()
  string(LENGTH "${piece}" len)
  math(EXPR fixed "${fixed} + ${len}")
  string(APPEND pieces "    R\"vornpage(${piece})vornpage\",\n")
  if(field STREQUAL "version")
    string(APPEND fields "    Field::Version,\n")
  else()
    string(APPEND fields "    Field::BasePath,\n")
  endif()
  math(EXPR count "${count} + 1")
endwhile()
if(count EQUAL 0)
  message(FATAL_ERROR "${IN}: no insertion points")
endif()
math(EXPR piece_count "${count} + 1")
string(LENGTH "${rest}" len)
math(EXPR fixed "${fixed} + ${len}")
string(APPEND pieces "    R\"vornpage(${rest})vornpage\",\n")

file(WRITE "${OUT}.tmp" "// Generated from admin/templates/index.html; do not edit.
#pragma once
#include <array>
#include <cstddef>
#include <string_view>

namespace vorn::admin::page_template {
enum class Field { BasePath, Version };
inline constexpr std::array<std::string_view, ${piece_count}> kPieces = {
${pieces}};
inline constexpr std::array<Field, ${count}> kFields = {
${fields}};
inline constexpr std::size_t kFixedBytes = ${fixed};
}  // namespace vorn::admin::page_template
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
