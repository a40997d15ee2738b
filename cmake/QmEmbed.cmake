# qm_embed_files(<out.cpp> <name>=<file> ...)
#
# Writes out.cpp with each file's bytes as
#   extern const unsigned char <name>[]; extern const std::size_t <name>_size;
# at configure time; a changed file makes CMake run again.
function(qm_embed_files out)
  set(text "// Made by qm_embed_files from the files named below; do not edit.\n#include <cstddef>\n")
  foreach(pair ${ARGN})
    string(FIND "${pair}" "=" eq)
    string(SUBSTRING "${pair}" 0 ${eq} name)
    math(EXPR from "${eq} + 1")
    string(SUBSTRING "${pair}" ${from} -1 file)
    if(NOT IS_ABSOLUTE "${file}")
      set(file "${CMAKE_CURRENT_SOURCE_DIR}/${file}")
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
    file(READ "${file}" hex HEX)
    string(LENGTH "${hex}" digits)
    math(EXPR size "${digits} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(REGEX REPLACE "((0x..,){16})" "\\1\n" bytes "${bytes}")
    get_filename_component(shown "${file}" NAME)
    string(APPEND text "\n// ${shown}\nextern const unsigned char ${name}[];\nextern const std::size_t ${name}_size;\n"
                       "const unsigned char ${name}[] = {\n${bytes}\n};\nconst std::size_t ${name}_size = ${size};\n")
  endforeach()
  file(CONFIGURE OUTPUT "${out}" CONTENT "${text}" @ONLY)
endfunction()
