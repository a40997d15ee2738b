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

# The file modes an install gives, whatever the umask and the checkout's
# modes: files 0644, folders and programs 0755.
set(QM_INSTALL_FILE_MODE OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(QM_INSTALL_DIR_MODE OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# <var> := path with "//", "/./" and "/../" resolved and no trailing "/"
# (the form a record keeps).
function(qm_install_normalize var path)
  cmake_path(SET normal NORMALIZE "${path}")
  if(normal MATCHES "^(/.*[^/])/+$")
    set(normal "${CMAKE_MATCH_1}")
  endif()
  set(${var} "${normal}" PARENT_SCOPE)
endfunction()

# Makes folder (a path under the root, DESTDIR added here) with every missing
# level above it, each 0755.
function(qm_install_make_dirs folder)
  set(missing "")
  set(dir "${folder}")
  while(NOT EXISTS "$ENV{DESTDIR}${dir}" AND NOT dir STREQUAL "/" AND NOT dir STREQUAL "")
    list(PREPEND missing "${dir}")
    get_filename_component(dir "${dir}" DIRECTORY)
  endwhile()
  foreach(dir IN LISTS missing)
    file(MAKE_DIRECTORY "$ENV{DESTDIR}${dir}")
    file(CHMOD "$ENV{DESTDIR}${dir}" PERMISSIONS ${QM_INSTALL_DIR_MODE})
  endforeach()
endfunction()

# Writes text to file (under the root) as a file of mode 0644, its folders
# made as above.
function(qm_install_write file text)
  get_filename_component(dir "${file}" DIRECTORY)
  qm_install_make_dirs("${dir}")
  file(WRITE "$ENV{DESTDIR}${file}" "${text}")
  file(CHMOD "$ENV{DESTDIR}${file}" PERMISSIONS ${QM_INSTALL_FILE_MODE})
endfunction()

# configure_file(template -> file, @ONLY) as a file of mode 0644.
function(qm_install_configure template file)
  get_filename_component(dir "${file}" DIRECTORY)
  qm_install_make_dirs("${dir}")
  configure_file("${template}" "$ENV{DESTDIR}${file}" @ONLY)
  file(CHMOD "$ENV{DESTDIR}${file}" PERMISSIONS ${QM_INSTALL_FILE_MODE})
endfunction()

qm_install_normalize(QM_INSTALL_KEY_DIR "${QM_INSTALL_KEY_DIR}")

# <out> := the absolute paths listed in the records value file (under the
# root), "" when it is missing.
function(qm_install_read_records file out)
  set(paths "")
  if(EXISTS "$ENV{DESTDIR}${file}")
    file(STRINGS "$ENV{DESTDIR}${file}" lines)
    foreach(line IN LISTS lines)
      if(IS_ABSOLUTE "${line}")
        list(APPEND paths "${line}")
      endif()
    endforeach()
  endif()
  set(${out} "${paths}" PARENT_SCOPE)
endfunction()

# Writes the install's records into its registry key: InstallFolders, the
# folders made (those an earlier install into the store made too, while
# they exist); InstallManifest, the files written (an earlier install's too,
# while they exist), the records included. All paths normalised. Before the
# install (planned TRUE) its folders are recorded whether they exist yet or
# not; after it, those it made.
function(qm_install_write_records folders files planned)
  set(manifest "${QM_INSTALL_KEY_DIR}/InstallManifest")
  set(made "${QM_INSTALL_KEY_DIR}/InstallFolders")
  qm_install_read_records("${made}" earlier_folders)
  qm_install_read_records("${manifest}" earlier_files)
  set(kept_folders "")
  foreach(dir IN LISTS earlier_folders folders)
    qm_install_normalize(dir "${dir}")
    if(IS_DIRECTORY "$ENV{DESTDIR}${dir}" AND NOT IS_SYMLINK "$ENV{DESTDIR}${dir}")
      list(APPEND kept_folders "${dir}")
    endif()
  endforeach()
  if(planned)
    foreach(dir IN LISTS folders)
      qm_install_normalize(dir "${dir}")
      list(APPEND kept_folders "${dir}")
    endforeach()
  endif()
  list(REMOVE_DUPLICATES kept_folders)
  set(kept_files "")
  foreach(file IN LISTS earlier_files)
    qm_install_normalize(file "${file}")
    if(EXISTS "$ENV{DESTDIR}${file}" OR IS_SYMLINK "$ENV{DESTDIR}${file}")
      list(APPEND kept_files "${file}")
    endif()
  endforeach()
  foreach(file IN LISTS files manifest made)
    qm_install_normalize(file "${file}")
    list(APPEND kept_files "${file}")
  endforeach()
  list(REMOVE_DUPLICATES kept_files)
  list(JOIN kept_folders "\n" text)
  qm_install_write("${made}" "REG_MULTI_SZ\n${text}\n")
  list(JOIN kept_files "\n" text)
  qm_install_write("${manifest}" "REG_MULTI_SZ\n${text}\n")
endfunction()
