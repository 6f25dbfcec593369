cmake_minimum_required(VERSION 3.25)
# Splits the page template at its {{base_path}} / {{version}} markers into fixed pieces and
# writes them as a C++ header, so nothing is parsed at run time. The marker sequence is checked
# against the thirteen insertion points the page must have.
file(READ "${IN}" text)
# The page ends with </html> and no newline, whatever the editor left at the end of the file.
string(REGEX REPLACE "\n$" "" text "${text}")

set(expected base_path base_path base_path base_path base_path base_path base_path base_path
    version base_path base_path base_path base_path)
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
  list(GET expected ${count} want)
  if(NOT field STREQUAL want)
    message(FATAL_ERROR "${IN}: insertion ${count} is {{${field}}}, expected {{${want}}}")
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
if(NOT count EQUAL 13)
  message(FATAL_ERROR "${IN}: ${count} insertion points, expected 13")
endif()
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
inline constexpr std::array<std::string_view, 14> kPieces = {
${pieces}};
inline constexpr std::array<Field, 13> kFields = {
${fields}};
inline constexpr std::size_t kFixedBytes = ${fixed};
}  // namespace vorn::admin::page_template
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
