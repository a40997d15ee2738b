// An emulated serial port for tests, under umockdev's preload library.
//
// umockdev gives the process a tty device in sysfs and /dev, backed by a pty
// whose master side the test holds, and lets the test answer the device's
// ioctls. libserialport asks the modem-control lines (which a pty does not
// have); those ioctls are answered here, everything else goes to the pty.
// The fixture keeps the pty's slave open itself (raw), so the line stays up
// while the port is closed and opened again and bytes written to the line
// before the port is opened wait there, as on a real line.
//
// Tests run under umockdev-wrapper; without its preload library Available()
// is false and Why() says so.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <umockdev.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

namespace qm_test {

class UmockdevPort {
public:
  // Emulates the tty "/dev/<name>".
  explicit UmockdevPort(const std::string &name = "ttyQM0") : path_("/dev/" + name) {
    bed_ = umockdev_testbed_new();
    // Tells only once a testbed exists.
    if (!umockdev_in_mock_environment()) {
      why_ = "umockdev's preload library is not active (run the test under umockdev-wrapper)";
      return;
    }
    const std::string record = "P: /devices/platform/serial8250/tty/" + name + "\n" + "N: " + name +
                               "\n" + "E: DEVNAME=" + path_ + "\n" +
                               "E: SUBSYSTEM=tty\nE: MAJOR=4\nE: MINOR=64\nA: dev=4:64\n";
    GError *err = nullptr;
    if (!umockdev_testbed_add_from_string(bed_, record.c_str(), &err)) {
      why_ = std::string("umockdev cannot add the tty: ") + (err ? err->message : "?");
      if (err)
        g_error_free(err);
      return;
    }
    master_ = umockdev_testbed_get_dev_fd(bed_, path_.c_str());
    if (master_ < 0) {
      why_ = "umockdev gave the tty no pty";
      return;
    }
    slave_ = OpenSlave(master_);
    if (slave_ < 0) {
      why_ = "cannot open the pty's slave side";
      return;
    }
    loop_ctx_ = g_main_context_new();
    // The handler serves its clients on the thread-default context at attach.
    g_main_context_push_thread_default(loop_ctx_);
    handler_ = UMOCKDEV_IOCTL_BASE(g_object_new(UMOCKDEV_TYPE_IOCTL_BASE, nullptr));
    g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(OnIoctl), nullptr);
    bool attached = umockdev_testbed_attach_ioctl(bed_, path_.c_str(), handler_, &err);
    g_main_context_pop_thread_default(loop_ctx_);
    if (!attached) {
      why_ = std::string("umockdev cannot attach the ioctl handler: ") + (err ? err->message : "?");
      if (err)
        g_error_free(err);
      return;
    }
    loop_ = g_main_loop_new(loop_ctx_, FALSE);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(loop_ctx_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(loop_ctx_);
    });
    ok_ = true;
  }

  ~UmockdevPort() {
    if (loop_) {
      // Quit from inside the loop: a quit before the loop runs would be lost.
      GSource *quit = g_idle_source_new();
      g_source_set_callback(
          quit,
          [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop *>(loop));
            return G_SOURCE_REMOVE;
          },
          loop_, nullptr);
      g_source_attach(quit, loop_ctx_);
      g_source_unref(quit);
    }
    if (thread_.joinable())
      thread_.join();
    if (bed_ && handler_)
      umockdev_testbed_detach_ioctl(bed_, path_.c_str(), nullptr);
    if (loop_)
      g_main_loop_unref(loop_);
    if (handler_)
      g_object_unref(handler_);
    if (loop_ctx_)
      g_main_context_unref(loop_ctx_);
    if (slave_ >= 0)
      ::close(slave_);
    if (bed_)
      g_object_unref(bed_);
  }

  UmockdevPort(const UmockdevPort &) = delete;
  UmockdevPort &operator=(const UmockdevPort &) = delete;

  bool Available() const { return ok_; }
  const std::string &Why() const { return why_; }
  const std::string &Path() const { return path_; }

  // A new descriptor of the device's side of the line (the caller owns it).
  int DupMaster() const { return ::fcntl(master_, F_DUPFD_CLOEXEC, 0); }
  // Bytes the device sends on the line.
  bool DeviceSends(const std::string &bytes) const {
    return ::write(master_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }

private:
  static int OpenSlave(int master) {
    const char *name = ::ptsname(master);
    if (!name)
      return -1;
    int s = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (s < 0)
      return -1;
    termios t{};
    if (::tcgetattr(s, &t) == 0) {
      ::cfmakeraw(&t);
      ::tcsetattr(s, TCSANOW, &t);
    }
    return s;
  }

  // The modem-control lines: DSR and CTS up; setting them is accepted.
  static gboolean OnIoctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer) {
    const gulong req = umockdev_ioctl_client_get_request(client);
    if (req != TIOCMGET && req != TIOCMSET && req != TIOCMBIS && req != TIOCMBIC)
      return FALSE;
    GError *err = nullptr;
    UMockdevIoctlData *arg =
        umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(int), &err);
    if (!arg) {
      if (err)
        g_error_free(err);
      umockdev_ioctl_client_complete(client, -1, EFAULT);
      return TRUE;
    }
    if (req == TIOCMGET) {
      int lines = TIOCM_DSR | TIOCM_CTS;
      std::memcpy(arg->data, &lines, sizeof lines);
    }
    umockdev_ioctl_client_complete(client, 0, 0);
    g_object_unref(arg);
    return TRUE;
  }

  std::string path_;
  std::string why_;
  bool ok_ = false;
  UMockdevTestbed *bed_ = nullptr;
  UMockdevIoctlBase *handler_ = nullptr;
  GMainContext *loop_ctx_ = nullptr;
  GMainLoop *loop_ = nullptr;
  std::thread thread_;
  int master_ = -1; // the testbed's
  int slave_ = -1;
};

} // namespace qm_test
