# The library's dynamic symbols are exactly the names quorvane.h declares
# with MACRO (default QUORVANE_API): nothing more is exported, nothing declared is missing.
execute_process(COMMAND nm -D --defined-only ${LIB} OUTPUT_VARIABLE syms RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()

if(NOT MACRO)
  set(MACRO QUORVANE_API)
endif()
file(READ ${HEADER} header)
# Names declared for export: in each "MACRO ..." declaration, the
# first identifier followed by "(", "[" or the end of the declaration.  Declarations span lines, so
# the header is read as one line; the macro's own definition is skipped.
string(REGEX REPLACE "[\r\n\t ]+" " " flat "${header}")
string(REGEX MATCHALL "${MACRO} [^;]*;" decls "${flat}")
set(declared "")
foreach(d IN LISTS decls)
  if(d MATCHES "^${MACRO} (__attribute__|#)")
    continue()
  endif()
  # (The closing ";" is the list separator here, so a variable's name ends
  # the element.)
  string(REGEX MATCH "([A-Za-z_][A-Za-z0-9_]*) ?([[(]|$)" _ "${d}")
  list(APPEND declared ${CMAKE_MATCH_1})
endforeach()

string(REPLACE "\n" ";" lines "${syms}")
set(exported "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-f]+ ([A-Za-z]) ([^@]+)")
    set(kind ${CMAKE_MATCH_1})
    set(sym ${CMAKE_MATCH_2})
    # The version node, linker symbols, and the ODR indicators
    # AddressSanitizer adds for each exported variable.
    if(kind STREQUAL "A" OR sym MATCHES "^_(init|fini)$" OR sym MATCHES "^(_edata|_end|__bss_start)$"
       OR sym MATCHES "^__odr_asan")
      continue()
    endif()
    list(APPEND exported ${sym})
  endif()
endforeach()

set(extra ${exported})
list(REMOVE_ITEM extra ${declared})
set(missing ${declared})
list(REMOVE_ITEM missing ${exported})
if(extra OR missing)
  message(FATAL_ERROR "exported but not declared: ${extra}\ndeclared but not exported: ${missing}")
endif()
list(LENGTH exported n)
message(STATUS "the ${n} exported symbols match the public header")
