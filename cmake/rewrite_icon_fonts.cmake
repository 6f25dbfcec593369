cmake_minimum_required(VERSION 3.25)
# The icon stylesheet is served from css/ while its fonts live in fonts/: point its font URLs
# one directory up. Fails loudly if the upstream file stops matching, rather than shipping a
# stylesheet whose fonts 404.
file(READ "${IN}" css)
string(REPLACE "url(\"fonts/bootstrap-icons." "url(\"../fonts/bootstrap-icons." out "${css}")
string(REGEX MATCHALL "url\\(\"\\.\\./fonts/bootstrap-icons\\.woff2?\\?" hits "${out}")
list(LENGTH hits n)
if(NOT n EQUAL 2)
  message(FATAL_ERROR "expected two font URLs in ${IN}, rewrote ${n}")
endif()
file(WRITE "${OUT}" "${out}")
