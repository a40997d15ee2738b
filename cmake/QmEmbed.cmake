# qm_embed_resources(<target> FUNCTION <name> ICONS <id> <png> [<id> <png>...])
#
# Compiles PNG files into <target> as byte arrays, with a function
# `void <name>()` that hands them to the window layer as icon resources
# (win::AddIconResource); the target must link qm_ui. Files that are not
# PNG stop the build.
set(QM_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/QmEmbedResources.cmake CACHE INTERNAL "")

function(qm_embed_resources target)
  cmake_parse_arguments(ARG "" "FUNCTION" "ICONS" ${ARGN})
  if(NOT ARG_FUNCTION)
    message(FATAL_ERROR "qm_embed_resources: FUNCTION is needed")
  endif()
  list(LENGTH ARG_ICONS n)
  math(EXPR odd "${n} % 2")
  if(n EQUAL 0 OR odd)
    message(FATAL_ERROR "qm_embed_resources: ICONS takes pairs of a number and a file")
  endif()
  set(pairs)
  set(files)
  while(ARG_ICONS)
    list(POP_FRONT ARG_ICONS id file)
    get_filename_component(file ${file} ABSOLUTE)
    list(APPEND pairs "${id}=${file}")
    list(APPEND files ${file})
  endwhile()
  string(JOIN "|" joined ${pairs})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${ARG_FUNCTION}_resources.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DFUNCTION=${ARG_FUNCTION} -DICONS=${joined} -P ${QM_EMBED_SCRIPT}
    DEPENDS ${files} ${QM_EMBED_SCRIPT}
    COMMENT "Embedding icons for ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
