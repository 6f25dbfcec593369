cmake_minimum_required(VERSION 3.25)
# The README shows the packaged nginx snippet verbatim between two marker lines. Checks that the
# copy matches packaging/nginx-vorn-admin.conf (a test of `make test`), or with -DUPDATE=ON writes
# the file's current text into the README:
#   cmake -DUPDATE=ON -P cmake/readme_snippet.cmake
get_filename_component(root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(readme "${root}/README.md")
set(snippet "${root}/packaging/nginx-vorn-admin.conf")
set(begin_marker "<!-- nginx snippet: a copy of packaging/nginx-vorn-admin.conf, checked by make test -->")
set(end_marker "<!-- end of nginx snippet -->")

file(READ "${readme}" text)
file(READ "${snippet}" conf)
if(NOT conf MATCHES "\n$")
  string(APPEND conf "\n")
endif()

string(FIND "${text}" "${begin_marker}\n" at)
string(FIND "${text}" "${end_marker}" end)
if(at EQUAL -1 OR end EQUAL -1 OR end LESS at)
  message(FATAL_ERROR "README.md: no block between the lines\n  ${begin_marker}\n  ${end_marker}")
endif()
string(LENGTH "${begin_marker}\n" skip)
math(EXPR from "${at} + ${skip}")
math(EXPR len "${end} - ${from}")
string(SUBSTRING "${text}" ${from} ${len} shown)
set(wanted "```nginx\n${conf}```\n")

if(shown STREQUAL wanted)
  return()
endif()
if(UPDATE)
  string(SUBSTRING "${text}" 0 ${from} head)
  string(SUBSTRING "${text}" ${end} -1 tail)
  file(WRITE "${readme}" "${head}${wanted}${tail}")
  message(STATUS "README.md: nginx snippet updated from packaging/nginx-vorn-admin.conf")
else()
  message(FATAL_ERROR "README.md's nginx snippet differs from packaging/nginx-vorn-admin.conf; "
                      "copy it over with: cmake -DUPDATE=ON -P cmake/readme_snippet.cmake")
endif()
