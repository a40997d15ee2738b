// A stand-in for the main dialog (template 102's controls) forwarding to the
// device panel and the USB driver panel, scripted daemon services over a
// real device-name table, and a dump of the tree's rows.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "tests/fixtures/test_contexts.h"
#include "TaskManager/device/DeviceNameManager.h"
#include "daemon_ui/devices/device_panel.h"
#include "daemon_ui/devices/usb_driver_panel.h"
#include "platform/ui/controls.h"
#include "platform/ui/dialog.h"
#include "platform/ui/headless/headless.h"
#include "platform/ui/resources.h"
#include "platform/ui/window.h"

namespace paneltest {

using namespace daemon_ui;
using namespace win;
using treelist::HTREEITEM;

// Uses QMDAQ_TEST_DIR when it is set and non-empty, otherwise the system temporary directory;
// callers add their own "/" before a file name.
inline std::string PrivateDir()
{
    const char* dir = std::getenv("QMDAQ_TEST_DIR");
    return dir && *dir ? dir : std::filesystem::temp_directory_path().string();
}

// Sizes and positions are in dialog units; the two controls with id -1 are a label and a group box
// that no forwarding below reacts to, while every other id matches a branch of
// TestDialog::OnCommand or the panels' own lookups.
inline DialogTemplate MainTemplate()
{
    DialogTemplate t;
    t.caption = "QmDaqAssistant";
    t.cx = 320;
    t.cy = 200;
    t.style = WS_POPUP | WS_VISIBLE;
    t.pointSize = 9;
    t.items = {
        {kTreeFrameId, WC_STATIC, "", 7, 7, 306, 134, WS_VISIBLE | SS_BLACKFRAME},
        {kAddId, WC_BUTTON, "Add", 209, 179, 50, 14, WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON},
        {kRefreshId, WC_BUTTON, "Refresh", 263, 179, 50, 14, WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON},
        {kAddressId, WC_IPADDRESS, "", 100, 179, 100, 15, WS_VISIBLE | WS_TABSTOP},
        {-1, WC_STATIC, "IP Addresses:", 54, 182, 43, 8, WS_VISIBLE | SS_LEFT},
        {-1, WC_BUTTON, "USB Driver Manager", 7, 144, 306, 29, WS_VISIBLE | BS_GROUPBOX},
        {kUsbComboId, WC_COMBOBOX, "", 13, 154, 246, 30,
         WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST | CBS_SORT},
        {kInstallButtonId, WC_BUTTON, "Reinstall", 263, 153, 50, 14, WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON},
    };
    return t;
}

// Scripted scanner and device manager; names from a real table in the test's folder.
class FakeServices : public DialogServices {
public:
    std::shared_ptr<zmq::context_t> DeviceRequests() override { return qm_test::TestContexts().device_requests; }
    // The name table is a real DeviceNameManager over device_name.ini in the private folder, so
    // name lookups and renames go through its logic rather than a script.
    FakeServices() : names(PrivateDir() + "/", "device_name.ini") {}

    void ResetLastSeen() override { calls.push_back("ResetLastSeen"); }
    void AddRemoteDeviceAsync(const std::string& address, bool user) override
    {
        calls.push_back("AddRemoteDeviceAsync " + address + (user ? " user" : ""));
    }
    void ForgetAddedAddress(const std::string& address) override { calls.push_back("ForgetAddedAddress " + address); }
    bool IsProbePending(const std::string& address) override
    {
        // The query is logged before it is answered, so a test sees it even when the address is
        // not pending.
        calls.push_back("IsProbePending " + address);
        return pending.count(address) > 0;
    }
    // The three maps are copied but never cleared, so every tick reports the same added, kept and
    // removed devices until a test changes them.
    void UpdateOnlineDevices(SeenMap& a, SeenMap& k, SeenMap& r) override
    {
        a = added;
        k = kept;
        r = removed;
    }
    void UpdateTasks(TaskRows& a, TaskRows& c, TaskRows& g) override
    {
        // Unlike the device maps, the task lists are emptied after copying: each scripted change
        // is delivered on one tick only, and the next call yields three empty lists.
        a = tasksAdded;
        c = tasksChanged;
        g = tasksGone;
        tasksAdded.clear();
        tasksChanged.clear();
        tasksGone.clear();
    }
    std::optional<std::string> OnlineUri(const std::string& name) override
    {
        auto it = online.find(name);
        if (it == online.end()) return std::nullopt;
        return it->second;
    }
    // Only the last key is kept, and the call does not go into calls.
    void SetDropOnceKey(const std::string& key) override { dropOnceKey = key; }
    bool GetDeviceName(const std::string& model, const std::string& id, std::string& name) override
    {
        return names.GetDeviceName(model, id, name);
    }
    bool GetDeviceModelAndId(const std::string& name, std::string& model, std::string& id) override
    {
        return names.GetDeviceModelAndId(name, model, id);
    }
    bool RenameDevice(const std::string& o, const std::string& n, bool force, std::string& reason) override
    {
        calls.push_back("RenameDevice " + o + " " + n + (force ? " force" : ""));
        return names.RenameDevice(o, n, force, reason);
    }
    void ShowDeviceNotificationTip(const std::string& model, const std::string& id, const std::string& kind,
                                   const std::string& address, bool isOnline) override
    {
        // Every notification is kept with all five arguments in call order; summaries likewise
        // keeps each whole change list per call.
        toasts.emplace_back(model, id, kind, address, isOnline);
    }
    void ShowDeviceChangesTip(const std::vector<DeviceChange>& changes) override { summaries.push_back(changes); }

    DeviceNameManager names;
    SeenMap added, kept, removed;
    TaskRows tasksAdded, tasksChanged, tasksGone;
    std::map<std::string, std::string> online;
    std::set<std::string> pending;
    std::vector<std::string> calls;
    std::string dropOnceKey;
    std::vector<std::tuple<std::string, std::string, std::string, std::string, bool>> toasts;
    std::vector<std::vector<DeviceChange>> summaries;
};

// The main dialog's forwarding, as the daemon's dialog does it.
class TestDialog : public Dialog {
public:
    // Without a USB configuration no UsbDriverPanel is made, so combo and install-button commands
    // fall through OnCommand and return false.
    TestDialog(DialogServices& services, std::optional<UsbDriverPanel::Config> usbConfig = std::nullopt)
        : Dialog(MainTemplate()), services_(services), usbConfig_(std::move(usbConfig))
    {
    }
    // The USB panel goes first and the icon it was handed is destroyed only after both panels are
    // gone.
    ~TestDialog() override
    {
        usb.reset();
        panel.reset();
        if (installIcon) DestroyIcon(installIcon);
    }

    std::unique_ptr<DevicePanel> panel;
    std::unique_ptr<UsbDriverPanel> usb;
    HICON installIcon = nullptr;
    int ticks = 0;
    std::vector<UINT> answers;
    std::vector<UINT> notes;  // codes of the tree's notifications

protected:
    bool OnInitDialog() override
    {
        // The device panel is made and its tree initialised before anything else, because
        // OnCommand, OnNotify and OnMessage all forward to it.
        panel = std::make_unique<DevicePanel>(Handle(), services_);
        EXPECT_TRUE(panel->InitDeviceTree(&panel));
        SendDlgItemMessage(Handle(), kAddressId, IPM_SETADDRESS, 0, MAKEIPADDRESS(192, 168, 1, 199));
        static const uint32_t pixels[16 * 16] = {};
        // Tests compare the button's image handle with this one, not its pixels.
        installIcon = CreateIconFromPixels(16, 16, pixels);
        // The install button starts disabled with its initial text before the USB panel fills the
        // combo, so the panel's selection handlers alone decide when it turns on.
        EnableWindow(Item(kInstallButtonId), false);
        SetWindowText(Item(kInstallButtonId), kInstallText);
        if (usbConfig_) {
            usb = std::make_unique<UsbDriverPanel>(Handle(), installIcon, *usbConfig_);
            usb->FillUsbDriverList();
        }
        return true;
    }
    // Returns false for every command it does not forward.
    bool OnCommand(int id, int code, HWND) override
    {
        if (code == BN_CLICKED && id == kRefreshId)
            panel->OnBnClickedRefresh();
        else if (code == BN_CLICKED && id == kAddId)
            panel->OnBnClickedAdd();
        else if (usb && id == kUsbComboId && code == CBN_DROPDOWN)
            usb->OnCbnDropdownUsbDriver();
        else if (usb && id == kUsbComboId && code == CBN_SELCHANGE)
            usb->OnCbnSelchangeUsbDriver();
        else if (usb && id == kUsbComboId && code == CBN_SELENDCANCEL)
            usb->OnCbnSelendcancelUsbDriver();
        else if (usb && id == kInstallButtonId && code == BN_CLICKED)
            usb->OnBnClickedInstallDriver();
        else
            return false;
        return true;
    }
    bool OnNotify(NMHDR* hdr, LRESULT* result) override
    {
        // Every notification code is recorded before forwarding, even while no panel exists; the
        // result is then false.
        if (hdr) notes.push_back(hdr->code);
        return panel && panel->OnNotify(hdr, result);
    }
    bool OnMessage(UINT msg, WPARAM wParam, LPARAM, LRESULT* result) override
    {
        // Only the refresh timer is counted in ticks and forwarded; other timers return false.
        if (msg == WM_TIMER && wParam == kRefreshTimerId) {
            ++ticks;
            panel->OnTimerTick();
            *result = 0;
            return true;
        }
        // The three install outcomes are recorded in arrival order, which the USB tests poll while
        // pumping messages.
        if (msg == kDriverInstalledMessage || msg == kDriverInstallCancelledMessage ||
            msg == kDriverInstallFailedMessage) {
            answers.push_back(msg);
            *result = 0;
            return true;
        }
        return false;
    }

private:
    DialogServices& services_;
    std::optional<UsbDriverPanel::Config> usbConfig_;
};

// The tree's rows, one line each: indentation by level, column 0, then the
// non-empty cells as "[column]text".
inline void DumpRows(HWND tree, HTREEITEM parent, int level, std::vector<std::string>& out)
{
    using namespace treelist;
    // A null parent asks for the first root, any other for its first child; siblings then follow
    // by TVGN_NEXT with a recursion after each row, so rows come out depth first. For example,
    // root "A" with child "B" whose column 2 holds "x" gives "A" then "  B [2]x".
    HTREEITEM item = static_cast<HTREEITEM>(
        SendMessage(tree, TVM_GETNEXTITEM, parent ? TVGN_CHILD : TVGN_ROOT, static_cast<LPARAM>(parent)));
    for (; item; item = static_cast<HTREEITEM>(SendMessage(tree, TVM_GETNEXTITEM, TVGN_NEXT, item))) {
        std::string line(static_cast<size_t>(level) * 2, ' ');
        line += CellText(tree, item, 0);
        // Empty cells are skipped, so the bracketed column number tells which column each text
        // came from.
        for (int c = 1; c < kColumnCount; ++c) {
            const std::string cell = CellText(tree, item, c);
            if (!cell.empty()) line += " [" + std::to_string(c) + "]" + cell;
        }
        out.push_back(line);
        DumpRows(tree, item, level + 1, out);
    }
}

inline std::vector<std::string> Rows(HWND tree)
{
    std::vector<std::string> out;
    DumpRows(tree, 0, 0, out);
    return out;
}

class PanelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Errors reported through the sink are collected rather than printed, and TearDown fails
        // the test if any arrived.
        backend = &headless::Install();
        SetErrorSink([this](const std::string& t) { errors.push_back(t); });
    }
    void TearDown() override
    {
        // The dialog is destroyed before Shutdown so the panels are torn down while the backend is
        // still installed.
        dialog.reset();
        Shutdown();
        EXPECT_TRUE(errors.empty()) << errors.front();
    }
    void Open(std::optional<UsbDriverPanel::Config> usbConfig = std::nullopt)
    {
        // Create runs OnInitDialog, so panel and tree exist once it succeeds.
        dialog = std::make_unique<TestDialog>(services, std::move(usbConfig));
        ASSERT_TRUE(dialog->Create());
        ASSERT_TRUE(dialog->panel);
        tree = dialog->panel->Tree();
        ASSERT_TRUE(tree);
    }

    headless::HeadlessBackend* backend = nullptr;
    std::vector<std::string> errors;
    // Declared before dialog, so the dialog, which holds a reference to these services, is
    // destroyed first.
    FakeServices services;
    std::unique_ptr<TestDialog> dialog;
    // Unset until Open succeeds.
    HWND tree;
};

}  // namespace paneltest
