# What `cmake --install` leaves behind, and the `uninstall` target that takes
# it back. qm_install_begin() comes before the areas' install rules and
# qm_install_end() after them (install rules run in the order they are
# declared); both run scripts of this folder at install time:
# - QmInstallBegin.cmake picks the registry store (QmInstallPlace.cmake) and
#   the polkit folder, and records which folders the install is about to
#   create (before it creates them);
# - QmInstallEnd.cmake writes the install's records into its registry key
#   (InstallManifest: every file written; InstallFolders: the folders made)
#   and runs ldconfig for the library folder (QmLdconfig.cmake);
# - `uninstall` (QmUninstall.cmake) finds the key the same way, removes every
#   file of its manifest, then the folders made that are empty, and runs
#   ldconfig again.
# QMDAQ_REGISTRY_ROOT and QMDAQ_POLKIT_ACTIONS_DIR, when set during the
# install, move the registry store's root and the polkit action's folder
# (the demonstration and the tests install into private folders that way);
# DESTDIR is honoured.
include(GNUInstallDirs)
set(QM_POLKIT_ACTIONS_DIR "/usr/share/polkit-1/actions" CACHE PATH
    "Folder polkit reads its actions from (the USB helper's action goes there whatever the prefix)")
set(QM_UNINSTALL_KEY "HKEY_LOCAL_MACHINE/SOFTWARE/Microsoft/Windows/CurrentVersion/Uninstall/QmDaqAssistant")

function(qm_install_begin)
  set(dirs ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_LIBDIR} ${CMAKE_INSTALL_LIBDIR}/pkgconfig
           ${CMAKE_INSTALL_INCLUDEDIR} ${CMAKE_INSTALL_DATADIR}/applications
           ${CMAKE_INSTALL_DATADIR}/icons/hicolor/48x48/apps ${CMAKE_INSTALL_LIBEXECDIR}/qmdaq)
  install(CODE "
    set(QM_REGISTRY_ROOT \"${QM_REGISTRY_ROOT}\")
    set(QM_UNINSTALL_KEY \"${QM_UNINSTALL_KEY}\")
    set(QM_POLKIT_ACTIONS_DIR \"${QM_POLKIT_ACTIONS_DIR}\")
    set(QM_INSTALL_DIRS \"${dirs}\")
    set(QM_INSTALL_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
    include(\"${CMAKE_SOURCE_DIR}/cmake/QmInstallBegin.cmake\")
  ")
endfunction()

function(qm_install_end)
  install(CODE "
    set(QM_INSTALL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
    include(\"${CMAKE_SOURCE_DIR}/cmake/QmInstallEnd.cmake\")
  ")
  add_custom_target(uninstall
    COMMAND ${CMAKE_COMMAND} -DQM_REGISTRY_ROOT=${QM_REGISTRY_ROOT} -DQM_UNINSTALL_KEY=${QM_UNINSTALL_KEY}
            -P ${CMAKE_SOURCE_DIR}/cmake/QmUninstall.cmake
    COMMENT "Removing what the last `cmake --install` into this registry store put in place"
    VERBATIM)
endfunction()
