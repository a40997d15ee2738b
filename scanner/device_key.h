#pragma once
// Device keys "model,id,kind,address" and device URIs "kind:address".
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The fields of a key split at ",".
std::vector<std::string> SplitDeviceKey(const std::string& key);

// kind + ":" + address; "" for a key that is not exactly four fields.
std::string DeviceUriFromKey(const std::string& key);

// Key of one USB scan entry: "Model,MachineId,usb,bus.addr.intf" when the
// description names a model and machine id and the URI begins "usb:".
std::optional<std::string> UsbDeviceKey(const std::string& description, const std::string& uri);

// Key of an mDNS service instance "…qm<digits>-<32 hex>…" seen at address.
std::optional<std::string> IpDeviceKeyFromInstance(const std::string& instance, const std::string& address);

// Key of a GETID answer line (text before "\n"): one trailing "\r" is
// dropped, and the rest must be exactly "qm<digits>-<32 hex>".
std::optional<std::string> IpDeviceKeyFromGetId(std::string answer, const std::string& address);

// Exactly "qm<digits>-<32 hex>": a device's model and machine id.
bool IsModelAndMachineId(std::string_view text);

// Dotted-decimal IPv4 text without leading zeros, four fields 0..255.
bool IsIpv4AddressText(const std::string& text);
