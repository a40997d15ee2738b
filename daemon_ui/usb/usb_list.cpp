/*
 * Builds the USB device list from sysfs, where each folder under the root is either a device (no
 * ':' in its name) or an interface ("device:config.iface"). usb_create_list first reads every
 * interface and groups them by device name. It then walks the devices in sorted name order,
 * reading their ids, class, product text and bus/device numbers, and turns each device into one or
 * more UsbListEntry values. All device text passes through CleanText before use. When a lock
 * folder is set, a named lock is held for the whole listing; usb_destroy_list empties the list and
 * answers from a lock of its own.
 */
#include "daemon_ui/usb/usb_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>

#include "platform/named_mutex.h"

namespace usblist {

namespace {

// Cap on a single attribute read; longer contents are cut to this size rather than refused.
constexpr size_t kMaxAttributeBytes = 4096;
// Description length limit for the suffix checks: a suffix is appended only while the result stays
// under 256 bytes.
constexpr size_t kMaxDescription = 256;

void Log(const UsbListEnv& env, LogLevel level, const char* function, const std::string& message)
{
    // Debug lines are dropped before any formatting. The level is also the index into kNames, so
    // the enum values must stay 0 to 3 in this order.
    if (level < LogLevel::Info) return;
    static const char* const kNames[] = {"debug", "info", "warning", "error"};
    std::string line =
        std::string("usblist:") + kNames[static_cast<int>(level)] + " [" + function + "] " + message + "\n";
    if (env.log) {
        env.log(level, line);
        return;
    }
    std::ostream& out = level == LogLevel::Info ? std::cout : std::cerr;
    out << line << std::flush;
}

// One sysfs attribute without its final line end; none when unreadable.
std::optional<std::string> ReadAttribute(const std::string& dir, const char* name)
{
    const std::string path = dir + "/" + name;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buf[512];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
        // Reading stops once 4096 bytes are collected and the text is cut to exactly that size, so
        // a longer attribute keeps its first 4096 bytes.
        if (text.size() >= kMaxAttributeBytes) {
            text.resize(kMaxAttributeBytes);
            break;
        }
    }
    ::close(fd);
    // Only one final line end is removed; any other trailing characters stay.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// Device texts are data: invalid UTF-8 becomes U+FFFD and control
// characters a "?", so a description is one printable line.
std::string CleanText(const std::string& in)
{
    std::string out;
    out.reserve(in.size());
    const auto* s = reinterpret_cast<const unsigned char*>(in.data());
    const size_t n = in.size();
    for (size_t i = 0; i < n;) {
        unsigned char c = s[i];
        // For ASCII, the control characters 0x00 to 0x1F and 0x7F become '?', and every other byte
        // is copied.
        if (c < 0x80) {
            out += (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
            ++i;
            continue;
        }
        // The lead byte picks the sequence length and supplies its high bits. A stray continuation
        // byte, or a lead byte of 0xF8 and above, leaves len at 0 and is replaced.
        size_t len = 0;
        uint32_t cp = 0;
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        }
        // The whole sequence must fit in the input. A sequence cut off at the end fails here, and
        // only its first byte is replaced.
        bool ok = len != 0 && i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80)
                ok = false;
            else
                cp = cp << 6 | (s[i + k] & 0x3F);
        }
        if (ok) {
            static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
            // Rejects overlong forms (for example C0 80 decodes to 0, below the two-byte minimum
            // of 0x80), values above U+10FFFF, surrogates, and the C1 controls U+0080 to U+009F,
            // which would otherwise pass as printable.
            ok = cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF) && !(cp >= 0x80 && cp < 0xA0);
        }
        if (ok) {
            out.append(in, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // Only one byte is consumed after a bad sequence, so the bytes that follow are decoded
            // on their own and each bad byte gives one U+FFFD.
            ++i;
        }
    }
    return out;
}

void TrimTrailingSpaces(std::string& text)
{
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.pop_back();
}

// Accepts exactly two hexadecimal digits in either case. A missing text or any other length gives
// false and leaves value untouched.
bool ParseHexByte(const std::optional<std::string>& text, uint8_t& value)
{
    if (!text || text->size() != 2) return false;
    unsigned v = 0;
    for (char c : *text) {
        int d = (c >= '0' && c <= '9')   ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : -1;
        if (d < 0) return false;
        v = v * 16 + static_cast<unsigned>(d);
    }
    value = static_cast<uint8_t>(v);
    return true;
}

// Accepts one to three decimal digits, so the value is at most 999, which fits the three-digit
// %03u node path.
bool ParseDecimal(const std::optional<std::string>& text, unsigned& value)
{
    if (!text || text->empty() || text->size() > 3) return false;
    unsigned v = 0;
    for (char c : *text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    value = v;
    return true;
}

bool IsDirectory(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Names of the sysfs folder in order, or none when it cannot be read.
std::optional<std::vector<std::string>> ListFolder(const std::string& root)
{
    // The unique_ptr deleter calls closedir on every return.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(root.c_str()), &::closedir);
    if (!dir) return std::nullopt;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir.get())) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        // Only entries that stat as folders are kept. stat follows links, so linked device folders
        // count.
        if (IsDirectory(root + "/" + name)) names.push_back(std::move(name));
    }
    // Sorting makes the order independent of readdir: devices and interfaces come in name order.
    std::sort(names.begin(), names.end());
    return names;
}

// Attributes of one interface folder. Each *Read flag records whether its field parsed, because a
// value of zero cannot show that by itself.
struct Interface {
    std::string name;  // "1-1.4:1.2"
    uint8_t number = 0;
    bool numberRead = false;
    std::optional<std::string> text;  // the interface string
    std::string modalias;
    bool modaliasRead = false;
    uint8_t cls = 0, subclass = 0, protocol = 0;
    bool classRead = false;
};

// Parsed attributes of one device folder together with its interfaces. hub is derived from class
// 0x09.
struct Device {
    std::string name;
    uint16_t vendor = 0, product = 0;
    bool vendorRead = false, productRead = false;
    uint8_t cls = 0;
    bool hub = false;
    std::optional<std::string> product_text;
    std::string node;  // "" when busnum/devnum are unreadable
    std::vector<Interface> interfaces;
};

Interface ReadInterface(const std::string& root, const std::string& name)
{
    const std::string dir = root + "/" + name;
    Interface i;
    i.name = name;
    // Each attribute is optional: a missing or malformed one leaves its field at the default and
    // its flag false.
    i.numberRead = ParseHexByte(ReadAttribute(dir, "bInterfaceNumber"), i.number);
    if (auto t = ReadAttribute(dir, "interface")) i.text = CleanText(*t);
    if (auto m = ReadAttribute(dir, "modalias")) {
        i.modalias = CleanText(*m);
        i.modaliasRead = true;
    }
    // The class triple counts as read only when all three bytes parse; && stops at the first one
    // that fails.
    i.classRead = ParseHexByte(ReadAttribute(dir, "bInterfaceClass"), i.cls) &&
                  ParseHexByte(ReadAttribute(dir, "bInterfaceSubClass"), i.subclass) &&
                  ParseHexByte(ReadAttribute(dir, "bInterfaceProtocol"), i.protocol);
    return i;
}

std::string ClassTriple(uint8_t c, uint8_t s, uint8_t p)
{
    char buf[48];
    // Example: class 0xFF, subclass 0 and protocol 0 give "usb:classFFsubclass00prot00".
    std::snprintf(buf, sizeof buf, "usb:class%02Xsubclass%02Xprot%02X", c, s, p);
    return buf;
}

bool DefaultAccessible(const std::string& node)
{
    // Both read and write access are required. access(2) checks against the real user id, not the
    // effective one.
    return ::access(node.c_str(), R_OK | W_OK) == 0;
}

}  // namespace

// Uses the same digit rules as ParseHexByte but needs four digits; for example "1a2B" gives
// 0x1A2B. FindId in the rule parser relies on it too.
bool ParseHexId(const std::string& text, uint16_t& value)
{
    if (text.size() != 4) return false;
    unsigned v = 0;
    for (char c : text) {
        int d = (c >= '0' && c <= '9')   ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : -1;
        if (d < 0) return false;
        v = v * 16 + static_cast<unsigned>(d);
    }
    value = static_cast<uint16_t>(v);
    return true;
}

std::string UsbComboKey(const UsbListEntry& entry)
{
    char ids[32];
    // The ids are printed as uppercase four-digit hexadecimal: vendor 0x1a2b and product 0xc3 give
    // ", VID:1A2B, PID:00C3".
    std::snprintf(ids, sizeof ids, ", VID:%04X, PID:%04X", entry.vendorId, entry.productId);
    return entry.description + ids;
}

std::string DescriptionPart(const std::string& key)
{
    // With no comma, find returns npos and substr(0, npos) keeps the whole key. A comma inside the
    // description itself cuts the result there.
    return key.substr(0, key.find(','));
}

int usb_create_list(UsbList& list, const UsbListOptions* options, const UsbListEnv& env)
{
    static const char* const kFn = "usb_create_list";
    // The list is cleared before the lock is tried, so even a busy or failed lock leaves it empty.
    list.clear();
    std::optional<platform::NamedMutex> lock;
    if (!env.lockFolder.empty()) {
        lock.emplace(env.lockFolder, "usb_create_list");
        // A lock held by someone else answers busy; any state other than Held answers a resource
        // error.
        if (lock->state() == platform::NamedMutex::State::HeldElsewhere) return kUsbListBusy;
        if (lock->state() != platform::NamedMutex::State::Held) return kUsbListResource;
    }
    const UsbListOptions opts = options ? *options : UsbListOptions{};
    // The accessible check can be supplied through env; otherwise access(2) decides.
    auto accessible = env.accessible ? env.accessible : DefaultAccessible;

    // Only allocation failure is caught. It discards the partial list and answers
    // kUsbListResource.
    try {
        auto names = ListFolder(env.sysfsRoot);
        if (!names) {
            Log(env, LogLevel::Error, kFn, "Could not read the USB devices in " + env.sysfsRoot);
            return kUsbListNone;
        }
        // Interfaces by their device's name.
        std::map<std::string, std::vector<Interface>> interfaces;
        // First pass: every name containing ':' is an interface, grouped under the text before the
        // colon. For example "1-1.4:1.2" goes under "1-1.4".
        for (const auto& name : *names) {
            auto colon = name.find(':');
            if (colon != std::string::npos)
                interfaces[name.substr(0, colon)].push_back(ReadInterface(env.sysfsRoot, name));
        }

        // Each call without usable text takes the next number, so unnamed entries become #1, #2
        // and so on in listing order.
        int unknown = 0;
        auto describe = [&](const std::optional<std::string>& text) {
            if (text && !text->empty()) return *text;
            return "Unknown Device #" + std::to_string(++unknown);
        };

        // Second pass: names without ':' are devices, visited in sorted order.
        for (const auto& name : *names) {
            if (name.find(':') != std::string::npos) continue;
            const std::string dir = env.sysfsRoot + "/" + name;
            Device d;
            d.name = name;
            // Only USB devices carry idVendor (the folder may hold other links).
            auto vendorText = ReadAttribute(dir, "idVendor");
            auto productText = ReadAttribute(dir, "idProduct");
            // A folder with neither id and no interfaces is skipped. A folder that has interfaces
            // but no ids is still listed, with zero ids and both flags false.
            if (!vendorText && !productText && !interfaces.count(name)) continue;
            d.vendorRead = vendorText && ParseHexId(*vendorText, d.vendor);
            d.productRead = productText && ParseHexId(*productText, d.product);
            uint8_t cls = 0;
            if (ParseHexByte(ReadAttribute(dir, "bDeviceClass"), cls)) d.cls = cls;
            // Class 0x09 marks a hub. An unreadable class stays 0, so such a device is not treated
            // as a hub.
            d.hub = d.cls == 0x09;
            if (auto p = ReadAttribute(dir, "product")) d.product_text = CleanText(*p);
            unsigned bus = 0, dev = 0;
            // The node path comes from the decimal bus and device numbers padded to three digits;
            // bus 1 and device 5 give devRoot + "/001/005".
            if (ParseDecimal(ReadAttribute(dir, "busnum"), bus) && ParseDecimal(ReadAttribute(dir, "devnum"), dev)) {
                char node[32];
                std::snprintf(node, sizeof node, "/%03u/%03u", bus, dev);
                d.node = env.devRoot + node;
            }
            // Interfaces are copied and then sorted by number, so an interface whose number was
            // unreadable (0) sorts first.
            if (auto it = interfaces.find(name); it != interfaces.end()) d.interfaces = it->second;
            std::sort(d.interfaces.begin(), d.interfaces.end(),
                      [](const Interface& a, const Interface& b) { return a.number < b.number; });

            // An accessible node counts as having a driver. Without listAll such a device is
            // skipped before any of its errors are logged.
            const bool hasDriver = !d.node.empty() && accessible(d.node);
            if (hasDriver && !opts.listAll) continue;
            if (d.hub && !opts.listHubs) continue;
            if (!d.vendorRead) Log(env, LogLevel::Error, kFn, "Could not convert VID string");
            if (!d.productRead) Log(env, LogLevel::Error, kFn, "Could not convert PID string");
            // The id errors are already logged when an unlisted hub is dropped here.
            if (d.hub && !d.vendorRead) continue;  // a listed hub needs its vendor id

            // base copies the ids and flags into every entry made for this device, and sets
            // driverName only when the node is accessible.
            auto base = [&](UsbListEntry& e) {
                e.vendorId = d.vendor;
                e.productId = d.product;
                e.vendorRead = d.vendorRead;
                e.productRead = d.productRead;
                if (hasDriver) e.driverName = "usbfs";
            };
            auto deviceAlias = [&] {
                char alias[32];
                std::snprintf(alias, sizeof alias, "usb:v%04Xp%04X", d.vendor, d.product);
                return std::string(alias);
            };
            // Every entry goes through finish, which applies the trim option and then moves the
            // entry into the list.
            auto finish = [&](UsbListEntry& e) {
                if (opts.trimTrailingSpaces) TrimTrailingSpaces(e.description);
                list.push_back(std::move(e));
            };

            // Three shapes of output: a hub gives one device entry; a device with several
            // interfaces gives an optional parent plus one entry per interface; any other device
            // gives one entry that takes its hardware and compatible ids from its first interface.
            if (d.hub) {
                UsbListEntry e;
                base(e);
                e.deviceId = d.name;
                e.hardwareId = deviceAlias();
                e.description = describe(d.product_text);
                finish(e);
            } else if (d.interfaces.size() > 1) {
                if (opts.listHubs) {
                    UsbListEntry e;
                    base(e);
                    e.isCompositeParent = true;
                    e.deviceId = d.name;
                    e.hardwareId = deviceAlias();
                    e.description = describe(d.product_text);
                    // 19 is the length of " (Composite Parent)"; the suffix is added only while
                    // the total stays below kMaxDescription.
                    if (e.description.size() + 19 < kMaxDescription) e.description += " (Composite Parent)";
                    finish(e);
                }
                for (const auto& i : d.interfaces) {
                    UsbListEntry e;
                    base(e);
                    e.isComposite = true;
                    e.deviceId = i.name;
                    if (!i.numberRead) Log(env, LogLevel::Error, kFn, "Could not convert MI string");
                    e.interfaceNumber = i.number;
                    e.hardwareId = i.modalias;
                    if (!i.modaliasRead) Log(env, LogLevel::Error, kFn, "Could not get hardware ID");
                    if (i.classRead) e.compatibleId = ClassTriple(i.cls, i.subclass, i.protocol);
                    // The interface's own text wins when present and non-empty; otherwise the
                    // device's product text is used, and failing that a numbered placeholder.
                    e.description = describe(i.text && !i.text->empty() ? i.text : d.product_text);
                    const std::string suffix = " (Interface " + std::to_string(i.number) + ")";
                    // Example: interface 2 gives " (Interface 2)", which is 14 bytes.
                    if (e.description.size() + suffix.size() < kMaxDescription) e.description += suffix;
                    finish(e);
                }
            } else {
                UsbListEntry e;
                base(e);
                e.deviceId = d.name;
                // With no interfaces, or an unreadable modalias on the first interface, hardwareId
                // stays "" and an error is logged.
                if (!d.interfaces.empty() && d.interfaces[0].modaliasRead) {
                    e.hardwareId = d.interfaces[0].modalias;
                } else {
                    Log(env, LogLevel::Error, kFn, "Could not get hardware ID");
                }
                if (!d.interfaces.empty() && d.interfaces[0].classRead)
                    e.compatibleId =
                        ClassTriple(d.interfaces[0].cls, d.interfaces[0].subclass, d.interfaces[0].protocol);
                e.description = describe(d.product_text);
                finish(e);
            }
        }
    } catch (const std::bad_alloc&) {
        list.clear();
        return kUsbListResource;
    }
    // An empty result answers kUsbListNone, including the case where every device was filtered
    // out.
    return list.empty() ? kUsbListNone : kUsbListOk;
}

int usb_destroy_list(UsbList& list, const UsbListEnv& env)
{
    list.clear();
    // shrink_to_fit asks for the storage to be released, not only the entries.
    list.shrink_to_fit();
    // Without a lock folder the answer is 0. With one, the answer depends only on the lock state,
    // and the list is already empty in either case.
    if (env.lockFolder.empty()) return kUsbListOk;
    platform::NamedMutex lock(env.lockFolder, "usb_destroy_list");
    switch (lock.state()) {
    case platform::NamedMutex::State::Held:
        return kUsbListOk;
    case platform::NamedMutex::State::HeldElsewhere:
        return kUsbListBusy;
    default:
        return kUsbListResource;
    }
}

}  // namespace usblist
