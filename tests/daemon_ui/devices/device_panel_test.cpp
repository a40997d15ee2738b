// The handlers of the device tree and the buttons, through the dialog's
// WM_NOTIFY and WM_COMMAND: the edit request, renaming with the name table's
// answers, the double click that opens the network setting, Refresh, and Add
// with its button coming back after the probe.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <mutex>

#include "tests/fixtures/test_contexts.h"
#include "common/error_codes.h"
#include "common/endpoints.h"
#include "panel_fixture.h"
#include "platform/ui/input.h"
#include "tests/fixtures/fake_reply_server.h"

namespace paneltest {
namespace {

using namespace treelist;
using qm_test::FakeReplyServer;
using qm_test::ReplyJson;

// Four 32-hex-digit machine ids; each device key joins model, id, connection kind and address with
// commas, the shape UpdateRows takes and the shape the task keys extend with a task name.
const std::string kIdA = "0123456789abcdef0123456789abcdef";
const std::string kIdB = "fedcba9876543210fedcba9876543210";
const std::string kIdC = "00112233445566778899aabbccddeeff";
const std::string kIdD = "ffeeddccbbaa99887766554433221100";
const std::string kKeyA = "qm100," + kIdA + ",usb,3.7.5";     // dev1, with a task
const std::string kKeyB = "qm100," + kIdB + ",usb,3.7.6";     // dev2
const std::string kKeyD = "qm100," + kIdD + ",ip,127.0.0.5";  // dev4
// One fixed clock value, given both as every device's last-seen time and as the tick's now, so the
// rows' timeouts come out the same on every run.
constexpr int64_t kNow = 100'000'000'000;

class DevicePanelTest : public PanelTest {
protected:
    // Registration order matters: the trailing comments record the name the table gives each id
    // (dev1 to dev4). kIdC is registered under qm200 but never added as a row, so dev3 is a name
    // with no online device behind it.
    void SetUp() override
    {
        PanelTest::SetUp();
        services.names.RegisterDevice("qm100", kIdA);  // dev1
        services.names.RegisterDevice("qm100", kIdB);  // dev2
        services.names.RegisterDevice("qm200", kIdC);  // dev3, offline
        services.names.RegisterDevice("qm100", kIdD);  // dev4
        // Open must come first: dialog->panel and tree are used by everything below.
        Open();
        // Set before the tick so that the tick puts a "scope" task row under dev1; a task key is
        // the device key plus a comma and the task name.
        services.tasksAdded = {{kKeyA + ",scope", {"/usr/bin/scope", "4242", "Running"}}};
        dialog->panel->UpdateRows({{kKeyA, kNow}, {kKeyB, kNow}, {kKeyD, kNow}}, {}, {}, kNow);
        // Names mapped to "kind:address" URIs, filled in after the rows: rename refuses a name
        // found here with a non-empty URI, and the network dialog shows the name joined to its
        // URI.
        services.online = {{"dev1", "usb:3.7.5"}, {"dev2", "usb:3.7.6"}, {"dev4", "ip:127.0.0.5"}};
    }

    // Walks model row, then machine-id row, then name row; an empty id stops at the model row, an
    // empty name stops at the id row, and any missing step gives a null item.
    HTREEITEM Row(const std::string& id, const std::string& name = "")
    {
        HTREEITEM item = FindRootItem(tree, "qm100", false);
        if (item && !id.empty()) item = FindChildItem(tree, item, id, false);
        if (item && !name.empty()) item = FindChildItem(tree, item, name, false);
        return item;
    }
    // Sends rec to the dialog as WM_NOTIFY from the tree; the dialog's answer.
    LRESULT Notify(NMHDR& hdr)
    {
        // The panel only takes notifications that come from the tree's handle and id; the last
        // test shows that another idFrom is not the panel's.
        hdr.hwndFrom = tree;
        hdr.idFrom = kTreeId;
        const LRESULT answer = SendMessage(dialog->Handle(), WM_NOTIFY, kTreeId, reinterpret_cast<LPARAM>(&hdr));
        // A dialog's WM_NOTIFY answer is read from DWLP_MSGRESULT, so the handler must store there
        // the same value it returns; this check catches a mismatch in every case that goes through
        // here.
        EXPECT_EQ(answer, GetWindowLongPtr(dialog->Handle(), DWLP_MSGRESULT));
        return answer;
    }
    LRESULT EditRequest(HTREEITEM item, int column)
    {
        NMTVDISPINFOW rec;
        rec.hdr.code = TVN_BEGINEDITREQUEST;
        rec.item.mask = 0x801C;
        rec.item.hItem = item;
        // The tree-list carries the column index of the request in cChildren.
        rec.item.cChildren = column;
        return Notify(rec.hdr);
    }
    LRESULT BeginEdit(HTREEITEM item, const char* text)
    {
        NMTVDISPINFOW rec;
        rec.hdr.code = TVN_BEGINLABELEDITW;
        rec.item.mask = 0x801D;
        rec.item.hItem = item;
        // A null text is allowed and means the editor has no text; the old name recorded by an
        // earlier begin then stays.
        rec.item.pszText = const_cast<char*>(text);
        return Notify(rec.hdr);
    }
    LRESULT EndEdit(HTREEITEM item, UINT mask, const char* text)
    {
        NMTVDISPINFOW rec;
        rec.hdr.code = TVN_ENDLABELEDITW;
        rec.item.mask = mask;
        rec.item.hItem = item;
        rec.item.pszText = const_cast<char*>(text);
        // With no text the buffer size is zero, so nothing is read through pszText.
        rec.item.cchTextMax = text ? 2051 : 0;
        return Notify(rec.hdr);
    }
    LRESULT DoubleClick(HTREEITEM item, int column)
    {
        NMTREEVIEWW rec;
        rec.hdr.code = treelist::NM_DBLCLK;
        rec.itemNew.mask = 0x401C;
        rec.itemNew.hItem = item;
        // As in EditRequest, the clicked column travels in cChildren.
        rec.itemNew.cChildren = column;
        return Notify(rec.hdr);
    }
    // exchange empties the recorded message boxes, so each case sees only the boxes it caused.
    std::vector<MessageBoxRequest> TakeBoxes() { return std::exchange(backend->messageBoxes, {}); }
};

TEST_F(DevicePanelTest, EditRequestsOnlyForDeviceRowsWithoutTasks)
{
    struct Case {
        const char* name;
        HTREEITEM item;
        int column;
        LRESULT answer;
        bool box;
    } cases[] = {
        {"device row, no task", Row(kIdB, "dev2"), 0, 0x80000001, false},
        {"device row, Address", Row(kIdB, "dev2"), 1, 0, false},
        {"device row, Timeout", Row(kIdB, "dev2"), 3, 0, false},
        {"device row with a task", Row(kIdA, "dev1"), 0, 0, true},
        {"model row", Row(""), 0, 0, false},
        {"machine-id row", Row(kIdB), 0, 0, false},
        {"task row", FindChildItem(tree, Row(kIdA, "dev1"), "scope", false), 0, 0, false},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(c.item) << c.name;
        // Only a device row without tasks, asked in column 0, gets the non-zero answer; other
        // columns and the model, id and task rows are refused silently, and a device row with a
        // task is refused with a warning box owned by the dialog.
        EXPECT_EQ(EditRequest(c.item, c.column), c.answer) << c.name;
        const auto boxes = TakeBoxes();
        if (c.box) {
            ASSERT_EQ(boxes.size(), 1u) << c.name;
            EXPECT_EQ(boxes[0].text, "Please destroy the tasks before rename the device");
            EXPECT_EQ(boxes[0].caption, "Rename Device");
            EXPECT_EQ(boxes[0].type, MB_OK | MB_ICONWARNING);
            EXPECT_EQ(boxes[0].owner, dialog->Handle());
        } else {
            EXPECT_TRUE(boxes.empty()) << c.name;
        }
    }
}

TEST_F(DevicePanelTest, RenameAnswersFromTheNameTable)
{
    const HTREEITEM dev2 = Row(kIdB, "dev2");
    // Beginning an edit records the row's current text as the old name, which later decides which
    // table entry a rename targets.
    EXPECT_EQ(BeginEdit(dev2, "dev2"), 0);
    EXPECT_EQ(dialog->panel->RenameOldDeviceName(), "dev2");
    EXPECT_EQ(BeginEdit(dev2, nullptr), 0);  // no text: the old name stays
    EXPECT_EQ(dialog->panel->RenameOldDeviceName(), "dev2");

    // Of these masks, only ends with kChanged reach the name table's checks: kReturn with new text
    // and the Escape masks change nothing and show nothing.
    constexpr UINT kReturn = 0x801D | 0x10000000;
    constexpr UINT kChanged = kReturn | 0x20000000;
    struct Case {
        const char* name;
        const char* old;
        UINT mask;
        const char* text;
        const char* box;  // null: none
    } cases[] = {
        {"Escape", "dev2", 0x0100801C, nullptr, nullptr},
        {"cancelled with a text", "dev2", 0x0100801C | 0x20000000, "other", nullptr},
        {"text not changed", "dev2", kReturn, "other", nullptr},
        {"same text", "dev2", kChanged, "dev2", nullptr},
        {"changed, no text", "dev2", kChanged, nullptr, nullptr},
        {"old name gone", "ghost", kChanged, "other", "No this device"},
        {"invalid character", "dev2", kChanged, "bad,name", "Device name cannot contain invalid character - ','"},
        {"space", "dev2", kChanged, "bad name", "Device name cannot contain spaces."},
        {"an online device's name", "dev2", kChanged, "dev1", "the device 'dev1' already exists."},
    };
    for (const auto& c : cases) {
        // Each case begins again with its own old name; "ghost" is a name the table does not hold,
        // which gives "No this device".
        BeginEdit(dev2, c.old);
        // Every ignored or refused end answers 1, where an accepted rename answers 0 (next test).
        EXPECT_EQ(EndEdit(dev2, c.mask, c.text), 1) << c.name;
        const auto boxes = TakeBoxes();
        if (c.box) {
            ASSERT_EQ(boxes.size(), 1u) << c.name;
            EXPECT_EQ(boxes[0].text, c.box);
            EXPECT_EQ(boxes[0].caption, "Rename Device");
            EXPECT_EQ(boxes[0].type, MB_OK | MB_ICONWARNING);
        } else {
            EXPECT_TRUE(boxes.empty()) << c.name;
        }
        // Whatever the case, kIdB keeps the name dev2 in the table.
        std::string name;
        ASSERT_TRUE(services.names.GetDeviceName("qm100", kIdB, name));
        EXPECT_EQ(name, "dev2") << c.name;
    }
    // Nothing was accepted, so no device key is marked to drop and no tick is posted: pumping runs
    // nothing.
    EXPECT_TRUE(services.dropOnceKey.empty());
    PumpPending();
    EXPECT_EQ(dialog->ticks, 0);
}

TEST_F(DevicePanelTest, RenameTakesAnOfflineNameAndTicksAtOnce)
{
    const HTREEITEM dev2 = Row(kIdB, "dev2");
    BeginEdit(dev2, "dev2");
    // dev3 is registered but not online, so its name can be taken: the table hands it to kIdB and
    // removes the qm200 entry.
    EXPECT_EQ(EndEdit(dev2, 0x3000801D, "dev3"), 0);
    EXPECT_TRUE(TakeBoxes().empty());
    std::string name, model, id;
    ASSERT_TRUE(services.names.GetDeviceName("qm100", kIdB, name));
    EXPECT_EQ(name, "dev3");
    EXPECT_FALSE(services.names.GetDeviceName("qm200", kIdC, name));  // the offline entry gave its name
    // The forced rename is what lets an offline device's name move to another id.
    EXPECT_EQ(services.calls.back(), "RenameDevice dev2 dev3 force");
    // The key to drop is model and id only, without the kind and address of the full device key.
    EXPECT_EQ(services.dropOnceKey, "qm100," + kIdB);
    // The refresh is posted, not run inline: ticks stays 0 until the pending WM_TIMER is
    // dispatched.
    EXPECT_EQ(dialog->ticks, 0);
    PumpPending();
    EXPECT_EQ(dialog->ticks, 1);  // the posted WM_TIMER 1

    // A name nobody has.
    BeginEdit(dev2, "dev3");
    EXPECT_EQ(EndEdit(dev2, 0x3000801D, "bench"), 0);
    ASSERT_TRUE(services.names.GetDeviceModelAndId("bench", model, id));
    EXPECT_EQ(id, kIdB);
    EXPECT_EQ(services.calls.back(), "RenameDevice dev3 bench force");
    // An online name with an empty URI counts as offline.
    services.online["dev4"] = "";
    BeginEdit(dev2, "bench");
    EXPECT_EQ(EndEdit(dev2, 0x3000801D, "dev4"), 0);
    EXPECT_EQ(services.calls.back(), "RenameDevice bench dev4 force");
}

// The device's configuration endpoint: "Network" read and written.
class NetworkServer {
public:
    // A fake of one device's configuration endpoint, addressed by the device name; it answers
    // reads of "Network" with value_ and writes with success, unless FailGet or FailSet set a
    // negative code.
    explicit NetworkServer(const std::string& device, std::string value = "192.168.1.10,255.255.255.0")
        : value_(std::move(value)),
          server_("inproc://device_config," + device, qm_test::TestContexts().device_requests,
                  [this](const std::string& op, const std::vector<std::string>& args) -> std::optional<std::string> {
                      // The mutex guards the codes, message and value that FailGet and FailSet
                      // change while the handler may be answering.
                      std::lock_guard lock(mutex_);
                      // A read matches only when "Network" is the sole argument; a negative
                      // getCode_ gives an error reply carrying no value.
                      if (op == "QmDaqGetDeviceAttribute" && args == std::vector<std::string>{"Network"})
                          return getCode_ < 0 ? ReplyJson(getCode_) : ReplyJson(0, value_);
                      // A write checks only its first argument; any other request answers
                      // NoSuchApi.
                      if (op == "QmDaqSetDeviceAttribute" && !args.empty() && args[0] == "Network")
                          return setCode_ < 0 ? ReplyJson(setCode_, setMessage_) : ReplyJson(0);
                      return ReplyJson(Code(ErrorCode::NoSuchApi));
                  })
    {
    }
    // A negative code makes every later read fail; 0 makes reads succeed again.
    void FailGet(int code)
    {
        std::lock_guard lock(mutex_);
        getCode_ = code;
    }
    // The message goes into the error reply; the tests use it as the text the panel must show as
    // it is.
    void FailSet(int code, std::string message)
    {
        std::lock_guard lock(mutex_);
        setCode_ = code;
        setMessage_ = std::move(message);
    }
    // Each request is recorded as the operation and its arguments joined by commas, as the
    // expectations below spell out.
    std::vector<std::string> Requests() const { return server_.Requests(); }

private:
    std::mutex mutex_;
    std::string value_;
    int getCode_ = 0, setCode_ = 0;
    std::string setMessage_;
    // Declared last, so it is built after the state its handler reads and, members being destroyed
    // in reverse order, stopped before that state goes.
    FakeReplyServer server_;
};

TEST_F(DevicePanelTest, DoubleClicksThatDoNotOpenTheNetworkSetting)
{
    // Endpoints for the three listed devices, so any stray request from a case that should send
    // nothing would be recorded.
    NetworkServer dev1("dev1"), dev2("dev2"), dev4("dev4");
    int dialogs = 0;
    // This hook runs in place of the modal dialog; it counts runs and cancels.
    dialog->panel->runNetworkDialog = [&](CNetworkSettingDlg&, HWND) {
        ++dialogs;
        return LRESULT(IDCANCEL);
    };
    // A USB device whose address cell is too short to be one.
    services.names.RegisterDevice("qm300", "short");  // dev5
    // The kind "us" with an empty address gives the cell "us:", which is then cut to "us" so that
    // it is shorter than a USB prefix.
    dialog->panel->UpdateRows({{"qm300,short,us,", kNow}}, {}, {}, kNow);
    const HTREEITEM shortRow =
        FindChildItem(tree, FindChildItem(tree, FindRootItem(tree, "qm300", false), "short", false), "dev5", false);
    ASSERT_TRUE(shortRow);
    ASSERT_EQ(CellText(tree, shortRow, 1), "us:");
    TVITEMW set;
    set.mask = TVIF_TEXT | TVIF_SUBITEM;
    set.hItem = shortRow;
    set.cChildren = 1;
    set.pszText = const_cast<char*>("us");
    SendMessage(tree, TVM_SETITEMW, 0, reinterpret_cast<LPARAM>(&set));

    struct Case {
        const char* name;
        HTREEITEM item;
        int column;
    } cases[] = {
        {"Device column", Row(kIdB, "dev2"), 0},    {"Timeout column", Row(kIdB, "dev2"), 3},
        {"network device", Row(kIdD, "dev4"), 1},   {"model row (no address)", Row(""), 1},
        {"machine-id row", Row(kIdB), 1},           {"device with a task", Row(kIdA, "dev1"), 1},
        {"address shorter than usb:", shortRow, 1}, {"no item", 0, 1},
    };
    for (const auto& c : cases) {
        // Every refused double click answers 1 and sends no request.
        EXPECT_EQ(DoubleClick(c.item, c.column), 1) << c.name;
    }
    EXPECT_TRUE(dev1.Requests().empty());
    EXPECT_TRUE(dev2.Requests().empty());
    EXPECT_TRUE(dev4.Requests().empty());
    EXPECT_EQ(dialogs, 0);

    // The read fails: silently, no dialog.
    dev2.FailGet(Code(ErrorCode::NoSuchDeviceAttribute));
    // The read is sent once; its failure ends the double click without a dialog or a box.
    EXPECT_EQ(DoubleClick(Row(kIdB, "dev2"), 1), 1);
    EXPECT_EQ(dev2.Requests(), std::vector<std::string>{"QmDaqGetDeviceAttribute,Network"});
    EXPECT_EQ(dialogs, 0);
    EXPECT_TRUE(TakeBoxes().empty());
}

TEST_F(DevicePanelTest, NetworkSettingDialogAndItsRequests)
{
    NetworkServer dev2("dev2", "192.168.7.2,255.255.255.0");
    // The exact refusal ParseNetworkSetting gives for "nonsense"; it is shown in the result box
    // and nothing is sent.
    const std::string notASetting =
        "\"nonsense\" is not an address and a mask joined by one comma. Type the device's IPv4 address and mask as "
        "in 192.168.1.10,255.255.255.0.";
    struct Case {
        const char* name;
        LRESULT dialogAnswer;
        const char* newValue;
        const char* sent;  // what the set request carries; null: nothing is sent
        int setCode;
        LRESULT result;
        std::string box;  // text; empty: none
        UINT icon;
    } cases[] = {
        {"cancelled", IDCANCEL, "10.0.0.2,255.0.0.0", nullptr, 0, 1, "", 0},
        {"set refused", IDOK, "10.0.0.2,255.0.0.0", "10.0.0.2,255.0.0.0", Code(ErrorCode::InvalidArgument), 1,
         "the device's own reason", MB_ICONWARNING},
        // The device's text is shown as it is: never a format, never markup.
        {"refused, format and markup characters", IDOK, "10.0.0.2,255.0.0.0", "10.0.0.2,255.0.0.0",
         Code(ErrorCode::InvalidArgument), 1, "<b>%s %n %%</b> & {} \\", MB_ICONWARNING},
        {"set", IDOK, "192.168.7.3,255.255.255.0", "192.168.7.3,255.255.255.0", 0, 0, "Network Setting Success",
         MB_ICONINFORMATION},
        {"spaces around the parts", IDOK, " 10.1.2.3 , 255.255.0.0 ", "10.1.2.3,255.255.0.0", 0, 0,
         "Network Setting Success", MB_ICONINFORMATION},
        // Whatever the dialog answers, nothing the device cannot take is sent.
        {"not a setting", IDOK, "nonsense", nullptr, 0, 1, notASetting, MB_ICONWARNING},
    };
    for (const auto& c : cases) {
        // In the success cases the code is 0, so the message is never sent back; in the refused
        // cases the device's message becomes the box text.
        dev2.FailSet(c.setCode, c.box);
        std::string seenDevice, seenOld, seenNew;
        // The hook checks the fields the panel filled in before it overwrites the new network with
        // this case's answer.
        dialog->panel->runNetworkDialog = [&](CNetworkSettingDlg& dlg, HWND owner) {
            EXPECT_EQ(owner, dialog->Handle());
            // ActiveNetworkDialog points at the dialog only while it runs; it is null again once
            // the double click returns.
            EXPECT_EQ(dialog->panel->ActiveNetworkDialog(), &dlg);
            seenDevice = dlg.m_strDevice;
            seenOld = dlg.m_strOldNetwork;
            seenNew = dlg.m_strNewNetwork;
            dlg.m_strNewNetwork = c.newValue;
            return c.dialogAnswer;
        };
        // Only this case's requests are compared; the earlier ones are cut off by this count.
        const size_t before = dev2.Requests().size();
        EXPECT_EQ(DoubleClick(Row(kIdB, "dev2"), 1), c.result) << c.name;
        EXPECT_EQ(dialog->panel->ActiveNetworkDialog(), nullptr);
        EXPECT_EQ(seenDevice, "dev2,usb:3.7.6") << c.name;
        EXPECT_EQ(seenOld, "192.168.7.2,255.255.255.0") << c.name;
        // The new-network field starts as a copy of the value read from the device.
        EXPECT_EQ(seenNew, seenOld) << c.name;
        auto requests = dev2.Requests();
        requests.erase(requests.begin(), requests.begin() + static_cast<long>(before));
        std::vector<std::string> expected{"QmDaqGetDeviceAttribute,Network"};
        if (c.sent) expected.push_back(std::string("QmDaqSetDeviceAttribute,Network,") + c.sent);
        EXPECT_EQ(requests, expected) << c.name;
        const auto boxes = TakeBoxes();
        if (!c.box.empty()) {
            ASSERT_EQ(boxes.size(), 1u) << c.name;
            EXPECT_EQ(boxes[0].text, c.box);
            EXPECT_EQ(boxes[0].caption, "Network Setting Result");
            EXPECT_EQ(boxes[0].type, MB_OK | c.icon);
        } else {
            EXPECT_TRUE(boxes.empty()) << c.name;
        }
    }
}

// What the device can take: its address and mask as it keeps them, for a
// host of that network.
TEST(NetworkSetting, OnlyAnAddressAndMaskTheDeviceCanTake)
{
    struct Case {
        const char* text;
        const char* value;   // null: refused
        const char* reason;  // a part of the refusal
    } cases[] = {
        {"192.168.1.10,255.255.255.0", "192.168.1.10,255.255.255.0", nullptr},
        {"\t10.0.0.1 ,  255.0.0.0 ", "10.0.0.1,255.0.0.0", nullptr},
        {"172.16.5.5,255.255.255.252", "172.16.5.5,255.255.255.252", nullptr},
        {"172.16.5.4,255.255.255.252", nullptr, "is the network's own or broadcast address"},
        {"abc", nullptr, "\"abc\" is not an address and a mask joined by one comma."},
        {"", nullptr, "The new network is empty."},
        {"   ", nullptr, "The new network is empty."},
        {"192.168.1.10", nullptr, "joined by one comma"},
        {"192.168.1.10,255.255.255.0,1", nullptr, "joined by one comma"},
        {"static,192.168.1.10,255.255.255.0", nullptr, "joined by one comma"},
        {"192.168.1,255.255.255.0", nullptr, "\"192.168.1\" is not an IPv4 address"},
        {"192.168.1.256,255.255.255.0", nullptr, "is not an IPv4 address"},
        {"192.168.01.10,255.255.255.0", nullptr, "is not an IPv4 address"},
        {"192.168.1.-1,255.255.255.0", nullptr, "is not an IPv4 address"},
        {"192.168.1.10x,255.255.255.0", nullptr, "is not an IPv4 address"},
        {"192.168.1.1000,255.255.255.0", nullptr, "is not an IPv4 address"},
        {"192.168.1.10,255.0.255.0", nullptr, "\"255.0.255.0\" is not a network mask"},
        {"192.168.1.10,0.0.0.0", nullptr, "is not a network mask"},
        {"192.168.1.10,255.255.255.255", nullptr, "is not a network mask"},
        {"192.168.1.10,255.255.255.254", nullptr, "is not a network mask"},
        {"0.1.2.3,255.0.0.0", nullptr, "cannot be the device's own address"},
        {"127.0.0.2,255.0.0.0", nullptr, "cannot be the device's own address"},
        {"224.0.0.251,255.255.255.0", nullptr, "cannot be the device's own address"},
        {"255.255.255.1,255.255.255.0", nullptr, "cannot be the device's own address"},
        {"192.168.1.0,255.255.255.0", nullptr, "is the network's own or broadcast address"},
        {"192.168.1.255,255.255.255.0", nullptr, "is the network's own or broadcast address"},
    };
    for (const auto& c : cases) {
        // A refusal leaves value empty and gives a reason; every reason ends with the same example
        // of a valid setting.
        const NetworkSetting s = ParseNetworkSetting(c.text);
        if (c.value) {
            EXPECT_EQ(s.value, c.value) << c.text;
            EXPECT_EQ(s.reason, "") << c.text;
        } else {
            EXPECT_EQ(s.value, "") << c.text;
            // The masks refused below are non-contiguous, all zeros, or leave no room for a host;
            // the addresses refused as the device's own are in 0/8, 127/8, 224 and 255.
            EXPECT_NE(s.reason.find(c.reason), std::string::npos) << c.text << ": " << s.reason;
            EXPECT_NE(s.reason.find("as in 192.168.1.10,255.255.255.0."), std::string::npos) << c.text;
        }
    }
}

// A window that runs a step from inside a modal loop.
std::function<void()> g_step;
// The step is a global because a window procedure cannot capture; the dialog's own modal loop
// dispatches WM_APP here, so a step runs while the dialog is open.
LRESULT StepProc(HWND h, UINT m, WPARAM w, LPARAM l)
{
    // A WM_APP with no step set falls through to DefWindowProc.
    if (m == WM_APP && g_step) {
        // The step is moved out and cleared before it runs, since it assigns the next step to
        // g_step; assigning to a std::function while it runs would destroy the running callable.
        auto step = std::move(g_step);
        g_step = nullptr;
        step();
        return 0;
    }
    return DefWindowProc(h, m, w, l);
}

TEST_F(DevicePanelTest, TheNetworkDialogEditedWithTheKeyboard)
{
    // An upper-case "USB:" address is a USB device too.
    services.names.RegisterDevice("qm400", "upper");  // dev5
    dialog->panel->UpdateRows({{"qm400,upper,USB,1.2.0", kNow}}, {}, {}, kNow);
    const HTREEITEM row =
        FindChildItem(tree, FindChildItem(tree, FindRootItem(tree, "qm400", false), "upper", false), "dev5", false);
    ASSERT_TRUE(row);
    NetworkServer dev5("dev5", "192.168.1.10,255.255.255.0");

    WNDCLASS wc;
    wc.lpfnWndProc = StepProc;
    wc.lpszClassName = "Step";
    ASSERT_NE(RegisterClass(wc), 0);
    // A hidden 1x1 window whose posted WM_APP messages are dispatched by whichever loop is
    // pumping, here the network dialog's own loop.
    HWND stepper = CreateWindowEx(0, "Step", "", WS_POPUP, 0, 0, 1, 1, nullptr, 0, nullptr);
    const auto pressReturn = [] {
        input::Key(VK_RETURN, true);
        input::Key(VK_RETURN, false);
    };
    std::string device, old, refusal, refusalOnEmpty;
    std::vector<std::string> sentWhileOpen;
    g_step = [&] {
        CNetworkSettingDlg* dlg = dialog->panel->ActiveNetworkDialog();
        ASSERT_TRUE(dlg);
        HWND h = dlg->Handle();
        EXPECT_EQ(GetWindowText(h), "Network Setting Dialog");
        device = GetDlgItemText(h, kDeviceEditId);
        old = GetDlgItemText(h, kOldNetworkEditId);
        EXPECT_TRUE(GetWindowLongPtr(GetDlgItem(h, kDeviceEditId), GWL_STYLE) & ES_READONLY);
        EXPECT_TRUE(GetWindowLongPtr(GetDlgItem(h, kOldNetworkEditId), GWL_STYLE) & ES_READONLY);
        EXPECT_FALSE(GetWindowLongPtr(GetDlgItem(h, kNewNetworkEditId), GWL_STYLE) & ES_READONLY);
        EXPECT_EQ(GetDlgItemText(h, kNewNetworkEditId), "192.168.1.10,255.255.255.0");
        EXPECT_EQ(GetDlgItemText(h, kNetworkProblemId), "");
        // The owner is disabled while the dialog is modal and is enabled again once it closes.
        EXPECT_FALSE(IsWindowEnabled(dialog->Handle()));  // modal
        // A title bar and close box to move and close it by; the focus on
        // the field a user edits, its text selected, so typing replaces it.
        EXPECT_EQ(GetWindowLongPtr(h, GWL_STYLE) & (WS_CAPTION | WS_SYSMENU), WS_CAPTION | WS_SYSMENU);
        EXPECT_EQ(GetFocus(), GetDlgItem(h, kNewNetworkEditId));
        // Something the device cannot take, then Return, left to the
        // dialog's own loop: refused in the dialog, which stays open.
        headless::sim::Type("abc");
        pressReturn();
        // h and dlg are copied because the enclosing step's locals are gone when the next one
        // runs; posting the next step places it after the Return has been handled.
        g_step = [&, h, dlg] {
            EXPECT_EQ(dialog->panel->ActiveNetworkDialog(), dlg);
            EXPECT_TRUE(IsWindowVisible(h));
            refusal = GetDlgItemText(h, kNetworkProblemId);
            // While the dialog is open only the read was sent: the refused text produced no write.
            sentWhileOpen = dev5.Requests();
            // The refused text is selected: typing replaces it. An empty
            // text is refused too.
            EXPECT_EQ(GetFocus(), GetDlgItem(h, kNewNetworkEditId));
            // Delete removes the selected refused text, so Return then meets an empty field.
            headless::sim::Press(VK_DELETE);
            pressReturn();
            // The last step types a valid setting; its Return closes the dialog with the write.
            g_step = [&, h] {
                refusalOnEmpty = GetDlgItemText(h, kNetworkProblemId);
                headless::sim::Type("10.1.2.3,255.255.0.0");
                pressReturn();
            };
            PostMessage(stepper, WM_APP);
        };
        PostMessage(stepper, WM_APP);
    };
    // Must be posted before DoubleClick, which does not return until the dialog closes.
    PostMessage(stepper, WM_APP);
    // The accepted write answers 0, where the refused and cancelled ones answer 1.
    EXPECT_EQ(DoubleClick(row, 1), 0);
    EXPECT_EQ(device, "dev5,USB:1.2.0");
    EXPECT_EQ(old, "192.168.1.10,255.255.255.0");
    EXPECT_EQ(refusal,
              "\"abc\" is not an address and a mask joined by one comma. Type the device's IPv4 address and "
              "mask as in 192.168.1.10,255.255.255.0.");
    EXPECT_EQ(refusalOnEmpty,
              "The new network is empty. Type the device's IPv4 address and mask as in "
              "192.168.1.10,255.255.255.0.");
    EXPECT_EQ(sentWhileOpen, std::vector<std::string>{"QmDaqGetDeviceAttribute,Network"});
    EXPECT_EQ(dev5.Requests(), (std::vector<std::string>{"QmDaqGetDeviceAttribute,Network",
                                                         "QmDaqSetDeviceAttribute,Network,10.1.2.3,255.255.0.0"}));
    const auto boxes = TakeBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Network Setting Success");
    EXPECT_TRUE(IsWindowEnabled(dialog->Handle()));
}

TEST_F(DevicePanelTest, RenameThroughTheEditor)
{
    const HTREEITEM dev1 = Row(kIdA, "dev1"), dev2 = Row(kIdB, "dev2");
    // Expanded so that the device rows are visible and have rectangles to click in.
    SendMessage(tree, TVM_EXPAND, TVE_EXPAND, Row(""));
    SendMessage(tree, TVM_EXPAND, TVE_EXPAND, Row(kIdA));
    SendMessage(tree, TVM_EXPAND, TVE_EXPAND, Row(kIdB));
    // TVM_GETITEMRECT reads the item handle from the first bytes of the RECT, hence the memcpy;
    // the click goes 4 px inside the text's left edge at mid height.
    auto textPoint = [&](HTREEITEM item) {
        RECT r;
        std::memcpy(static_cast<void*>(&r), &item, sizeof item);
        EXPECT_TRUE(SendMessage(tree, TVM_GETITEMRECT, TVIR_TEXTONLY, reinterpret_cast<LPARAM>(&r)));
        return POINT{r.left + 4, (r.top + r.bottom) / 2};
    };
    auto editor = [&] { return HwndFrom(SendMessage(tree, TVM_GETEDITCONTROL)); };
    auto doubleClick = [&](HTREEITEM item) {
        // Advancing the clock keeps this double click from joining the last click of an earlier
        // one.
        headless::Advance(1000);  // apart from any earlier click
        const POINT p = textPoint(item);
        headless::sim::DoubleClick(tree, p.x, p.y);
    };

    doubleClick(dev2);
    HWND ed = editor();
    ASSERT_TRUE(ed);
    ASSERT_TRUE(IsWindowVisible(ed));
    EXPECT_EQ(GetWindowText(ed), "dev2");
    EXPECT_EQ(dialog->panel->RenameOldDeviceName(), "dev2");
    // The editor opens with the whole text selected, so typing replaces it.
    headless::sim::Type("bench");  // the whole text is selected: replaced
    headless::sim::Press(VK_RETURN);
    EXPECT_FALSE(IsWindowVisible(ed));
    EXPECT_EQ(CellText(tree, dev2, 0), "bench");
    std::string model, id;
    ASSERT_TRUE(services.names.GetDeviceModelAndId("bench", model, id));
    EXPECT_EQ(id, kIdB);
    EXPECT_EQ(services.dropOnceKey, "qm100," + kIdB);
    EXPECT_TRUE(TakeBoxes().empty());

    // A name the table refuses: its reason, and the row keeps its text.
    doubleClick(dev2);
    ASSERT_TRUE(IsWindowVisible(editor()));
    headless::sim::Type("bad,name");
    headless::sim::Press(VK_RETURN);
    auto boxes = TakeBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Device name cannot contain invalid character - ','");
    EXPECT_EQ(CellText(tree, dev2, 0), "bench");

    // A name too long for the device's endpoints: its limit said, the row
    // and the table as they were.
    doubleClick(dev2);
    ASSERT_TRUE(IsWindowVisible(editor()));
    // Longer than MaxDeviceNameLength; the refusal names the limit, and the row and the table keep
    // "bench".
    headless::sim::Type("Vibration-rig-left-bearing-accelerometer-bench-3-long-name");
    headless::sim::Press(VK_RETURN);
    boxes = TakeBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Device name cannot be longer than " + std::to_string(MaxDeviceNameLength()) +
                                 " characters (bytes in UTF-8): it is part of the daemon's socket paths.");
    EXPECT_EQ(boxes[0].caption, "Rename Device");
    EXPECT_EQ(CellText(tree, dev2, 0), "bench");
    ASSERT_TRUE(services.names.GetDeviceModelAndId("bench", model, id));
    EXPECT_EQ(id, kIdB);

    // Escape changes nothing.
    doubleClick(dev2);
    headless::sim::Type("other");
    headless::sim::Press(VK_ESCAPE);
    EXPECT_EQ(CellText(tree, dev2, 0), "bench");
    EXPECT_TRUE(TakeBoxes().empty());

    // A device row with tasks opens no editor, and a double click never
    // folds a model or machine-id row.
    doubleClick(dev1);
    EXPECT_TRUE(!editor() || !IsWindowVisible(editor()));
    boxes = TakeBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Please destroy the tasks before rename the device");
    doubleClick(Row(""));
    // The model row was expanded above and stays expanded after the double click.
    EXPECT_TRUE(SendMessage(tree, TVM_GETITEMSTATE, static_cast<WPARAM>(Row("")), 0) & TVIS_EXPANDED);
    // The row is found under its new name in the name column.
    EXPECT_EQ(CellText(tree, Row(kIdB, "bench"), 0), "bench");
}

TEST_F(DevicePanelTest, RefreshAndAddWithItsButtonBackAfterTheProbe)
{
    HWND add = dialog->Item(kAddId), address = dialog->Item(kAddressId);
    // The preset address; the probe below always uses the address set in the control instead.
    EXPECT_EQ(dialog->panel->AddressText(), "192.168.1.199");  // the preset, never probed here

    SendMessage(dialog->Handle(), WM_COMMAND, MAKEWPARAM(kRefreshId, BN_CLICKED), ToLParam(dialog->Item(kRefreshId)));
    // Refresh makes exactly one call, ResetLastSeen.
    EXPECT_EQ(services.calls, std::vector<std::string>{"ResetLastSeen"});
    services.calls.clear();

    SendMessage(address, IPM_SETADDRESS, 0, MAKEIPADDRESS(127, 0, 0, 1));
    // pending lists the addresses still being probed; while it is non-empty, ticks keep Add and
    // the address control disabled.
    services.pending = {"127.0.0.1"};
    // Add disables both controls at once and starts an asynchronous add of the typed address,
    // marked as user-added.
    SendMessage(dialog->Handle(), WM_COMMAND, MAKEWPARAM(kAddId, BN_CLICKED), ToLParam(add));
    EXPECT_FALSE(IsWindowEnabled(add));
    EXPECT_FALSE(IsWindowEnabled(address));
    EXPECT_EQ(services.calls, std::vector<std::string>{"AddRemoteDeviceAsync 127.0.0.1 user"});

    // Ticks keep both off while the probe runs, and bring them back after.
    PostMessage(dialog->Handle(), WM_TIMER, kRefreshTimerId);
    PumpPending();
    EXPECT_FALSE(IsWindowEnabled(add));
    services.pending.clear();
    PostMessage(dialog->Handle(), WM_TIMER, kRefreshTimerId);
    PumpPending();
    EXPECT_TRUE(IsWindowEnabled(add));
    EXPECT_TRUE(IsWindowEnabled(address));
    // Both posted timers were dispatched, one tick each.
    EXPECT_EQ(dialog->ticks, 2);
    // No call made during the probe mentions the preset address.
    for (const auto& call : services.calls)
        EXPECT_EQ(call.find("192.168.1.199"), std::string::npos) << call;

    // With the button on, a tick does not ask the scanner.
    services.calls.clear();
    // With the button enabled, a tick makes no scanner call at all.
    dialog->panel->OnTimerTick();
    EXPECT_TRUE(services.calls.empty());
}

TEST_F(DevicePanelTest, OtherNotificationsAreNotThePanels)
{
    NMHDR hdr;
    hdr.hwndFrom = tree;
    hdr.idFrom = kTreeId;
    hdr.code = TVN_SELCHANGEDW;
    LRESULT result = 7;
    // OnNotify returns false for a notification the panel does not handle, for another control's
    // id and for a null header, and leaves the result as it was (7).
    EXPECT_FALSE(dialog->panel->OnNotify(&hdr, &result));
    hdr.code = treelist::NM_DBLCLK;
    hdr.idFrom = 124;
    EXPECT_FALSE(dialog->panel->OnNotify(&hdr, &result));
    EXPECT_FALSE(dialog->panel->OnNotify(nullptr, &result));
    EXPECT_EQ(result, 7);
}

}  // namespace
}  // namespace paneltest
