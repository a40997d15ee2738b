// USB transport of the simulated device: the device side of the iiod protocol
// over bulk pipes, served by a SimDevice's command engine.
//
// The device has one configuration. Its interfaces (and alternate settings)
// come from the configuration below; the one that serves the protocol has
// endpoint pairs IN then OUT: 0x81/0x01 = pipe 0, 0x82/0x02 = pipe 1, ...
// Vendor control requests (type 0x41, wIndex = that interface): 0 resets all
// pipes, 1 opens pipe wValue, 2 closes pipe wValue. Each open pipe is one
// connection of the engine; closing or resetting a pipe ends it, which closes
// the buffer opened on it.
//
// Framing of what the device sends (one bulk IN transfer of the host takes
// whole packets of max_packet bytes until a short one or until it is full):
// every reply line ends with a short packet of its own, a zero-length one
// when its length is a multiple of max_packet; payloads (attribute values,
// description, mask line, samples) are sent as they are, so a host that reads
// them with transfers of exactly their size gets exactly them. A packet that
// does not fit the rest of a transfer is an overflow (-EOVERFLOW).
//
// Nothing here knows usbdevfs: a test connects the calls below to whatever
// emulates the bus (tests/iio uses umockdev's ioctl hooks).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/simdev/simdev.h"

namespace simdev {

// One interface descriptor (an interface number and alternate setting).
struct UsbInterfaceSpec {
  uint8_t number = 0;
  uint8_t alt = 0;
  std::string name = "QM_DAQ"; // interface string; empty: none
  unsigned pipes = 3;          // endpoint pairs
  bool extra_in = false;       // one more IN endpoint (an odd count)
};

struct UsbDeviceConfig {
  uint16_t vendor = 0x1234;
  uint16_t product = 0xabcd;
  uint16_t bcd_usb = 0x0210;
  uint16_t bcd_device = 0x0100;
  std::string manufacturer = "QmSim";      // empty: none
  std::optional<std::string> product_name; // nullopt: the model; empty: none
  std::optional<std::string> serial;       // nullopt: the machine id; empty: none
  std::vector<UsbInterfaceSpec> interfaces = {UsbInterfaceSpec{}};
  uint16_t max_packet = 512;
};

class UsbDevice {
public:
  // status: 0, -EOVERFLOW, -ENOENT (cancelled), -EPIPE (pipe not open or
  // ended), -ESHUTDOWN (unplugged); data: the bytes received.
  using InDone = std::function<void(int status, std::string data)>;

  // The engine of `sim` serves the pipes; sim must outlive this object.
  UsbDevice(SimDevice &sim, UsbDeviceConfig config = {});
  ~UsbDevice();
  UsbDevice(const UsbDevice &) = delete;
  UsbDevice &operator=(const UsbDevice &) = delete;

  const UsbDeviceConfig &config() const { return cfg_; }
  // The interface whose pipes serve the protocol: the first "QM_DAQ" one with
  // alternate setting 0, else the first listed.
  uint8_t ServedInterface() const;

  std::string DeviceDescriptor() const; // 18 bytes
  std::string ConfigDescriptor() const; // with its interfaces and endpoints
  // String descriptor `index` (0: the language list); nullopt when the device
  // has none (a stall).
  std::optional<std::string> StringDescriptor(uint8_t index) const;

  // A control transfer. Standard GET_DESCRIPTOR (0x80, 6) answers into
  // *data_in (at most `length` bytes); vendor requests 0x41 act on the pipes.
  // 0, -EPIPE (stall: unknown request, wrong interface or pipe) or -ENODEV.
  int Control(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
              uint16_t length, std::string *data_in);
  // A bulk OUT transfer: the bytes go to the pipe's connection. len, -EPIPE
  // or -ENODEV.
  int BulkOut(uint8_t endpoint, const void *data, size_t len);
  // Queues a bulk IN transfer of at most len bytes; `done` is called once,
  // from the device's own thread, never from inside this call. The transfer's
  // id (> 0), or -ENODEV / -EINVAL (no such endpoint) without a call.
  int64_t SubmitIn(uint8_t endpoint, size_t len, InDone done);
  // Ends a queued IN transfer with -ENOENT; false when it is not queued.
  bool CancelIn(int64_t id);

  // The device goes away: queued transfers end with -ESHUTDOWN, later calls
  // answer -ENODEV.
  void Unplug();
  bool unplugged() const;

  bool PipeOpen(unsigned pipe) const;
  // Vendor requests received, as {request, value}.
  std::vector<std::pair<int, int>> VendorRequests() const;

  struct Impl;

private:
  UsbDeviceConfig cfg_;
  std::unique_ptr<Impl> impl_;
};

} // namespace simdev
