# What `cmake --install` leaves behind, and the `uninstall` target that takes
# it back. qm_install_begin() comes before the areas' install rules and
# qm_install_end() after them (install rules run in the order they are
# declared):
# - begin notes which folders the install is about to create;
# - end runs ldconfig for the library folder (QmLdconfig.cmake) and records
#   the folders it created in install_created_dirs.txt (with the DESTDIR
#   they were made under);
# - `uninstall` removes every file of install_manifest.txt, then the created
#   folders that are empty, and runs ldconfig again.
# QMDAQ_REGISTRY_ROOT and QMDAQ_POLKIT_ACTIONS_DIR, when set during the
# install, move the registry store's root and the polkit action's folder
# (tests install into private folders that way); DESTDIR is honoured.
include(GNUInstallDirs)
set(QM_POLKIT_ACTIONS_DIR "/usr/share/polkit-1/actions" CACHE PATH
    "Folder polkit reads its actions from (the USB helper's action goes there whatever the prefix)")
set(QM_CREATED_DIRS_FILE "${CMAKE_BINARY_DIR}/install_created_dirs.txt")
set(QM_UNINSTALL_KEY "HKEY_LOCAL_MACHINE/SOFTWARE/Microsoft/Windows/CurrentVersion/Uninstall/QmDaqAssistant")

function(qm_install_begin)
  set(dirs ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_LIBDIR} ${CMAKE_INSTALL_LIBDIR}/pkgconfig
           ${CMAKE_INSTALL_INCLUDEDIR} ${CMAKE_INSTALL_DATADIR}/applications
           ${CMAKE_INSTALL_DATADIR}/icons/hicolor/48x48/apps ${CMAKE_INSTALL_LIBEXECDIR}/qmdaq)
  install(CODE "
    set(QM_INSTALL_REGISTRY_ROOT \"\$ENV{QMDAQ_REGISTRY_ROOT}\")
    if(QM_INSTALL_REGISTRY_ROOT STREQUAL \"\")
      set(QM_INSTALL_REGISTRY_ROOT \"${QM_REGISTRY_ROOT}\")
    endif()
    set(QM_INSTALL_POLKIT_DIR \"\$ENV{QMDAQ_POLKIT_ACTIONS_DIR}\")
    if(QM_INSTALL_POLKIT_DIR STREQUAL \"\")
      set(QM_INSTALL_POLKIT_DIR \"${QM_POLKIT_ACTIONS_DIR}\")
    endif()
    set(QM_INSTALL_NEW_DIRS \"\")
    foreach(dir ${dirs} \"\${QM_INSTALL_REGISTRY_ROOT}/${QM_UNINSTALL_KEY}\" \"\${QM_INSTALL_POLKIT_DIR}\")
      if(NOT IS_ABSOLUTE \"\${dir}\")
        set(dir \"\${CMAKE_INSTALL_PREFIX}/\${dir}\")
      endif()
      while(NOT EXISTS \"\$ENV{DESTDIR}\${dir}\" AND NOT dir STREQUAL \"/\" AND NOT dir STREQUAL \"\")
        list(APPEND QM_INSTALL_NEW_DIRS \"\${dir}\")
        get_filename_component(dir \"\${dir}\" DIRECTORY)
      endwhile()
    endforeach()
  ")
endfunction()

function(qm_install_end)
  install(CODE "
    # One line per folder: the DESTDIR it was made under, \"|\", the folder.
    # Earlier lines stay while their folder exists (a reinstall finds the
    # folders an earlier install made).
    set(lines \"\")
    if(EXISTS \"${QM_CREATED_DIRS_FILE}\")
      file(STRINGS \"${QM_CREATED_DIRS_FILE}\" lines)
    endif()
    set(created \"\")
    foreach(line IN LISTS lines)
      string(FIND \"\${line}\" \"|\" bar)
      if(bar LESS 0)
        continue()
      endif()
      string(SUBSTRING \"\${line}\" 0 \${bar} root)
      math(EXPR bar \"\${bar} + 1\")
      string(SUBSTRING \"\${line}\" \${bar} -1 dir)
      if(IS_DIRECTORY \"\${root}\${dir}\")
        list(APPEND created \"\${line}\")
      endif()
    endforeach()
    foreach(dir IN LISTS QM_INSTALL_NEW_DIRS)
      if(IS_DIRECTORY \"\$ENV{DESTDIR}\${dir}\")
        list(APPEND created \"\$ENV{DESTDIR}|\${dir}\")
      endif()
    endforeach()
    list(REMOVE_DUPLICATES created)
    list(JOIN created \"\\n\" text)
    file(WRITE \"${QM_CREATED_DIRS_FILE}\" \"\${text}\\n\")

    set(QM_ROOT \"\$ENV{DESTDIR}\")
    set(QM_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
    if(NOT IS_ABSOLUTE \"\${QM_LIBDIR}\")
      set(QM_LIBDIR \"\${CMAKE_INSTALL_PREFIX}/\${QM_LIBDIR}\")
    endif()
    include(\"${CMAKE_SOURCE_DIR}/cmake/QmLdconfig.cmake\")
  ")
  add_custom_target(uninstall
    COMMAND ${CMAKE_COMMAND} -DQM_MANIFEST=${CMAKE_BINARY_DIR}/install_manifest.txt
            -DQM_CREATED_DIRS_FILE=${QM_CREATED_DIRS_FILE} -P ${CMAKE_SOURCE_DIR}/cmake/QmUninstall.cmake
    COMMENT "Removing what `cmake --install` put in place"
    VERBATIM)
endfunction()
