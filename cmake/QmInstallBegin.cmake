# First step of `cmake --install` (see QmInstall.cmake): where the registry
# entry and the polkit action go, and which folders the install is about to
# create. In: QM_REGISTRY_ROOT, QM_UNINSTALL_KEY, QM_POLKIT_ACTIONS_DIR,
# QM_INSTALL_DIRS (the layout's folders, relative to the prefix or absolute).
include("${CMAKE_CURRENT_LIST_DIR}/QmInstallPlace.cmake")

if(QM_INSTALL_USER_STORE)
  message(STATUS "The registry store ${QM_REGISTRY_ROOT} cannot be written by this user: the daemon's "
                 "\"InstallLocation\" goes to this user's store ${QM_INSTALL_REGISTRY_ROOT}, where the library "
                 "looks after the system store. Programs run by this user start this install's daemon with "
                 "nothing set; other users' programs do not find it.")
  set(qm_system_value "${QM_REGISTRY_ROOT}/${QM_UNINSTALL_KEY}/InstallLocation")
  if(EXISTS "${qm_system_value}")
    file(STRINGS "${qm_system_value}" qm_lines)
    list(GET qm_lines -1 qm_folder)
    message(WARNING "The system store names another daemon (${qm_system_value}: ${qm_folder}). The library reads "
                    "that store first: programs start that daemon, not this install's, unless they run with "
                    "QMDAQ_REGISTRY_ROOT=${QM_INSTALL_REGISTRY_ROOT}.")
  endif()
endif()

set(QM_INSTALL_POLKIT_DIR "$ENV{QMDAQ_POLKIT_ACTIONS_DIR}")
if(QM_INSTALL_POLKIT_DIR STREQUAL "")
  set(QM_INSTALL_POLKIT_DIR "${QM_POLKIT_ACTIONS_DIR}")
endif()

set(QM_INSTALL_NEW_DIRS "")
foreach(dir ${QM_INSTALL_DIRS} "${QM_INSTALL_KEY_DIR}" "${QM_INSTALL_POLKIT_DIR}")
  if(NOT IS_ABSOLUTE "${dir}")
    set(dir "${CMAKE_INSTALL_PREFIX}/${dir}")
  endif()
  while(NOT EXISTS "$ENV{DESTDIR}${dir}" AND NOT dir STREQUAL "/" AND NOT dir STREQUAL "")
    list(APPEND QM_INSTALL_NEW_DIRS "${dir}")
    get_filename_component(dir "${dir}" DIRECTORY)
  endwhile()
endforeach()
