# qm_add_library(<target> <STATIC|SHARED|INTERFACE> HEADERS <prefix> [<header>...]
#                [SOURCES <files...>] [DEPS <targets...>] [PRIVATE_DEPS <targets...>])
#
# One library per folder. Its headers are reached as "<prefix>/name.h" through
# an include root of its own in the build tree that links each of them (all
# *.h of the folder unless listed), so a target sees only the headers of what
# it links: the project root is never an include directory.
function(qm_expose_headers target scope prefix)
  set(headers ${ARGN})
  if(NOT headers)
    file(GLOB headers CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
         ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  endif()
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root}/${prefix})
  foreach(h ${headers})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${h} ${root}/${prefix}/${h} SYMBOLIC)
  endforeach()
  target_include_directories(${target} ${scope} ${root})
endfunction()

function(qm_add_library target kind)
  cmake_parse_arguments(ARG "" "" "HEADERS;SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  list(POP_FRONT ARG_HEADERS prefix)
  if(kind STREQUAL "INTERFACE")
    add_library(${target} INTERFACE)
    qm_expose_headers(${target} INTERFACE ${prefix} ${ARG_HEADERS})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${target} ${kind} ${ARG_SOURCES})
  qm_expose_headers(${target} PUBLIC ${prefix} ${ARG_HEADERS})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  target_compile_options(${target} PRIVATE ${QM_TARGET_WARNINGS})
endfunction()
