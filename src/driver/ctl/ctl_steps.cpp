/*
 * Turns textual steps into driver requests and plug and play events, and hands back one JSON line
 * for each step run. ParseStep checks a step against the verb table, and the later code relies on
 * those checks when it reads numbers without testing them again. Session::Run executes a parsed
 * step on the calling thread or, for a background step, on a thread of its own; Execute picks the
 * action, and the request verbs go through Ioctl and Expand. The mutex guards the handles, cached
 * configurations, ports and background threads that concurrent steps share.
 */
#include "driver/ctl/ctl_steps.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <set>

#include "common/format.h"
#include "common/tick.h"
#include "driver/control_interface.h"

namespace tarnoset::orvask::ctl {

namespace {

// Bounds the "unanswered" step, so that a request that never reaches the device cannot hang the
// run.
constexpr uint32_t kUnansweredLimitMs = 10000;

using namespace kernel;

// The word limits count plain arguments after the verb; key=value options are counted apart and
// must be named in the set.
struct Verb {
  const char* name;
  size_t minWords;
  size_t maxWords;
  std::set<std::string> options;
};

// ParseStep accepts just these verbs. A new row also needs its branch in Execute, which otherwise
// falls through and returns an untouched result.
const std::vector<Verb>& Verbs() {
  static const std::vector<Verb> verbs = {
      {"list", 0, 0, {}},
      {"open", 0, 1, {}},
      {"close", 0, 0, {"h"}},
      {"ioctl", 1, 1, {"in", "out", "h"}},
      {"timeout", 1, 1, {"h"}},
      {"dnload", 1, 2, {"h"}},
      {"upload", 1, 1, {"out", "h"}},
      {"getstatus", 0, 0, {"out", "h"}},
      {"getstate", 0, 0, {"out", "h"}},
      {"clrstatus", 0, 0, {"h"}},
      {"abort", 0, 0, {"h"}},
      {"detach", 0, 0, {"h"}},
      {"pnp", 1, 2, {"dev"}},
      {"plug", 0, 0, {}},
      {"unplug", 0, 0, {"dev"}},
      {"wait", 1, 1, {}},
      {"unanswered", 1, 1, {}},
      {"join", 0, 0, {}},
  };
  return verbs;
}

// Pnp ends in a plain else that asks for the description text, so an event added here without a
// branch there would be answered as "text-description".
const std::set<std::string> kPnpEvents = {
    "start",         "stop",          "remove",   "query-stop",   "cancel-stop",   "stop-device",      "query-remove",
    "cancel-remove", "remove-device", "surprise", "capabilities", "text-location", "text-description", "power-system",
    "power-device",  "system-control"};

// Base 0 lets the prefix choose the radix: "16" and "0x10" are both 16, while "010" is 8. The
// whole text must be consumed, so "12ms" is refused.
std::optional<uint64_t> Number(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
  // strtoull accepts a minus sign and wraps the value to a huge positive one, hence the separate
  // test.
  if (*end != '\0' || text[0] == '-') return std::nullopt;
  return value;
}

bool HexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Hex digits in pairs, with "@config" anywhere between bytes; "-" is empty.
bool ValidInput(const std::string& text) {
  if (text == "-") return true;
  for (size_t i = 0; i < text.size();) {
    if (text.compare(i, 7, "@config") == 0) {
      i += 7;
    } else if (i + 1 < text.size() && HexDigit(text[i]) && HexDigit(text[i + 1])) {
      i += 2;
    } else {
      // Reached on a stray character or an unpaired digit: "0100@configff" passes, "010" fails at
      // its last digit.
      return false;
    }
  }
  return true;
}

// Tries the full name, then the name without its prefix, then a number: "IOCTL_DFU_ABORT",
// "DFU_ABORT" and "0x222044" all give the same code.
std::optional<uint32_t> Code(const std::string& text) {
  if (auto code = ControlCodeByName(text)) return code;
  if (auto code = ControlCodeByName("IOCTL_" + text)) return code;
  const auto number = Number(text);
  if (!number || *number > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<uint32_t>(*number);
}

// The value is dereferenced unchecked; ParseStep has already refused a step whose numeric option
// does not parse.
size_t OptionNumber(const Step& step, const char* key, size_t fallback) {
  auto it = step.options.find(key);
  return it == step.options.end() ? fallback : static_cast<size_t>(*Number(it->second));
}

}  // namespace

// On failure the result is empty and *error holds the reason; on success *error is left as it was.
std::optional<Step> ParseStep(const std::string& text, std::string* error) {
  Step step;
  step.text = text;
  std::vector<std::string> words;
  std::string word;
  // The added space ends the last word, which would otherwise never be stored. Commas separate
  // like blanks, so "dnload 0,ff" has two arguments.
  for (char c : text + " ") {
    if (c == ' ' || c == '\t' || c == ',') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (!words.empty() && words.front() == "bg") {
    step.background = true;
    words.erase(words.begin());
  }
  if (words.empty()) {
    *error = "empty step";
    return std::nullopt;
  }
  step.verb = words.front();
  const Verb* verb = nullptr;
  for (const Verb& v : Verbs()) {
    if (step.verb == v.name) verb = &v;
  }
  if (verb == nullptr) {
    *error = "unknown step '" + step.verb + "'";
    return std::nullopt;
  }
  for (size_t i = 1; i < words.size(); ++i) {
    // The first equals sign splits key from value, and options may stand anywhere after the verb.
    // When a key is repeated, the last value wins.
    const size_t equals = words[i].find('=');
    if (equals == std::string::npos) {
      step.words.push_back(words[i]);
      continue;
    }
    const std::string key = words[i].substr(0, equals);
    if (!verb->options.count(key)) {
      *error = "'" + step.verb + "' takes no option '" + key + "'";
      return std::nullopt;
    }
    step.options[key] = words[i].substr(equals + 1);
  }
  if (step.words.size() < verb->minWords || step.words.size() > verb->maxWords) {
    *error = "wrong number of arguments for '" + step.verb + "'";
    return std::nullopt;
  }
  for (const auto& [key, value] : step.options) {
    // "in" is the one option that holds bytes; the others (out, h, dev) must be numbers.
    if (key == "in" ? !ValidInput(value) : !Number(value).has_value()) {
      *error = "bad value for '" + key + "': " + value;
      return std::nullopt;
    }
  }
  const std::string& first = step.words.empty() ? std::string() : step.words.front();
  bool ok = true;
  if (step.verb == "ioctl") ok = Code(first).has_value();
  if (step.verb == "open" && !step.words.empty()) ok = Number(first).has_value();
  if (step.verb == "timeout" || step.verb == "wait" || step.verb == "unanswered") ok = Number(first).has_value();
  if (step.verb == "dnload" || step.verb == "upload") {
    const auto block = Number(first);
    // The block number travels as two bytes, and Execute formats its high byte without a mask, so
    // larger values have to stop here.
    ok = block && *block <= 0xFFFF;
    if (ok && step.words.size() > 1) ok = ValidInput(step.words[1]);
  }
  if (step.verb == "pnp") {
    ok = kPnpEvents.count(first) != 0;
    // The power events need the target state as a second word; the table alone would let them
    // through with one.
    if (ok && (first == "power-system" || first == "power-device"))
      ok = step.words.size() == 2 && Number(step.words[1]);
  }
  if (!ok) {
    *error = "bad argument in '" + text + "'";
    return std::nullopt;
  }
  return step;
}

// The cast keeps the bit pattern, so a negative status prints as its usual code, such as
// 0xC00000B5.
std::string StatusText(int32_t status) { return Format("0x%08X", static_cast<uint32_t>(status)); }

std::string HexText(const std::vector<uint8_t>& bytes) {
  std::string text;
  for (uint8_t b : bytes) text += Format("%02x", b);
  return text;
}

// ordered_json keeps the keys in the order they are added here; a plain json object would sort
// them by name.
std::string ResultJson(const Step& step, const StepResult& result) {
  nlohmann::ordered_json line;
  line["step"] = step.text;
  line["status"] = StatusText(result.status);
  line["bytes"] = result.bytes;
  line["out"] = HexText(result.out);
  if (step.verb == "list") line["paths"] = result.paths;
  return line.dump();
}

// sim may be null, in which case "plug" and "unplug" answer STATUS_NOT_SUPPORTED; plug is called
// just when there is a sim.
Session::Session(DriverHost& host, usb::InProcessBackend* sim,
                 std::function<std::shared_ptr<sim::UsbDeviceModel>()> plug)
    : host_(host), sim_(sim), plug_(std::move(plug)) {}

// Background steps hold raw pointers to the handles, so they have to end before the handles are
// destroyed.
Session::~Session() {
  Join();
  std::lock_guard lock(mutex_);
  handles_.clear();
}

// The threads are moved out under the lock but joined without it: a running step takes the same
// mutex to find its handle, and joining while holding it would deadlock.
void Session::Join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(background_);
  }
  for (std::thread& t : threads) t.join();
}

void Session::Run(const Step& step, const std::function<void(const std::string&)>& print) {
  // Tested before the background flag, so "bg join" also runs on the caller's thread and no
  // background thread tries to join itself.
  if (step.verb == "join") {
    Join();
    print(ResultJson(step, {}));
    return;
  }
  if (!step.background) {
    print(ResultJson(step, Execute(step)));
    return;
  }
  std::lock_guard lock(mutex_);
  // The step and the printer are copied, since the caller's may be gone before the thread ends.
  // The line is printed when the step ends, so it can come after those of later steps, and print
  // must stand calls from several threads.
  background_.emplace_back([this, step, print] { print(ResultJson(step, Execute(step))); });
}

// Without h= the newest handle is taken: after three opens that is number 2. The empty test comes
// first because size() - 1 would wrap. Closed handles keep their place, so callers still check
// IsOpen.
FileHandle* Session::Handle(const Step& step) {
  std::lock_guard lock(mutex_);
  if (handles_.empty()) return nullptr;
  const size_t index = OptionNumber(step, "h", handles_.size() - 1);
  return index < handles_.size() ? handles_[index].get() : nullptr;
}

// Expects text that passed ValidInput. Each "@config" is replaced by the configuration descriptor
// of this handle's device, fetched on first use and then cached by handle.
bool Session::Expand(const std::string& text, FileHandle* handle, std::vector<uint8_t>* bytes) {
  bytes->clear();
  if (text == "-") return true;
  for (size_t i = 0; i < text.size();) {
    if (text.compare(i, 7, "@config") == 0) {
      std::vector<uint8_t> config;
      {
        // Held for the lookup alone; the request below runs unlocked so that other steps can go on
        // while it is under way.
        std::lock_guard lock(mutex_);
        auto it = configs_.find(handle);
        if (it != configs_.end()) config = it->second;
      }
      if (config.empty()) {
        // Read once after the open, as the application does.
        std::vector<uint8_t> out(65535);
        const IoResult result = host_.io().DeviceIoControl(*handle, IOCTL_GET_CONFIGURATION_DESCRIPTORS, {}, out);
        // A configuration descriptor's own header is 9 bytes, so anything shorter is unusable. A
        // failure is not cached, and the next step that needs it asks again.
        if (!NT_SUCCESS(result.status) || result.bytes < 9) return false;
        config.assign(out.begin(), out.begin() + static_cast<ptrdiff_t>(result.bytes));
        std::lock_guard lock(mutex_);
        configs_[handle] = config;
      }
      bytes->insert(bytes->end(), config.begin(), config.end());
      i += 7;
    } else {
      bytes->push_back(static_cast<uint8_t>(std::strtoul(text.substr(i, 2).c_str(), nullptr, 16)));
      i += 2;
    }
  }
  return true;
}

StepResult Session::Ioctl(const Step& step, uint32_t code, const std::string& input, size_t outLength) {
  StepResult result;
  FileHandle* handle = Handle(step);
  if (handle == nullptr || !handle->IsOpen()) {
    result.status = STATUS_INVALID_PARAMETER;
    return result;
  }
  std::vector<uint8_t> in;
  if (!Expand(input, handle, &in)) {
    result.status = STATUS_UNSUCCESSFUL;
    return result;
  }
  std::vector<uint8_t> out(outLength);
  const IoResult io = host_.io().DeviceIoControl(*handle, code, in, out);
  result.status = io.status;
  result.bytes = io.bytes;
  // Cuts the buffer to what arrived: an upload with room for 4096 bytes that brings 64 shows 64.
  // The minimum keeps a larger reported count from padding the output.
  out.resize(std::min<size_t>(out.size(), io.bytes));
  result.out = std::move(out);
  return result;
}

// Runs one step to its end on the calling thread, for foreground and background steps alike.
// Numbers are dereferenced on the strength of ParseStep's checks.
StepResult Session::Execute(const Step& step) {
  StepResult result;
  const std::string first = step.words.empty() ? std::string() : step.words.front();
  // Low byte first, as DfuTransferInput lays it out: block 258 (0x0102) becomes "0201".
  auto block = [&]() {
    return Format("%02x%02x", static_cast<unsigned>(*Number(first) & 0xFF), static_cast<unsigned>(*Number(first) >> 8));
  };
  const std::string& verb = step.verb;
  if (verb == "list") {
    result.paths = host_.Interfaces();
    result.bytes = result.paths.size();
  } else if (verb == "open") {
    const std::vector<std::string> paths = host_.Interfaces();
    const size_t index = first.empty() ? 0 : static_cast<size_t>(*Number(first));
    if (index >= paths.size()) {
      result.status = STATUS_OBJECT_NAME_NOT_FOUND;
      return result;
    }
    auto handle = std::make_unique<FileHandle>();
    result.status = host_.io().OpenDevice(paths[index], handle.get());
    if (NT_SUCCESS(result.status)) {
      std::lock_guard lock(mutex_);
      result.bytes = handles_.size();  // the handle's number for h=
      handles_.push_back(std::move(handle));
    }
  } else if (verb == "close") {
    FileHandle* handle = Handle(step);
    // The closed object stays in the list, so the numbers of the other handles do not shift and a
    // background step's pointer still points to an object.
    result.status = handle != nullptr && handle->IsOpen() ? host_.io().Close(*handle) : STATUS_INVALID_PARAMETER;
    std::lock_guard lock(mutex_);
    configs_.erase(handle);
  } else if (verb == "ioctl") {
    auto in = step.options.find("in");
    result = Ioctl(step, *Code(first), in == step.options.end() ? "-" : in->second, OptionNumber(step, "out", 0));
  } else if (verb == "timeout") {
    // The input is a single byte, so 255 is the largest number that arrives unchanged.
    result = Ioctl(step, IOCTL_SET_READ_TIMEOUT, Format("%02x", static_cast<unsigned>(*Number(first) & 0xFF)), 0);
  } else if (verb == "dnload") {
    result = Ioctl(step, IOCTL_DFU_DNLOAD, block() + "@config" + (step.words.size() > 1 ? step.words[1] : ""), 0);
  } else if (verb == "upload") {
    result = Ioctl(step, IOCTL_DFU_UPLOAD, block() + "@config", OptionNumber(step, "out", 4096));
  } else if (verb == "getstatus") {
    result = Ioctl(step, IOCTL_DFU_GETSTATUS, "@config", OptionNumber(step, "out", 6));
  } else if (verb == "getstate") {
    result = Ioctl(step, IOCTL_DFU_GETSTATE, "@config", OptionNumber(step, "out", 1));
  } else if (verb == "clrstatus" || verb == "abort" || verb == "detach") {
    const uint32_t code = verb == "clrstatus" ? IOCTL_DFU_CLRSTATUS
                          : verb == "abort"   ? IOCTL_DFU_ABORT
                                              : IOCTL_DFU_DETACH;
    result = Ioctl(step, code, "@config", 0);
  } else if (verb == "pnp") {
    result = Pnp(step);
  } else if (verb == "plug") {
    if (sim_ == nullptr) {
      result.status = STATUS_NOT_SUPPORTED;
      return result;
    }
    const uint32_t port = sim_->Plug(plug_());
    // Returns once plug and play work has settled, so that the next step does not race the
    // arrival.
    host_.kernel().pnp().WaitIdle();
    std::lock_guard lock(mutex_);
    ports_.push_back(port);
    result.bytes = ports_.size() - 1;
  } else if (verb == "unplug") {
    std::lock_guard lock(mutex_);
    const size_t index = OptionNumber(step, "dev", 0);
    if (sim_ == nullptr || index >= ports_.size()) {
      result.status = sim_ == nullptr ? STATUS_NOT_SUPPORTED : STATUS_NO_SUCH_DEVICE;
      return result;
    }
    sim_->Unplug(ports_[index]);
    // Later ports move down: after unplugging 0 of two, the former 1 is 0. These numbers index the
    // session's own plugs, whereas dev= on a "pnp" step indexes the manager's device list.
    ports_.erase(ports_.begin() + static_cast<ptrdiff_t>(index));
    host_.kernel().pnp().WaitIdle();
  } else if (verb == "wait") {
    SleepMs(static_cast<uint32_t>(*Number(first)));
  } else if (verb == "unanswered") {
    // A request held by the device is the moment a script means when it
    // aborts or unplugs "during" a transfer; waiting for it instead of a
    // fixed time keeps the order of events certain.
    if (!unanswered_) {
      result.status = STATUS_NOT_SUPPORTED;
      return result;
    }
    const uint64_t wanted = *Number(first);
    const uint32_t start = TickCount();
    while (unanswered_() < wanted && TicksSince(start) < kUnansweredLimitMs) SleepMs(1);
    // Read afresh after the loop, so a count reached at the last moment still passes; one that
    // stays short reports STATUS_TIMEOUT together with the number seen.
    result.bytes = unanswered_();
    if (result.bytes < wanted) result.status = STATUS_TIMEOUT;
  }
  return result;
}

// Sends one event to a physical device picked by its place in the current list, which can change
// as devices come and go. A surprise removal has no status to report, so the result keeps its
// initial one.
StepResult Session::Pnp(const Step& step) {
  StepResult result;
  PnpManager& pnp = host_.kernel().pnp();
  const std::vector<DeviceObject*> devices = pnp.PhysicalDevices();
  const size_t index = OptionNumber(step, "dev", 0);
  if (index >= devices.size()) {
    result.status = STATUS_NO_SUCH_DEVICE;
    return result;
  }
  DeviceObject* pdo = devices[index];
  const std::string& event = step.words.front();
  const uint32_t state = step.words.size() > 1 ? static_cast<uint32_t>(*Number(step.words[1])) : 0;
  if (event == "start")
    result.status = pnp.Start(pdo);
  else if (event == "stop")
    result.status = pnp.Stop(pdo);
  else if (event == "remove")
    result.status = pnp.Remove(pdo);
  else if (event == "query-stop")
    result.status = pnp.Send(pdo, IRP_MN_QUERY_STOP_DEVICE);
  else if (event == "cancel-stop")
    result.status = pnp.Send(pdo, IRP_MN_CANCEL_STOP_DEVICE);
  else if (event == "stop-device")
    result.status = pnp.Send(pdo, IRP_MN_STOP_DEVICE);
  else if (event == "query-remove")
    result.status = pnp.Send(pdo, IRP_MN_QUERY_REMOVE_DEVICE);
  else if (event == "cancel-remove")
    result.status = pnp.Send(pdo, IRP_MN_CANCEL_REMOVE_DEVICE);
  else if (event == "remove-device")
    result.status = pnp.Send(pdo, IRP_MN_REMOVE_DEVICE);
  else if (event == "surprise")
    pnp.SurpriseRemove(pdo);
  else if (event == "system-control")
    result.status = pnp.SystemControl(pdo, IRP_MN_REGINFO);
  else if (event == "power-system")
    result.status = pnp.Power(pdo, IRP_MN_SET_POWER, SystemPowerStateType, state);
  else if (event == "power-device")
    result.status = pnp.Power(pdo, IRP_MN_SET_POWER, DevicePowerStateType, state);
  else if (event == "capabilities") {
    DeviceCapabilities caps;
    result.status = pnp.QueryCapabilities(pdo, &caps);
    // Two bytes in this order, so "0100" in the output means surprise removal is allowed and the
    // device is not removable.
    result.out = {static_cast<uint8_t>(caps.SurpriseRemovalOK), static_cast<uint8_t>(caps.Removable)};
    result.bytes = result.out.size();
  } else {
    std::u16string text;
    result.status = pnp.QueryDeviceText(
        pdo, event == "text-location" ? DeviceTextLocationInformation : DeviceTextDescription, 0x409, &text);
    // The text goes out as narrow bytes, which ResultJson prints in hex: "USB" shows as 555342.
    const std::string narrow = Narrow(text);
    result.out.assign(narrow.begin(), narrow.end());
    result.bytes = result.out.size();
  }
  return result;
}

}  // namespace tarnoset::orvask::ctl
