// An emulated USB bus for the USB back-end tests: umockdev puts each
// simulated device into sysfs and /dev/bus/usb, and the device node's usbdevfs
// ioctls (claim, URB submit, reap and discard) are answered here from the
// simulated device's USB transport. The real libusb runs on top, unchanged.
// Needs the umockdev preload (the tests run under umockdev-wrapper).
#pragma once

#include "tools/simdev/usb.h"

#include <memory>
#include <string>

class UsbBed {
public:
  UsbBed();
  ~UsbBed();
  UsbBed(const UsbBed &) = delete;
  UsbBed &operator=(const UsbBed &) = delete;

  // Whether umockdev's preload is active; without it nothing can be emulated.
  static bool Available();

  // Plugs `dev` in at bus/address; it must outlive the bed or its removal.
  bool Add(simdev::UsbDevice &dev, int bus, int address);
  // The device goes away: pending transfers end, the node answers ENODEV.
  void Unplug(simdev::UsbDevice &dev);

  struct Impl;

private:
  std::unique_ptr<Impl> impl_;
};
