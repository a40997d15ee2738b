# First step of `cmake --install` (see QmInstall.cmake): where the registry
# entry and the polkit action go, and which folders the install is about to
# create. In: QM_REGISTRY_ROOT, QM_UNINSTALL_KEY, QM_POLKIT_ACTIONS_DIR,
# QM_INSTALL_DIRS (the layout's folders, relative to the prefix or absolute),
# QM_INSTALL_BINDIR.
#
# The folders about to be made are recorded before anything is written (with
# the records an earlier install into the store left), so that an install cut
# short is taken back by `uninstall` too; then the layout's folders are made.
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
  qm_install_normalize(dir "${dir}")
  while(NOT EXISTS "$ENV{DESTDIR}${dir}" AND NOT dir STREQUAL "/" AND NOT dir STREQUAL "")
    list(APPEND QM_INSTALL_NEW_DIRS "${dir}")
    get_filename_component(dir "${dir}" DIRECTORY)
  endwhile()
endforeach()
list(REMOVE_DUPLICATES QM_INSTALL_NEW_DIRS)

# An earlier install into this store with its daemon elsewhere: both stay
# recorded, and the uninstall takes back both.
set(qm_bindir "${QM_INSTALL_BINDIR}")
if(NOT IS_ABSOLUTE "${qm_bindir}")
  set(qm_bindir "${CMAKE_INSTALL_PREFIX}/${qm_bindir}")
endif()
qm_install_normalize(qm_bindir "${qm_bindir}")
set(qm_location "$ENV{DESTDIR}${QM_INSTALL_KEY_DIR}/InstallLocation")
if(EXISTS "${qm_location}" AND NOT IS_DIRECTORY "${qm_location}")
  file(STRINGS "${qm_location}" qm_lines)
  list(LENGTH qm_lines qm_count)
  if(qm_count GREATER 1)
    list(GET qm_lines 1 qm_earlier)
    qm_install_normalize(qm_earlier "${qm_earlier}")
    if(NOT qm_earlier STREQUAL qm_bindir)
      message(WARNING "The registry store ${QM_INSTALL_REGISTRY_ROOT} holds an earlier install, its daemon in "
                      "${qm_earlier}. Its \"InstallLocation\" now names this install's (${qm_bindir}); the earlier "
                      "install's files stay where they are and stay listed in the store's InstallManifest beside "
                      "this install's, so `uninstall` takes back both.")
    endif()
  endif()
endif()

qm_install_write_records("${QM_INSTALL_NEW_DIRS}" "" TRUE)

# The layout's folders are made here, 0755: the install rules would make
# them with the modes of the installer's umask.
foreach(dir ${QM_INSTALL_DIRS})
  if(NOT IS_ABSOLUTE "${dir}")
    set(dir "${CMAKE_INSTALL_PREFIX}/${dir}")
  endif()
  qm_install_normalize(dir "${dir}")
  qm_install_make_dirs("${dir}")
endforeach()
