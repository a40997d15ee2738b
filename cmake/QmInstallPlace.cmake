# Where an install registers itself, worked out alike when `cmake --install`
# and `uninstall` run (included by both). In: QM_REGISTRY_ROOT (the system
# store), QM_UNINSTALL_KEY, and the environment: QMDAQ_REGISTRY_ROOT,
# DESTDIR, XDG_CONFIG_HOME, HOME. Out:
# - QM_INSTALL_REGISTRY_ROOT: $QMDAQ_REGISTRY_ROOT when set; else the system
#   store where this user can write it (or under a DESTDIR); else this user's
#   store ${XDG_CONFIG_HOME:-$HOME/.config}/qmdaq/registry, which the library
#   reads after the system one;
# - QM_INSTALL_USER_STORE: TRUE for the user's store;
# - QM_INSTALL_KEY_DIR: the daemon's uninstall key in that store, which also
#   holds the install's records (InstallManifest, InstallFolders).

# <out> is TRUE when path, or the nearest folder above it that exists, can
# be written.
function(qm_install_writable path out)
  set(probe "${path}")
  while(NOT EXISTS "${probe}" AND NOT probe STREQUAL "/" AND NOT probe STREQUAL "")
    get_filename_component(probe "${probe}" DIRECTORY)
  endwhile()
  if(probe STREQUAL "")
    set(probe "/")
  endif()
  execute_process(COMMAND test -w "${probe}" RESULT_VARIABLE rc)
  if(rc EQUAL 0)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

set(QM_INSTALL_USER_STORE FALSE)
set(QM_INSTALL_REGISTRY_ROOT "$ENV{QMDAQ_REGISTRY_ROOT}")
if(QM_INSTALL_REGISTRY_ROOT STREQUAL "")
  set(QM_INSTALL_REGISTRY_ROOT "${QM_REGISTRY_ROOT}")
  qm_install_writable("$ENV{DESTDIR}${QM_REGISTRY_ROOT}" qm_system_writable)
  if(NOT qm_system_writable AND "$ENV{DESTDIR}" STREQUAL "")
    set(qm_config "$ENV{XDG_CONFIG_HOME}")
    if(NOT IS_ABSOLUTE "${qm_config}")
      if("$ENV{HOME}" STREQUAL "")
        message(FATAL_ERROR "The registry store ${QM_REGISTRY_ROOT} cannot be written by this user, and without "
                            "HOME there is no store of this user's: install as root, or set QMDAQ_REGISTRY_ROOT "
                            "(then programs need it set too)")
      endif()
      set(qm_config "$ENV{HOME}/.config")
    endif()
    set(QM_INSTALL_REGISTRY_ROOT "${qm_config}/qmdaq/registry")
    set(QM_INSTALL_USER_STORE TRUE)
  endif()
endif()
set(QM_INSTALL_KEY_DIR "${QM_INSTALL_REGISTRY_ROOT}/${QM_UNINSTALL_KEY}")
