// Simulated device: an iiod server with the buffer extension, for tests,
// benchmarks and the demo.
//
// It speaks the line protocol the product's IIO client uses over TCP:
// VERSION, PRINT, TIMEOUT, READ/WRITE (device, DEBUG, BUFFER, INPUT/OUTPUT
// channel forms, parsed by token count), GETTRIG/SETTRIG, SET … BUFFERS_COUNT,
// OPEN/OPEN2, READBUF/READBUF2, WRITEBUF/WRITEBUF2, CLOSE, EXIT, empty lines,
// and the discovery probe "GETID\n" on the same listener.
//
// Typical test use:
//
//   simdev::SimDevice dev;                       // default profile
//   int port = dev.Start("127.0.0.1", 0);        // ephemeral port, or -errno
//   ... connect to 127.0.0.1:port, talk ...
//   dev.ExpectedRaw("AIN0", 17);                 // what sample 17 of AIN0 holds
//   dev.OutputSamples("AOUT0");                  // what was written to AOUT0
//   dev.Stop();                                  // also done by the destructor
//
// Every connection runs on its own thread. A buffer belongs to the connection
// that opened it; a dropped connection counts as CLOSE for it, and an OPEN2
// whose device is held by a connection whose peer has already gone takes the
// device over (the capture's stop opens a 1-sample buffer right after a cancel).
//
// Channel numbering: scan channels are listed with unique ascending indexes
// and non-scan channels last, so the order in `DeviceSpec::channels` is the
// channel number the client uses, and the mask bit.
//
// Sample index: each opened buffer starts at sample 0; every delivered sample
// advances it by one. The values of sample i are given by ExpectedRaw().
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace simdev {

// One attribute of a device or channel. Values are text, stored and read back
// as written (the NUL the client counts in a write is stripped).
struct AttrSpec {
  std::string name;
  std::string value;
  int read_error = 0;               // negative errno: READ answers it instead of the value
  bool read_only = false;           // WRITE answers -EACCES
  std::vector<std::string> allowed; // non-empty: WRITE of another value answers -EINVAL
};

struct ChannelSpec {
  std::string id;
  std::string name; // empty: the description carries no name
  bool output = false;
  bool scan = true; // false: no scan element (never in buffers)
  bool is_signed = true;
  unsigned bits = 32;    // significant bits
  unsigned storage = 32; // storage bits: 8, 16, 32 or 64
  bool big_endian = false;
  std::vector<AttrSpec> attrs;
};

struct DeviceSpec {
  std::string id;   // "iio:device0"
  std::string name; // "<model>_adc"; empty: no name
  std::string label;
  std::vector<ChannelSpec> channels; // scan channels first, in index order
  std::vector<AttrSpec> attrs;
  std::vector<AttrSpec> buffer_attrs;
  std::vector<AttrSpec> debug_attrs;
};

// Input waveform of the analog (AIN) channels.
//  Ramp: value(c, i) = i + ramp_channel_offset * c, wrapped to the channel's
//        significant bits (two's complement), c = channel number.
//  Sine: round(A * sin(2*pi*i/sine_period + c*pi/8)), A = 0.8 * full scale.
// Bits above the significant bits carry junk that a reader must mask away.
// DIN1: the top storage bit follows `din1`, the lower bits count samples.
// Other DIN channels: (i + ramp_channel_offset * c) in all storage bits.
// MIN channels: i, a monotonic counter.
enum class Waveform { Ramp, Sine };

// DIN1 edge bit. Square: high for din1_high samples starting at
// din1_first_rise + k * din1_period (rising edges there, falling edges
// din1_high later); HeldHigh / HeldLow: constant.
enum class Din1Pattern { Square, HeldHigh, HeldLow };

// FreeRun answers every READBUF2 at once; RealTime delivers samples at the
// adc's "SamplingFrequency" and makes a READBUF2 wait until its samples exist.
enum class Pacing { FreeRun, RealTime };

struct SimDeviceConfig {
  std::string model = "qm100";                                 // "qm" + digits
  std::string machine_id = "0123456789abcdef0123456789abcdef"; // 32 hex digits
  unsigned version_major = 0;
  unsigned version_minor = 25;
  std::string version_git = "abc1234"; // also the VERSION tag (at least 7 chars)
  bool xml_version_git = true;         // false: the description lacks version-git
  std::string description;             // context description (empty: none)
  std::vector<std::pair<std::string, std::string>> context_attrs;
  std::vector<DeviceSpec> devices;
  std::string adc_trigger; // GETTRIG answer for devices (empty: no trigger)

  Waveform waveform = Waveform::Ramp;
  int64_t ramp_channel_offset = 1000;
  double sine_period = 480.0;
  Din1Pattern din1 = Din1Pattern::Square;
  uint64_t din1_first_rise = 10;
  uint64_t din1_period = 100;
  uint64_t din1_high = 50;

  Pacing pacing = Pacing::FreeRun;
  uint64_t chunk_samples = 0;      // >0: at most this many samples per chunk
  bool clamp_sampling_size = true; // adc "SamplingSize" writes clamp to the
                                   // "SamplingSizeAvailable" maximum
  int listen_backlog = 64;
  uint64_t max_write_bytes = 64u << 20; // WRITEBUF2 above this (or BufferSize): -EINVAL
  // Answers a buffer read in two writes (the length line, then the mask line
  // with the samples) and leaves Nagle's algorithm on (no TCP_NODELAY), as
  // some iiod servers do: the second write waits for the reader's
  // acknowledgement of the first.
  bool split_answers = false;
};

// Ready-made profiles. Default: one device with an input part "<model>_adc"
// (AIN0..AIN7 signed 24-in-32, DIN1, DIN2, MIN1; 32-bit little-endian
// storage) and an output part "<model>_dac" (AOUT0, AOUT1 signed 16-bit).
enum class Profile {
  Default,
  Res8,
  Res12,
  Res16,
  Res32,
  Res64, // other resolutions (storage 8/16/16/32/64)
  Res65,
  Res0, // resolutions the daemon refuses
  InputOnly,
  OutputOnly,
  NoParts,
  RangeNoTilde,     // "SamplingSizeAvailable" "1000000"
  RangeGarbage,     // "SamplingSizeAvailable" "abc"
  NoResolution,     // adc lacks "Resolution"
  NoFrequency,      // adc lacks "SamplingFrequency"
  BadScale,         // AIN2 "ScaleDivisor" "0"; AIN3 "ScaleDivisor" read fails (-EIO)
  NoAoutResolution, // dac lacks "AoutResolution"
  UnnamedChannel,   // AIN7 has no name
  WithTrigger,      // adds a trigger device, GETTRIG of the adc names it
};

SimDeviceConfig MakeConfig(Profile profile = Profile::Default, std::string model = "qm100",
                           std::string machine_id = "0123456789abcdef0123456789abcdef");
std::optional<Profile>
ProfileFromName(std::string_view name); // "default", "res16", "input-only", …
std::vector<std::string_view> ProfileNames();

// The context description (the PRINT payload) of a configuration.
std::string MakeXml(const SimDeviceConfig &config);

// Drop a connection: Reset = RST (SO_LINGER {1,0} then close), Close = FIN.
enum class Drop { None, Reset, Close };
enum class Which { All, Buffer, Context }; // Buffer: connections with an open buffer
enum class IntFault {
  None,
  Garbage,
  Overflow,
  LongLine
}; // integer reply lines: "abc",
   // 30 digits, 2000 bytes without "\n"
enum class ChunkFault {
  None,
  Zero,             // READBUF2 answers "0\n"
  Oversized,        // announces and sends BufferSize + one sample (above request and BufferSize)
  Unaligned,        // announces and sends one byte less than the whole samples
  MaskLacksChannel, // mask line without `mask_drop_channel` (or the last enabled one);
                    // the data follows that reduced mask
  MaskForeign,      // mask line with one bit more, of no channel of the device (the
                    // first bit past its channels); the data follows the real mask
  Short,            // announces whole samples but sends one sample less; the rest
                    // never comes
};
enum class GetIdFault {
  None,
  Empty,      // "\n"
  CrLf,       // "<model>-<id>\r\n"
  Garbage,    // "hello, world\n"
  WrongModel, // "xx<digits>-<id>\n"
  LongLine,   // 64 KiB without "\n", then silence until the peer closes
  Silent,     // accept and never answer
  Reset,      // RST at once
};

struct Faults {
  Drop on_readbuf = Drop::None;       // drop the connection when READBUF/READBUF2 arrives
  Drop on_command = Drop::None;       // drop on any other command except GETID …
  Which on_command_on = Which::All;   // … on these connections
  bool stall_readbuf = false;         // READBUF/READBUF2 read but unanswered until cleared
  bool stall_attr_read = false;       // READ read but unanswered until cleared
  bool stall_writebuf = false;        // WRITEBUF/WRITEBUF2: data taken, final answer held
  IntFault integers = IntFault::None; // every integer reply line …
  Which integers_on = Which::All;     // … on these connections
  ChunkFault chunk = ChunkFault::None;
  int mask_drop_channel = -1; // channel number for MaskLacksChannel
  GetIdFault getid = GetIdFault::None;
  uint64_t print_length = 0; // >0: PRINT announces this length (sends the real text)
  bool pause_accept = false; // stop accepting; with listen_backlog 0 connects time out
};

struct Stats {
  uint64_t connections = 0; // accepted so far
  uint64_t active = 0;      // open now
  uint64_t commands = 0;    // command lines handled (empty lines not counted)
  uint64_t getid = 0;
  uint64_t buffers_opened = 0;
  uint64_t buffers_closed = 0;  // by CLOSE
  uint64_t buffers_dropped = 0; // by a dropped connection or a take-over
  uint64_t held = 0;            // answers a stall fault holds now
  uint64_t far_end_closed = 0;  // times a byte stream's far end was found closed
};

// One WRITEBUF/WRITEBUF2 as received.
struct OutputPush {
  std::string device;                // device id
  std::vector<std::string> channels; // enabled channels, in layout order
  uint64_t samples = 0;
  bool cyclic = false;
};

class SimDevice {
public:
  explicit SimDevice(SimDeviceConfig config = MakeConfig());
  ~SimDevice();
  SimDevice(const SimDevice &) = delete;
  SimDevice &operator=(const SimDevice &) = delete;

  // Binds address:port (port 0: ephemeral) and serves. Only loopback
  // addresses (127.0.0.0/8, ::1) are accepted. Returns the bound port or
  // -errno (-EADDRNOTAVAIL for other addresses, -EALREADY when listening,
  // -ESHUTDOWN after Stop).
  int Start(const std::string &address = "127.0.0.1", uint16_t port = 0);
  // Serves an already connected byte stream as one more connection: a stream
  // socket (one end of a socketpair) or any other descriptor, such as a pty
  // master for a serial line (its far end may close and open again); takes
  // ownership of fd. False (fd closed) once stopped or on failure.
  bool ServeStream(int fd);
  // The same, with every reply sent as a message: an 8-byte header (uint32
  // length, uint32 1 for a reply line or 0 for payload, host byte order),
  // then the bytes. The USB transport (tools/simdev/usb.h) frames transfers
  // by it.
  bool ServeFramedStream(int fd);
  // Closes the listener and every connection, joins all threads. Idempotent;
  // the device cannot serve again afterwards.
  void Stop();
  uint16_t port() const;
  const SimDeviceConfig &config() const;
  std::string IdLine() const; // "<model>-<machine id>"

  // Live attribute values; the device is named by id or name. nullopt: no such attribute.
  std::optional<std::string> Attr(std::string_view device, std::string_view attr) const;
  bool SetAttr(std::string_view device, std::string_view attr, std::string value);
  std::optional<std::string> ChannelAttr(std::string_view device, std::string_view channel,
                                         std::string_view attr) const;
  bool SetChannelAttr(std::string_view device, std::string_view channel, std::string_view attr,
                      std::string value);

  // Faults take effect on the next command or wait of every connection.
  void SetFaults(const Faults &faults);
  Faults faults() const;
  // Drops the matching connections now (wakes their threads).
  void DropConnections(Drop how, Which which = Which::All);

  // Stored element of sample i of an input channel (first input device
  // holding `channel`), as it goes on the wire before byte order.
  uint64_t ExpectedRaw(std::string_view channel, uint64_t i) const;
  // The significant value of sample i: sign-extended for signed channels,
  // the whole element for DIN/MIN channels.
  int64_t ExpectedValue(std::string_view channel, uint64_t i) const;
  bool Din1High(uint64_t i) const;

  // Output capture: every value written to an output channel, in order
  // (sign-extended raw integers), and every push.
  std::vector<int64_t> OutputSamples(std::string_view channel) const;
  std::vector<OutputPush> OutputPushes() const;
  void ClearOutput();
  std::string DumpOutput() const; // one line per channel: "AOUT0: 1 2 3"

  Stats stats() const;
  std::vector<std::string> CommandLog() const; // the first 10000 command lines, "\r\n" cut
  uint64_t CommandCount(std::string_view keyword) const; // by first token
  // Polls `pred` every 2 ms until true or the timeout passes (a guard: it
  // only runs out when something is wrong).
  static bool WaitFor(const std::function<bool()> &pred,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));

  struct Impl;

private:
  bool ServeStreamAs(int fd, bool framed);
  std::unique_ptr<Impl> impl_;
};

} // namespace simdev
