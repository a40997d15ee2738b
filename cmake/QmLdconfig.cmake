# Brings the dynamic linker's cache up to date for the library folder
# QM_LIBDIR (a path inside the root QM_ROOT, empty for "/"), run from the
# install and the uninstall scripts. A folder the linker searches is handed
# to ldconfig when running as root (`ldconfig -r QM_ROOT` for a DESTDIR
# root); otherwise a message says what to do.
find_program(QM_LDCONFIG ldconfig PATHS /sbin /usr/sbin NO_CACHE)
execute_process(COMMAND id -u OUTPUT_VARIABLE qm_uid OUTPUT_STRIP_TRAILING_WHITESPACE)
set(qm_root_args "")
if(NOT QM_ROOT STREQUAL "")
  set(qm_root_args -r "${QM_ROOT}")
endif()

# The folders the linker searches (in the root): ldconfig lists them with -v;
# -N -X leave the cache and the links alone.
set(qm_system_folder FALSE)
if(QM_LDCONFIG)
  execute_process(COMMAND "${QM_LDCONFIG}" ${qm_root_args} -v -N -X
                  OUTPUT_VARIABLE qm_listing ERROR_QUIET RESULT_VARIABLE qm_rc)
  file(REAL_PATH "${QM_ROOT}${QM_LIBDIR}" qm_want)
  string(REPLACE "\n" ";" qm_lines "${qm_listing}")
  foreach(qm_line IN LISTS qm_lines)
    if(qm_line MATCHES "^(/[^:]*):")
      file(REAL_PATH "${QM_ROOT}${CMAKE_MATCH_1}" qm_have)
      if(qm_have STREQUAL qm_want)
        set(qm_system_folder TRUE)
      endif()
    endif()
  endforeach()
endif()

list(PREPEND qm_root_args ldconfig)
list(JOIN qm_root_args " " qm_command_text)
list(POP_FRONT qm_root_args)
if(qm_system_folder AND qm_uid STREQUAL "0")
  message(STATUS "Running: ${qm_command_text}")
  execute_process(COMMAND "${QM_LDCONFIG}" ${qm_root_args} RESULT_VARIABLE qm_rc)
  if(NOT qm_rc EQUAL 0)
    message(WARNING "ldconfig failed (${qm_rc}): run `ldconfig` as root so that programs find libqmdaq.so.1")
  endif()
elseif(qm_system_folder)
  message(WARNING "${QM_LIBDIR} is a system library folder: run `ldconfig` as root so that programs find "
                  "libqmdaq.so.1 (or its changes)")
elseif(NOT QM_ROOT STREQUAL "")
  message(STATUS "ldconfig not run: ${QM_LIBDIR} is not a library folder of ${QM_ROOT} (its etc/ld.so.conf); "
                 "run `ldconfig` on the system that uses this root")
else()
  message(STATUS "${QM_LIBDIR} is not a folder the dynamic linker searches: programs find libqmdaq.so.1 with "
                 "LD_LIBRARY_PATH=${QM_LIBDIR}, or add the folder to a file in /etc/ld.so.conf.d/ and run "
                 "`ldconfig` as root")
endif()
