# At install time: the daemon's desktop entry from QM_DESKTOP_TEMPLATE, its
# Exec= the program as installed under this install's prefix (QM_BINDIR and
# QM_DATADIR relative to it, or absolute), quoted and escaped as desktop
# entries want ("\", "\"", "`", "$" within the quotes, then "\" and "%" of the
# value); a file of mode 0644.
foreach(var QM_BINDIR QM_DATADIR)
  if(NOT IS_ABSOLUTE "${${var}}")
    set(${var} "${CMAKE_INSTALL_PREFIX}/${${var}}")
  endif()
endforeach()
qm_install_normalize(exec "${QM_BINDIR}/QmDaqAssistant")
# A desktop entry's value is one line.
if(exec MATCHES "[\n\r]")
  message(FATAL_ERROR "The prefix holds a line break: no desktop entry can name ${exec}")
endif()
string(REPLACE "\\" "\\\\" exec "${exec}")
string(REPLACE "\"" "\\\"" exec "${exec}")
string(REPLACE "`" "\\`" exec "${exec}")
string(REPLACE "$" "\\$" exec "${exec}")
string(REPLACE "\\" "\\\\" exec "${exec}")
string(REPLACE "%" "%%" exec "${exec}")
set(QM_DESKTOP_EXEC "\"${exec}\"")
set(entry "${QM_DATADIR}/applications/QmDaqAssistant.desktop")
message(STATUS "Installing: $ENV{DESTDIR}${entry}")
qm_install_configure("${QM_DESKTOP_TEMPLATE}" "${entry}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${entry}")
