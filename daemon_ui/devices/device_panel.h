#pragma once
// The device side of the main dialog: the device tree (control 123 over the
// frame 1014), its rows on every refresh tick, renaming a device in place,
// the network setting of a USB device on a double click in its Address cell,
// and the Refresh (1006) and Add (1007, address in 1009) buttons.
//
// The dialog owns one DevicePanel and forwards to it: the tick of timer 1,
// BN_CLICKED of 1006 and 1007, and WM_NOTIFY from control 123. Everything
// runs on the window thread.
#include <cstdint>
#include <functional>
#include <string>

#include "daemon_ui/devices/device_rows.h"
#include "daemon_ui/devices/dialog_services.h"
#include "daemon_ui/devices/network_setting.h"
#include "daemon_ui/treelist/tree_list.h"

namespace daemon_ui {

constexpr int kTreeFrameId = 1014, kRefreshId = 1006, kAddId = 1007, kAddressId = 1009;
constexpr int kTreeId = 123;
constexpr win::UINT_PTR kRefreshTimerId = 1;

// Answers of the tree-list notifications.
constexpr win::LRESULT kEditBoxAlignedLikeColumn = 0x80000001;
constexpr win::UINT kEditCancelledBit = 0x01000000, kEditChangedBit = 0x20000000;

inline constexpr char kRenameCaption[] = "Rename Device";
inline constexpr char kDestroyTasksFirst[] = "Please destroy the tasks before rename the device";
inline constexpr char kNoThisDevice[] = "No this device";
inline constexpr char kNetworkResultCaption[] = "Network Setting Result";
inline constexpr char kNetworkSuccess[] = "Network Setting Success";
inline constexpr char kAddCaption[] = "Add Device";
inline constexpr char kAddressIncomplete[] = "Type the device's whole IPv4 address (four numbers) before Add.";

// What a user reads when the probe of `address` found no device; `result` is
// the probe's record ("" or "-" and an error number).
std::string AddFailureText(const std::string& address, const std::string& result);
// The first blank part (0-3) of an address control's text ("a.b.c.d" with
// blank parts); 0 when none is blank.
int FirstBlankPart(const std::string& address);

class DevicePanel {
public:
    DevicePanel(HWND dialog, DialogServices& services);
    ~DevicePanel();
    DevicePanel(const DevicePanel&) = delete;
    DevicePanel& operator=(const DevicePanel&) = delete;

    // Creates the tree list over frame 1014 with its columns and styles;
    // userPointer goes to the control as its option 9. False when the
    // control cannot be made. The control is made through ctrl when given
    // (the dialog's own wrapper), else through the panel's.
    bool InitDeviceTree(void* userPointer = nullptr, treelist::CTreeListCtrl* ctrl = nullptr);
    HWND Tree() const { return tree_; }

    // The refresh tick: the device manager's diff, the device rows of the
    // removed, added and kept devices (one now for all), the task rows, and
    // the Add button back once the scanner ended its probe.
    void OnTimerTick();
    // The same rows and button from maps the caller got.
    void UpdateRows(const SeenMap& added, const SeenMap& kept, const SeenMap& removed, int64_t now);
    // Around a tick's rows: the unfolded branches are noted before rows go
    // and unfolded again once they are back; then the Device column is
    // fitted to its names, until the user sizes a column by its divider.
    void BeforeRowUpdates();
    void AfterRowUpdates();
    bool ColumnsSizedByUser() const { return columnsSizedByUser_; }
    // The tick's device arrivals and departures, recorded by the rows; told
    // at the tick's end (TellChanges): one notification per device change.
    DeviceChangeNotes& Changes() { return changes_; }
    void TellChanges();

    void OnBnClickedRefresh();
    // Refuses a blank or incomplete address with a message; else probes it
    // with Add and the address disabled until the probe ends.
    void OnBnClickedAdd();
    // On the tick: once the probe of Add ended, both come back; a probe
    // that found no device says why.
    void CheckAddDone();
    // The text of the address control: four decimal fields joined by ".".
    std::string AddressText() const;

    // WM_NOTIFY from the tree: true when the code is one of the four below,
    // with the answer in *result.
    bool OnNotify(const win::NMHDR* hdr, win::LRESULT* result);
    win::LRESULT OnTreeBeginEditRequest(const win::NMHDR* hdr);
    win::LRESULT OnTreeBeginLabelEdit(const win::NMHDR* hdr);
    win::LRESULT OnTreeEndLabelEdit(const win::NMHDR* hdr);
    win::LRESULT OnTreeDblClk(const win::NMHDR* hdr);

    // The network dialog while it runs, else null.
    CNetworkSettingDlg* ActiveNetworkDialog() const { return networkDialog_; }
    const std::string& RenameOldDeviceName() const { return renameOldDeviceName_; }

    // The steady clock in nanoseconds; tests may set their own.
    std::function<int64_t()> now;
    // Runs the network dialog (owner: the dialog) and answers its result;
    // unset: DoModal.
    std::function<win::LRESULT(CNetworkSettingDlg&, HWND owner)> runNetworkDialog;

private:
    static win::LRESULT TreeProc(HWND tree, win::UINT msg, win::WPARAM wParam, win::LPARAM lParam);

    HWND dialog_;
    DialogServices& services_;
    treelist::CTreeListCtrl ownCtrl_;
    HWND tree_;
    std::string renameOldDeviceName_;
    CNetworkSettingDlg* networkDialog_ = nullptr;
    std::string addProbed_;            // the address Add probes, until its answer is read
    bool refocusAddress_ = false;      // the keyboard was in the field or on Add when Add disabled them
    win::WNDPROC treeProc_ = nullptr;  // the tree's own procedure, under the panel's
    bool columnsSizedByUser_ = false;
    UnfoldedBranches unfolded_;
    DeviceChangeNotes changes_;
};

}  // namespace daemon_ui
