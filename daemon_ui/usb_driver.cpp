// The USB driver list of the main dialog. Not built yet: the list stays
// empty and the install button disabled.
#include "daemon_ui/daemon_dlg.h"

void FillUsbDriverList(CQmDaqDaemonDlg&) {}

void CQmDaqDaemonDlg::OnCbnDropdownUsbDriver() {}
void CQmDaqDaemonDlg::OnCbnSelchangeUsbDriver() {}
void CQmDaqDaemonDlg::OnCbnSelendcancelUsbDriver() {}
void CQmDaqDaemonDlg::OnBnClickedInstallDriver() {}
