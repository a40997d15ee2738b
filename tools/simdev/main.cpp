// qm-simdev: runs a simulated device until SIGTERM or SIGINT.
// SIGUSR1 writes the output capture to --capture-file (also written at exit).
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "tools/simdev/mdns_responder.h"
#include "tools/simdev/simdev.h"

namespace {

// Printed to stdout by --help and to stderr when getopt_long reports an unknown option or a
// missing argument.
const char kUsage[] =
    "usage: qm-simdev [options]\n"
    "  --address A          listen address, loopback only (default 127.0.0.1)\n"
    "  --port P             port, 0 = ephemeral (default 30431)\n"
    "  --port-file F        write the bound port to F\n"
    "  --profile NAME       device profile (default: default); --list-profiles lists them\n"
    "  --model M            model, \"qm\" + digits (default qm100)\n"
    "  --id ID              machine id, 32 hex digits\n"
    "  --waveform ramp|sine\n"
    "  --din1 square|high|low   DIN1 edge-bit pattern\n"
    "  --din1-first N --din1-period N --din1-high N   square pattern geometry\n"
    "  --pacing free|realtime   free-run or paced by SamplingFrequency (default free)\n"
    "  --chunk-samples N    at most N samples per chunk\n"
    "  --split-answers      answer a buffer read in two writes (length line; mask line and\n"
    "                       samples) with Nagle's algorithm left on (no TCP_NODELAY)\n"
    "  --keep-sampling-size keep the input \"SamplingSize\" as written (4294967295 for\n"
    "                       continuous) instead of capping it at its largest size\n"
    "  --set DEV:ATTR=VALUE | DEV:CHANNEL:ATTR=VALUE   initial attribute value\n"
    "  --no-version-git     description without version-git (client asks VERSION)\n"
    "  --backlog N          listen backlog (default 64)\n"
    "  --fault F            repeatable: reset-on-readbuf, close-on-readbuf,\n"
    "                       reset-on-command, close-on-command, stall-readbuf, stall-attr,\n"
    "                       stall-writebuf, int-on=all|buffer|context, command-on=…,\n"
    "                       int=garbage|overflow|longline, chunk=zero|oversized|unaligned|short,\n"
    "                       chunk=mask[:N], chunk=mask-foreign, "
    "getid=empty|crlf|garbage|wrong-model|long|silent|reset,\n"
    "                       print-length=N, pause-accept\n"
    "  --capture-file F     output capture dump (on SIGUSR1 and at exit)\n"
    "  --quiet              print nothing but errors\n"
    "  --mdns[=VARIANT]     answer mDNS PTR queries from --address (private network namespaces\n"
    "                       only): normal, bad-instance, pointer-loop, truncated, two-questions,\n"
    "                       txt-without-equals, flood\n";

// Parses a whole unsigned decimal string into v and reports success. strtoull sets errno to ERANGE
// past 18446744073709551615, and end must reach the terminator, so "12x" fails. A leading '-' is
// refused because strtoull would otherwise accept it and negate the value. v may be overwritten
// even when false is returned.
bool ParseNumber(const std::string &s, uint64_t &v) {
  if (s.empty())
    return false;
  char *end = nullptr;
  errno = 0;
  v = std::strtoull(s.c_str(), &end, 10);
  return errno == 0 && *end == '\0' && s[0] != '-';
}

// Applies one --fault value of the form "key" or "key=value" to f and returns false for an unknown
// key or value. Each key sets its own field, so repeating a key keeps the last value, while
// different keys combine. For example, "chunk=mask:3" sets MaskLacksChannel with mask_drop_channel
// 3.
bool ApplyFault(simdev::Faults &f, const std::string &fault) {
  using namespace simdev;
  // Only the first '=' splits the text. With no '=' the value is empty, so keys that need a value
  // fall through to "return false".
  const size_t eq = fault.find('=');
  const std::string key = fault.substr(0, eq);
  const std::string val = eq == std::string::npos ? "" : fault.substr(eq + 1);
  if (key == "reset-on-readbuf")
    f.on_readbuf = Drop::Reset;
  else if (key == "close-on-readbuf")
    f.on_readbuf = Drop::Close;
  else if (key == "reset-on-command")
    f.on_command = Drop::Reset;
  else if (key == "close-on-command")
    f.on_command = Drop::Close;
  else if (key == "stall-readbuf")
    f.stall_readbuf = true;
  else if (key == "stall-attr")
    f.stall_attr_read = true;
  else if (key == "stall-writebuf")
    f.stall_writebuf = true;
  else if (key == "int-on" || key == "command-on") {
    Which w;
    if (val == "all")
      w = Which::All;
    else if (val == "buffer")
      w = Which::Buffer;
    else if (val == "context")
      w = Which::Context;
    else
      return false;
    (key == "int-on" ? f.integers_on : f.on_command_on) = w;
  } else if (key == "pause-accept")
    f.pause_accept = true;
  else if (key == "int") {
    if (val == "garbage")
      f.integers = IntFault::Garbage;
    else if (val == "overflow")
      f.integers = IntFault::Overflow;
    else if (val == "longline")
      f.integers = IntFault::LongLine;
    else
      return false;
  } else if (key == "chunk") {
    if (val == "zero")
      f.chunk = ChunkFault::Zero;
    else if (val == "oversized")
      f.chunk = ChunkFault::Oversized;
    else if (val == "unaligned")
      f.chunk = ChunkFault::Unaligned;
    else if (val == "short")
      f.chunk = ChunkFault::Short;
    else if (val == "mask-foreign")
      f.chunk = ChunkFault::MaskForeign;
    else if (val == "mask" || val.starts_with("mask:")) {
      f.chunk = ChunkFault::MaskLacksChannel;
      uint64_t n;
      if (val.size() > 5) {
        if (!ParseNumber(val.substr(5), n) || n > 4096)
          return false;
        f.mask_drop_channel = static_cast<int>(n);
      }
    } else {
      return false;
    }
  } else if (key == "getid") {
    if (val == "empty")
      f.getid = GetIdFault::Empty;
    else if (val == "crlf")
      f.getid = GetIdFault::CrLf;
    else if (val == "garbage")
      f.getid = GetIdFault::Garbage;
    else if (val == "wrong-model")
      f.getid = GetIdFault::WrongModel;
    else if (val == "long")
      f.getid = GetIdFault::LongLine;
    else if (val == "silent")
      f.getid = GetIdFault::Silent;
    else if (val == "reset")
      f.getid = GetIdFault::Reset;
    else
      return false;
  } else if (key == "print-length") {
    // Parses straight into the field, and zero is refused.
    if (!ParseNumber(val, f.print_length) || f.print_length == 0)
      return false;
  } else {
    return false;
  }
  return true;
}

// Writes text to "<path>.tmp" and then renames it over path. On POSIX the rename replaces the
// target in one step when both names are on one filesystem, so a reader polling the file sees
// either the old content or the new, never a partial write. The tmp file is left behind when the
// rename fails.
bool WriteFileAtomically(const std::string &path, const std::string &text) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out)
      return false;
    out << text;
    if (!out.flush())
      return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

// Prints msg with the program prefix and returns exit status 2, so callers can write "return
// Fail(...)" directly from main.
int Fail(const std::string &msg) {
  fmt::print(stderr, "qm-simdev: {}\n", msg);
  return 2;
}

} // namespace

// Parses options, builds and starts the device, optionally starts the mDNS responder, then waits
// for signals. SIGUSR1 dumps the capture and waiting goes on. SIGTERM, SIGINT or SIGHUP stops the
// device, dumps once more and exits 0. Option and setup errors exit 2.
int main(int argc, char **argv) {
  std::string address = "127.0.0.1";
  uint64_t port = 30431;
  std::string port_file, profile_name = "default", model = "qm100",
                         id = "0123456789abcdef0123456789abcdef", capture_file;
  std::string waveform, din1, pacing;
  std::vector<std::string> sets, faults;
  // A zero chunk means the value passed straight into cfg.chunk_samples; its meaning is decided by
  // SimDevice.
  uint64_t din1_first = 0, din1_period = 0, din1_high = 0, chunk = 0, backlog = 64;
  // The have_* flags let an explicit 0 for a --din1-* option override the profile's value, while
  // an absent option leaves the profile's value alone.
  bool have_first = false, have_period = false, have_high = false, no_git = false, quiet = false;
  bool mdns = false;
  bool keep_sampling_size = false;
  bool split_answers = false;
  simdev::MdnsVariant mdns_variant = simdev::MdnsVariant::Normal;

  // The option codes start at 1000 so that getopt_long's own returns ('?' for an unknown option or
  // missing argument) cannot match a case.
  enum {
    kAddress = 1000,
    kPort,
    kPortFile,
    kProfile,
    kModel,
    kId,
    kWaveform,
    kDin1,
    kDin1First,
    kDin1Period,
    kDin1High,
    kPacing,
    kChunk,
    kSet,
    kNoGit,
    kBacklog,
    kFault,
    kCapture,
    kQuiet,
    kList,
    kHelp,
    kMdns,
    kKeepSamplingSize,
    kSplitAnswers
  };
  static const option kOptions[] = {
      {"address", required_argument, nullptr, kAddress},
      {"port", required_argument, nullptr, kPort},
      {"port-file", required_argument, nullptr, kPortFile},
      {"profile", required_argument, nullptr, kProfile},
      {"model", required_argument, nullptr, kModel},
      {"id", required_argument, nullptr, kId},
      {"waveform", required_argument, nullptr, kWaveform},
      {"din1", required_argument, nullptr, kDin1},
      {"din1-first", required_argument, nullptr, kDin1First},
      {"din1-period", required_argument, nullptr, kDin1Period},
      {"din1-high", required_argument, nullptr, kDin1High},
      {"pacing", required_argument, nullptr, kPacing},
      {"chunk-samples", required_argument, nullptr, kChunk},
      {"set", required_argument, nullptr, kSet},
      {"no-version-git", no_argument, nullptr, kNoGit},
      {"backlog", required_argument, nullptr, kBacklog},
      {"fault", required_argument, nullptr, kFault},
      {"capture-file", required_argument, nullptr, kCapture},
      {"quiet", no_argument, nullptr, kQuiet},
      {"list-profiles", no_argument, nullptr, kList},
      {"help", no_argument, nullptr, kHelp},
      {"mdns", optional_argument, nullptr, kMdns},
      {"keep-sampling-size", no_argument, nullptr, kKeepSamplingSize},
      {"split-answers", no_argument, nullptr, kSplitAnswers},
      {nullptr, 0, nullptr, 0},
  };
  int opt;
  // The short-option string is empty, so only the long options in kOptions are accepted.
  while ((opt = getopt_long(argc, argv, "", kOptions, nullptr)) != -1) {
    // optarg is null for no_argument options and for a bare --mdns without "=VARIANT", so arg is
    // empty in those cases.
    const std::string arg = optarg ? optarg : "";
    switch (opt) {
    case kAddress:
      address = arg;
      break;
    case kPort:
      // The range check comes before the later cast to uint16_t, which would otherwise wrap 70000
      // to 4464.
      if (!ParseNumber(arg, port) || port > 65535)
        return Fail("bad --port " + arg);
      break;
    case kPortFile:
      port_file = arg;
      break;
    case kProfile:
      profile_name = arg;
      break;
    case kModel:
      model = arg;
      break;
    case kId:
      id = arg;
      break;
    case kWaveform:
      waveform = arg;
      break;
    case kDin1:
      din1 = arg;
      break;
    case kDin1First:
      // The assignment inside the condition records whether the option was seen and parsed.
      if (!(have_first = ParseNumber(arg, din1_first)))
        return Fail("bad --din1-first");
      break;
    case kDin1Period:
      if (!(have_period = ParseNumber(arg, din1_period)))
        return Fail("bad --din1-period");
      break;
    case kDin1High:
      if (!(have_high = ParseNumber(arg, din1_high)))
        return Fail("bad --din1-high");
      break;
    case kPacing:
      pacing = arg;
      break;
    case kChunk:
      if (!ParseNumber(arg, chunk))
        return Fail("bad --chunk-samples");
      break;
    case kSet:
      sets.push_back(arg);
      break;
    case kNoGit:
      no_git = true;
      break;
    case kBacklog:
      // The cap keeps the later static_cast<int> exact.
      if (!ParseNumber(arg, backlog) || backlog > 4096)
        return Fail("bad --backlog");
      break;
    case kFault:
      // Fault texts are only collected here. They are checked after parsing, so a bad one is
      // reported even if it comes before a valid option.
      faults.push_back(arg);
      break;
    case kCapture:
      capture_file = arg;
      break;
    case kQuiet:
      quiet = true;
      break;
    case kList:
      // Exits at once, so options after --list-profiles or --help are never checked.
      for (auto name : simdev::ProfileNames())
        fmt::print("{}\n", name);
      return 0;
    case kHelp:
      fmt::print("{}", kUsage);
      return 0;
    case kKeepSamplingSize:
      keep_sampling_size = true;
      break;
    case kSplitAnswers:
      split_answers = true;
      break;
    case kMdns:
      mdns = true;
      // Without a value the variant stays Normal.
      if (!arg.empty() && !simdev::MdnsVariantFromName(arg, &mdns_variant))
        return Fail("bad --mdns " + arg);
      break;
    default:
      fmt::print(stderr, "{}", kUsage);
      return 2;
    }
  }
  // Any non-option word left over is refused.
  if (optind < argc)
    return Fail(fmt::format("unexpected argument {}", argv[optind]));
  auto profile = simdev::ProfileFromName(profile_name);
  if (!profile)
    return Fail("unknown profile " + profile_name);
  // Model and id are refused when empty or when they contain a space, tab, CR or LF.
  if (model.empty() || id.empty() || model.find_first_of(" \t\r\n") != std::string::npos ||
      id.find_first_of(" \t\r\n") != std::string::npos) {
    return Fail("--model and --id must be non-empty words");
  }

  // The profile gives the base configuration; the options below only override fields they name,
  // and empty option strings keep the profile's defaults.
  simdev::SimDeviceConfig cfg = simdev::MakeConfig(*profile, model, id);
  if (waveform == "sine")
    cfg.waveform = simdev::Waveform::Sine;
  else if (!waveform.empty() && waveform != "ramp")
    return Fail("bad --waveform " + waveform);
  if (din1 == "high")
    cfg.din1 = simdev::Din1Pattern::HeldHigh;
  else if (din1 == "low")
    cfg.din1 = simdev::Din1Pattern::HeldLow;
  else if (!din1.empty() && din1 != "square")
    return Fail("bad --din1 " + din1);
  if (have_first)
    cfg.din1_first_rise = din1_first;
  if (have_period)
    cfg.din1_period = din1_period;
  if (have_high)
    cfg.din1_high = din1_high;
  if (pacing == "realtime")
    cfg.pacing = simdev::Pacing::RealTime;
  else if (!pacing.empty() && pacing != "free")
    return Fail("bad --pacing " + pacing);
  cfg.chunk_samples = chunk;
  cfg.clamp_sampling_size = !keep_sampling_size;
  cfg.split_answers = split_answers;
  cfg.xml_version_git = !no_git;
  cfg.listen_backlog = static_cast<int>(backlog);

  // All faults are checked before the device is constructed, so a bad --fault exits without
  // building anything.
  simdev::Faults f;
  for (const auto &fault_text : faults) {
    if (!ApplyFault(f, fault_text))
      return Fail("bad --fault " + fault_text);
  }

  simdev::SimDevice dev(std::move(cfg));
  // The first ':' must come before the first '='. "qm100_adc:AIN0:raw=5" gives device "qm100_adc",
  // channel "AIN0", attribute "raw" and value "5". "qm100_adc:Save=1" has no second ':' before the
  // '=' and sets a device attribute instead. The value is everything after the first '=', so it
  // may itself contain ':' or '='.
  for (const auto &s : sets) {
    const size_t eq = s.find('=');
    const size_t c1 = s.find(':');
    if (eq == std::string::npos || c1 == std::string::npos || c1 > eq)
      return Fail("bad --set " + s);
    const std::string path = s.substr(0, eq), value = s.substr(eq + 1);
    const size_t c2 = path.find(':', c1 + 1);
    bool ok = c2 == std::string::npos
                  ? dev.SetAttr(path.substr(0, c1), path.substr(c1 + 1), value)
                  : dev.SetChannelAttr(path.substr(0, c1), path.substr(c1 + 1, c2 - c1 - 1),
                                       path.substr(c2 + 1), value);
    if (!ok)
      return Fail("no such attribute in --set " + s);
  }
  // Faults are installed after the --set values are applied, before Start.
  dev.SetFaults(f);

  // Signals are taken by sigwait; block them before any thread starts.
  sigset_t set;
  // SIGHUP is in the set too, so it also ends the wait loop below instead of taking its default
  // action.
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGUSR1);
  // New threads inherit this mask, so only the sigwait loop below receives these signals.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // Start returns the bound port, which is the real port when --port 0 asked for an ephemeral one,
  // or a negative errno that is negated for strerror.
  const int bound = dev.Start(address, static_cast<uint16_t>(port));
  if (bound < 0) {
    return Fail(fmt::format("cannot listen on {}:{}: {}", address, port, std::strerror(-bound)));
  }
  // The responder is always constructed but is started only with --mdns. Its destructor stops it
  // on every return path. It advertises the bound port rather than the requested one.
  simdev::MdnsResponderConfig mdns_cfg;
  mdns_cfg.address = address;
  mdns_cfg.model = model;
  mdns_cfg.machine_id = id;
  mdns_cfg.port = static_cast<uint16_t>(bound);
  mdns_cfg.variant = mdns_variant;
  simdev::MdnsResponder responder(mdns_cfg);
  if (mdns) {
    const int r = responder.Start();
    if (r < 0) {
      dev.Stop();
      return Fail(fmt::format("cannot answer mDNS on {}: {}", address, std::strerror(-r)));
    }
  }
  // The port file is written only after the listener and the mDNS responder are up, so a script
  // that waits for the file can connect at once.
  if (!port_file.empty() && !WriteFileAtomically(port_file, fmt::format("{}\n", bound))) {
    dev.Stop();
    return Fail("cannot write " + port_file);
  }
  if (!quiet) {
    fmt::print("qm-simdev {}-{} listening on {}:{}\n", model, id, address, bound);
    // The flush makes the line visible at once when stdout is a pipe and therefore fully buffered.
    std::fflush(stdout);
  }

  // Does nothing without --capture-file. A write failure is only reported, so the server keeps
  // running.
  auto dump = [&] {
    if (!capture_file.empty() && !WriteFileAtomically(capture_file, dev.DumpOutput())) {
      fmt::print(stderr, "qm-simdev: cannot write {}\n", capture_file);
    }
  };
  while (true) {
    int sig = 0;
    // A failed sigwait is simply retried.
    if (sigwait(&set, &sig) != 0)
      continue;
    if (sig == SIGUSR1) {
      dump();
      continue;
    }
    break;
  }
  // The device is stopped before the last dump, so the capture also holds output produced up to
  // shutdown.
  dev.Stop();
  dump();
  return 0;
}
