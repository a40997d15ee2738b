// usbdevfs emulation for the USB tests. The handler runs on umockdev's worker
// thread; libusb runs in this same process, so the URBs it submits are
// reached through their own addresses and completed in place, then handed
// back by the next reap.
#include "usb_bed.h"

#include <umockdev.h>

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>

#include <fmt/format.h>

namespace {

// One emulated device node. It holds the simulated device, its /dev path, the ioctl handler
// attached to that path, and the URB bookkeeping that Submit, Handle and the completion callbacks
// share under mu.
struct Node {
  simdev::UsbDevice *dev = nullptr;
  std::string devnode;
  UMockdevIoctlBase *handler = nullptr;
  std::mutex mu;
  // Completed URBs in completion order. Each reap hands back the front one and removes it.
  std::deque<usbdevfs_urb *> reap;
  // Bulk IN URBs still waiting on the device, each mapped to the id SubmitIn returned, so
  // DISCARDURB can cancel it.
  std::map<usbdevfs_urb *, int64_t> in_flight;
  // Set by Unplug. Once the reap queue runs dry, reaps answer ENODEV instead of EAGAIN.
  bool gone = false;
};

// Moves a URB from in-flight to the reap queue. For control and bulk OUT URBs the erase does
// nothing, because they never enter in_flight.
void Finish(Node *n, usbdevfs_urb *urb) {
  std::lock_guard lk(n->mu);
  n->in_flight.erase(urb);
  n->reap.push_back(urb);
}

// A URB: control and bulk OUT complete at once, bulk IN when the device sends.
std::pair<long, int> Submit(Node *n, usbdevfs_urb *urb) {
  auto *buf = static_cast<uint8_t *>(urb->buffer);
  // A negative buffer_length is clamped to zero, so len never wraps to a huge size_t.
  const size_t len = static_cast<size_t>(std::max(0, urb->buffer_length));
  if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
    // A control URB buffer starts with the 8-byte USB setup packet: request type, request, then
    // little-endian wValue, wIndex and wLength. The data stage follows it.
    if (len < 8)
      return {-1, EINVAL};
    // Little-endian: buf[2] = 0x00 and buf[3] = 0x01 give value 0x0100.
    const uint16_t value = static_cast<uint16_t>(buf[2] | buf[3] << 8);
    const uint16_t index = static_cast<uint16_t>(buf[4] | buf[5] << 8);
    const uint16_t length = static_cast<uint16_t>(buf[6] | buf[7] << 8);
    std::string in;
    int r = n->dev->Control(buf[0], buf[1], value, index, length, &in);
    // A vanished device fails the ioctl itself with ENODEV instead of completing the URB.
    if (r == -ENODEV)
      return {-1, ENODEV};
    // Only a successful request copies data, capped by the room after the setup packet. With a
    // 64-byte buffer and 100 bytes returned, 56 are copied.
    const size_t got = r == 0 ? std::min(in.size(), len - 8) : 0;
    memcpy(buf + 8, in.data(), got);
    // Any other error from Control becomes the URB's status, while the ioctl itself succeeds.
    urb->status = r;
    urb->actual_length = static_cast<int>(got);
    Finish(n, urb);
    return {0, 0};
  }
  if (urb->type != USBDEVFS_URB_TYPE_BULK)
    return {-1, EINVAL};
  // Bit 7 of the endpoint address marks the IN direction. Without it this is bulk OUT, handed to
  // the device and completed at once.
  if (!(urb->endpoint & 0x80)) {
    int r = n->dev->BulkOut(urb->endpoint, buf, len);
    if (r == -ENODEV)
      return {-1, ENODEV};
    // A negative BulkOut result becomes the status with zero length; otherwise the result is the
    // byte count sent.
    urb->status = r < 0 ? r : 0;
    urb->actual_length = r < 0 ? 0 : r;
    Finish(n, urb);
    return {0, 0};
  }
  // mu is held across SubmitIn and the in_flight insert. A completion running Finish on another
  // thread therefore waits until the entry exists and then erases it.
  std::lock_guard lk(n->mu);
  int64_t id =
      n->dev->SubmitIn(urb->endpoint, len, [n, urb, buf, len](int status, std::string data) {
        // The data goes straight into the submitter's buffer, at most len bytes, because libusb
        // shares this process's memory.
        const size_t got = std::min(data.size(), len);
        memcpy(buf, data.data(), got);
        urb->status = status;
        urb->actual_length = static_cast<int>(got);
        Finish(n, urb);
      });
  // A negative id is a negated errno and is returned as the ioctl's error.
  if (id < 0)
    return {-1, static_cast<int>(-id)};
  n->in_flight[urb] = id;
  return {0, 0};
}

// Answers one usbdevfs request as a return value and errno pair. Reap and discard are served
// before the unplug check, so URBs that already completed can still be collected after removal.
std::pair<long, int> Handle(Node *n, unsigned long request, void *arg) {
  switch (request) {
  case USBDEVFS_REAPURB:
  case USBDEVFS_REAPURBNDELAY: {
    std::lock_guard lk(n->mu);
    // An empty queue answers EAGAIN, or ENODEV once the node is gone. Both reap requests return at
    // once here.
    if (n->reap.empty())
      return {-1, n->gone ? ENODEV : EAGAIN};
    *static_cast<void **>(arg) = n->reap.front();
    n->reap.pop_front();
    return {0, 0};
  }
  case USBDEVFS_DISCARDURB: {
    // Only the lookup runs under the lock. Only an id above zero, found for a URB still in flight,
    // is passed to CancelIn; an unknown URB or a refused cancel gives EINVAL.
    int64_t id = -1;
    {
      std::lock_guard lk(n->mu);
      auto it = n->in_flight.find(static_cast<usbdevfs_urb *>(arg));
      if (it != n->in_flight.end())
        id = it->second;
    }
    return id > 0 && n->dev->CancelIn(id) ? std::pair<long, int>{0, 0}
                                          : std::pair<long, int>{-1, EINVAL};
  }
  default:
    break;
  }
  // Every remaining request fails with ENODEV once the simulated device reports itself unplugged.
  if (n->dev->unplugged())
    return {-1, ENODEV};
  switch (request) {
  case USBDEVFS_GET_CAPABILITIES:
    *static_cast<uint32_t *>(arg) =
        USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_BULK_CONTINUATION;
    return {0, 0};
  // Interface, configuration, halt and reset requests succeed without reaching the simulated
  // device.
  case USBDEVFS_CLAIMINTERFACE:
  case USBDEVFS_RELEASEINTERFACE:
  case USBDEVFS_SETINTERFACE:
  case USBDEVFS_SETCONFIGURATION:
  case USBDEVFS_CLEAR_HALT:
  case USBDEVFS_RESETEP:
  case USBDEVFS_RESET:
    return {0, 0};
  // ENODATA tells libusb that no kernel driver is bound to the interface.
  case USBDEVFS_GETDRIVER:
    return {-1, ENODATA};
  case USBDEVFS_SUBMITURB:
    return Submit(n, static_cast<usbdevfs_urb *>(arg));
  // A request not listed here is answered ENOTTY, as an unknown ioctl would be.
  default:
    return {-1, ENOTTY};
  }
}

// The client's argument bytes are the caller's pointer value itself. Copying them out lets Handle
// read and write the caller's memory directly. Returning TRUE marks the ioctl as handled.
gboolean OnIoctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer user) {
  auto *n = static_cast<Node *>(user);
  UMockdevIoctlData *data = umockdev_ioctl_client_get_arg(client);
  void *arg = nullptr;
  memcpy(&arg, data->data, sizeof arg); // the caller's own pointer
  auto [ret, err] = Handle(n, umockdev_ioctl_client_get_request(client), arg);
  umockdev_ioctl_client_complete(client, ret, err);
  return TRUE;
}

// Two uppercase hex digits per byte: bytes 0x12, 0xAB give "12AB", the form the record's H: line
// takes.
std::string Hex(const std::string &bytes) {
  std::string out;
  for (unsigned char c : bytes)
    out += fmt::format("{:02X}", c);
  return out;
}

} // namespace

// nodes is a std::list so each Node keeps its address, which the signal handler holds as user
// data.
struct UsbBed::Impl {
  UMockdevTestbed *bed = nullptr;
  std::list<Node> nodes;
};

// Without the preload no testbed is made, and Add then returns false every time.
UsbBed::UsbBed() : impl_(std::make_unique<Impl>()) {
  if (Available())
    impl_->bed = umockdev_testbed_new();
}

// Each handler is detached from its node before its reference is dropped; the testbed is released
// last.
UsbBed::~UsbBed() {
  for (auto &n : impl_->nodes) {
    if (impl_->bed)
      umockdev_testbed_detach_ioctl(impl_->bed, n.devnode.c_str(), nullptr);
    g_object_unref(n.handler);
  }
  if (impl_->bed)
    g_object_unref(impl_->bed);
}

// True only when LD_PRELOAD names the umockdev preload library.
bool UsbBed::Available() {
  const char *preload = getenv("LD_PRELOAD");
  return preload && strstr(preload, "libumockdev-preload");
}

bool UsbBed::Add(simdev::UsbDevice &dev, int bus, int address) {
  if (!impl_->bed)
    return false;
  // Bus 1, address 5 gives /dev/bus/usb/001/005.
  const std::string node = fmt::format("/dev/bus/usb/{:03}/{:03}", bus, address);
  // 128 minors per bus: bus 1 address 5 gives 4, and bus 2 address 1 gives 128.
  const int minor = (bus - 1) * 128 + address - 1;
  // A umockdev record. P is the sysfs path, N the node, E the udev properties, A the sysfs
  // attributes with escaped newlines, and H a binary attribute in hex, here the device descriptor
  // followed by the configuration descriptor.
  const std::string record = fmt::format(
      "P: /devices/pci0000:00/usb{0}/{0}-{1}\n"
      "N: bus/usb/{0:03}/{1:03}\n"
      "E: DEVNAME={2}\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: BUSNUM={0:03}\nE: "
      "DEVNUM={1:03}\n"
      "E: MAJOR=189\nE: MINOR={3}\n"
      "A: busnum={0}\\n\nA: devnum={1}\\n\nA: speed=480\\n\nA: bConfigurationValue=1\\n\n"
      "A: dev=189:{3}\\n\nA: idVendor={4:04x}\\n\nA: idProduct={5:04x}\\n\n"
      "H: descriptors={6}\n",
      bus, address, node, minor, dev.config().vendor, dev.config().product,
      Hex(dev.DeviceDescriptor() + dev.ConfigDescriptor()));
  GError *err = nullptr;
  if (!umockdev_testbed_add_from_string(impl_->bed, record.c_str(), &err)) {
    g_error_free(err);
    return false;
  }
  // The node is added before the attach and its address is given to the signal. A failed attach
  // still leaves it in nodes, where the destructor unrefs its handler.
  Node &n = impl_->nodes.emplace_back();
  n.dev = &dev;
  n.devnode = node;
  n.handler = umockdev_ioctl_base_new();
  g_signal_connect(n.handler, "handle-ioctl", G_CALLBACK(OnIoctl), &n);
  if (!umockdev_testbed_attach_ioctl(impl_->bed, node.c_str(), n.handler, &err)) {
    g_error_free(err);
    return false;
  }
  return true;
}

// Every node of this device is marked gone under its lock before the device itself is unplugged.
void UsbBed::Unplug(simdev::UsbDevice &dev) {
  for (auto &n : impl_->nodes) {
    if (n.dev == &dev) {
      std::lock_guard lk(n.mu);
      n.gone = true;
    }
  }
  dev.Unplug();
}
