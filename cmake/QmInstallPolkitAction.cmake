# At install time: the USB access helper's polkit action from
# QM_POLKIT_TEMPLATE, its exec path the helper as installed under this
# install's prefix (QM_LIBEXECDIR relative to it, or absolute), escaped as
# XML text; a file of mode 0644. It goes where
# polkitd reads it, whatever the prefix (QM_INSTALL_POLKIT_DIR, see
# QmInstallBegin.cmake). Where that folder cannot be written (an install
# without root) it is left out with a warning: pkexec then asks with its
# generic prompt. qm_install_writable comes from QmInstallPlace.cmake, which
# the install's first step included.
if(NOT IS_ABSOLUTE "${QM_LIBEXECDIR}")
  set(QM_LIBEXECDIR "${CMAKE_INSTALL_PREFIX}/${QM_LIBEXECDIR}")
endif()
qm_install_normalize(qm_helper "${QM_LIBEXECDIR}/qmdaq/qmdaq-usb-setup")
# The path goes into XML text: its markup characters as entities.
string(REPLACE "&" "&amp;" qm_helper "${qm_helper}")
string(REPLACE "<" "&lt;" qm_helper "${qm_helper}")
string(REPLACE ">" "&gt;" qm_helper "${qm_helper}")
string(REPLACE "\"" "&quot;" qm_helper "${qm_helper}")
string(REPLACE "'" "&apos;" qm_helper "${qm_helper}")
set(QM_USB_SETUP_INSTALL_PATH "${qm_helper}")
qm_install_writable("$ENV{DESTDIR}${QM_INSTALL_POLKIT_DIR}" qm_polkit_writable)
if(NOT qm_polkit_writable)
  message(WARNING "The polkit action org.qmdaq.usb-setup is not installed: $ENV{DESTDIR}${QM_INSTALL_POLKIT_DIR} "
                  "cannot be written (install as root). Without it pkexec asks for the USB access helper with its "
                  "generic prompt.")
else()
  qm_install_normalize(action "${QM_INSTALL_POLKIT_DIR}/org.qmdaq.usb-setup.policy")
  message(STATUS "Installing: $ENV{DESTDIR}${action}")
  qm_install_configure("${QM_POLKIT_TEMPLATE}" "${action}")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${action}")
endif()
