/*
 * Keeps one process-wide set of per-port counters and publishes them as the device's communication
 * diagnostics module. Diag_Open checks the named data and configuration modules and sizes the
 * ports from them. It writes each port's ten channel configurations and forces a first
 * publication. The Diag_Add* calls change counters under the critical section and then call
 * Diag_Publish. Diag_Publish copies the counters into local status and value arrays, takes a RESET
 * COUNTS request from the module, and writes all channels only when something differs from the
 * module. Diag_Close publishes every port's STATUS as 0 and drops the state.
 */
#include "scanner/qd_diag.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cdxlib/config/extdll.h"
#include "cdxlib/shm/datamodule.h"
#include "cdxlib/shm/drvtables.h"
#include "cdxlib/runtime/valwrite.h"
#include "cdxlib/sys/textutil.h"
#include "platform/sync.h"
#include "scanner/qd_state.h"

namespace {

// One row per channel of a port, in channel order; a digital row gives the state texts, while an
// analog row puts its units in high and leaves low null.
struct DiagChannel {
  const char* tag;
  const char* description;
  bool digital;
  const char* high;  // high state text, or units of an analog channel
  const char* low;
};

// Row i describes channel i+1 of every port, so i % kDiagChannelsPerPort finds the row of flat
// channel i; only rows 0 and 1 are digital.
constexpr DiagChannel kDiagTable[kDiagChannelsPerPort] = {
    {"ST", "STATUS", true, "ENABLED", "DISABLED"},          {"RS", "RESET COUNTS", true, "RESET", "NORESET"},
    {"RB", "RECEIVE BYTES", false, "BYTES", nullptr},       {"RP", "RECEIVE PACKETS", false, "PACKETS", nullptr},
    {"RT", "RECEIVE TIMEOUTS", false, "TIMEOUTS", nullptr}, {"RE", "RECEIVE COMM ERRORS", false, "ERRORS", nullptr},
    {"RC", "RECEIVE CRC ERRORS", false, "ERRORS", nullptr}, {"TB", "TRANSMIT BYTES", false, "BYTES", nullptr},
    {"TP", "TRANSMIT PACKETS", false, "PACKETS", nullptr},  {"TE", "TRANSMIT ERRORS", false, "ERRORS", nullptr},
};

// Everything here is guarded by cs. counters is indexed port x 10 + DiagCounter. status and values
// hold what the next publication writes. name is the 2-character prefix plus its terminator.
struct DiagState {
  bool active = false;
  bool published = false;  // the first publication forces its writes
  char name[3] = {};
  DataModuleHeader* module = nullptr;
  int ports = 0;
  uint32_t layout = 0;             // channels the module's arrays are laid out for
  std::vector<uint32_t> counters;  // ports x 10
  std::vector<uint32_t> status;    // ports x 10 channel words
  std::vector<float> values;       // ports x 10
  plat::CriticalSection cs;
};

// A function-local static, built on first use and shared by every Diag_ call.
DiagState& D() {
  static DiagState d;
  return d;
}

// The port name that the device's extension library gives for the
// diagnostics, or "" when there is none. The library is the one named after
// the device type, found as the configuration layer finds it (the loader's
// search path, then CDX_BIN; never the current directory, which is the
// device's configuration directory), and freed again before this returns.
// The entry gets the device record, which starts with the type name, and a
// buffer of kExPortNameSize bytes; what it leaves there counts as a name only
// when it is printable text.
std::string ExtensionPortName(const DeviceRecord& device) {
  // ExtDll_Load takes the type from a directory name cut at its last '_':
  // the trailing '_' keeps a type that holds one whole.
  const std::string type = cdxtext::FixedText(device.DeviceType, sizeof device.DeviceType);
  if (type.empty()) return std::string();
  void* lib = ExtDll_Load((type + "_").c_str());
  auto entry = reinterpret_cast<ExGetConfigPortFn>(ExtDll_Entry(lib, "Ex_Get_Config_Port"));
  char buffer[kExPortNameSize + 1] = {};
  const bool given = entry && entry(device.DeviceType, kExPortNameSize, buffer) >= 0;
  // The library is freed whether or not the entry was found or succeeded; whatever it gave is
  // already in buffer.
  ExtDll_Free(lib);
  if (!given) return std::string();
  std::string name = cdxtext::FixedText(buffer, kExPortNameSize);
  // Any control character, DEL included, rejects the whole name rather than being stripped; bytes
  // from 0x80 up are kept.
  for (char ch : name)
    if (uint8_t(ch) < 0x20 || uint8_t(ch) == 0x7f) return std::string();
  return name;
}

// " <port>" after a STATUS state text.
void AppendPortName(char* field, size_t width, const std::string& port) {
  const std::string text = cdxtext::FixedText(field, width) + " " + port;
  cdxtext::PutFixed(field, width, text.c_str());
}

}  // namespace

// Each record is zeroed first, so only type, tag, description, enable flag and state texts or
// units are set. The name is cut to 5 characters with both a number and a port, 9 with a number
// only, 8 with a port only and 12 with neither. Example: "pumpstation", number 3, port 2 gives
// PUMPS_3_002_RB for RECEIVE BYTES; port 0 is zero and so leaves the port out, giving
// PUMPSTATI_3_RB.
void Diag_MakeChannelNames(const char* deviceName, int deviceNumber, int port, ChannelConfig* channels) {
  char upper[13] = {};
  // At most 12 characters are copied, and the copy stops at a terminator; upper stays terminated
  // because its 13th byte is never written.
  for (int i = 0; i < 12 && deviceName[i]; ++i) upper[i] = char(std::toupper(uint8_t(deviceName[i])));
  for (int i = 0; i < kDiagChannelsPerPort; ++i) {
    const DiagChannel& t = kDiagTable[i];
    ChannelConfig& c = channels[i];
    std::memset(&c, 0, sizeof c);
    // STATUS and RESET COUNTS become digital outputs, the counters analog outputs.
    c.Type = t.digital ? kKindDO : kKindAO;
    char tag[64], desc[96];
    auto format = [&](char* out, size_t n, const char* text) {
      if (deviceNumber && port)
        std::snprintf(out, n, "%1.5s_%d_%03d_%s", upper, deviceNumber, port, text);
      else if (deviceNumber)
        std::snprintf(out, n, "%1.9s_%d_%s", upper, deviceNumber, text);
      else if (port)
        std::snprintf(out, n, "%1.8s_%03d_%s", upper, port, text);
      else
        std::snprintf(out, n, "%1.12s_%s", upper, text);
    };
    format(tag, sizeof tag, t.tag);
    format(desc, sizeof desc, t.description);
    Chan_SetTag(&c, tag);
    Chan_SetDescription(&c, desc);
    if (t.digital) {
      Chan_SetFlag(&c, kDiEnable, true);
      cdxtext::PutFixed(c.digital.HighStateText, sizeof c.digital.HighStateText, t.high);
      cdxtext::PutFixed(c.digital.LowStateText, sizeof c.digital.LowStateText, t.low);
    } else {
      Chan_SetFlag(&c, kAiEnable, true);
      Chan_SetUnits(&c, t.high);
    }
  }
}

// The record is matched by address, so device must point into the device table itself. The size
// check means, for example, that 3 devices need a data area of at least 2374 bytes.
const char* Diag_NameOf(const DeviceRecord* device) {
  if (Drv_OpenDeviceTable() != 0) return nullptr;
  DataModuleHeader* table = Drv_DeviceTable();
  int count = Drv_DeviceCount();
  if (!table || count <= 0) return nullptr;
  // The names follow the records: the table must hold 4 + 790 x count bytes.
  if (uint64_t(Scan_ModuleDataSize(table)) < 4 + 790ull * uint64_t(count)) return nullptr;
  for (int i = 0; i < count; ++i) {
    if (Drv_DeviceAt(i) != device) continue;
    const char* name = Drv_DeviceDiagPrefix(i);
    // An empty prefix counts as no diagnostics.
    return name && name[0] ? name : nullptr;
  }
  return nullptr;
}

void Diag_Open(DeviceRecord* device, const char* name) {
  DiagState& d = D();
  // Earlier diagnostics are closed first, so any failed check below leaves none active.
  if (d.active) Diag_Close();
  // Looked up before the modules are opened; the library is loaded and freed inside.
  const std::string portName = ExtensionPortName(*device);
  char prefix[3] = {name[0], name[1], 0};
  DataModuleHeader* module = Drv_OpenDataModule(prefix);
  DataModuleHeader* conf = Drv_OpenConfModule(prefix);
  if (!module || !conf) return;
  const uint8_t* data = reinterpret_cast<const uint8_t*>(module) + kDmDataOffset;
  uint16_t kind, count;
  std::memcpy(&kind, data + kPathOffValueKind, 2);
  std::memcpy(&count, data + kPathOffCount, 2);
  uint32_t size = Scan_ModuleDataSize(module);
  // Each channel takes a 4-byte status word and a 4-byte value after kPathOffStatus, hence 8 bytes
  // per channel; a data area no larger than kPathOffStatus fits none.
  uint32_t fits = size > kPathOffStatus ? (size - kPathOffStatus) / 8 : 0;
  uint32_t confFits = Scan_ModuleDataSize(conf) / sizeof(ChannelConfig);
  // The smallest of the header's count, what the data area fits and the configuration records.
  // Example: count 25, fits 30, confFits 25 gives 25 usable channels, 2 ports and 5 channels left
  // unused.
  uint32_t usable = count;
  if (usable > fits) usable = fits;
  if (usable > confFits) usable = confFits;
  // Only value kind 8 is accepted, and at least ten channels must be usable; nothing in the state
  // has changed yet when this returns.
  if (kind != 8 || usable < kDiagChannelsPerPort) return;

  plat::CsLock lock(d.cs);
  d.module = module;
  std::memcpy(d.name, prefix, 3);
  d.ports = int(usable / kDiagChannelsPerPort);
  // Diag_Publish places the float array after layout status words, so layout follows the data
  // module alone (count capped by fits) and not the configuration records.
  d.layout = count < fits ? count : fits;
  size_t n = size_t(d.ports) * kDiagChannelsPerPort;
  d.counters.assign(n, 0);
  d.status.assign(n, 0);
  d.values.assign(n, 0.0f);
  // Cleared so that the first Diag_Publish after this open forces its writes.
  d.published = false;

  auto* channels = reinterpret_cast<ChannelConfig*>(reinterpret_cast<uint8_t*>(conf) + kDmDataOffset);
  // The configuration module stays locked while every port's records, the port name and the stamp
  // are written, and DM_Notify is sent before it is let go.
  DM_Lock(conf);
  // Port 0's active counter takes the device's running flag; other ports start inactive until a
  // counter is added to them.
  d.counters[kDiagActive] = device->Running;
  for (int port = 0; port < d.ports; ++port) {
    Diag_MakeChannelNames(device->DeviceName, device->DeviceNumber, port,
                          channels + size_t(port) * kDiagChannelsPerPort);
    // 0x80 is set in every port's STATUS word; Diag_Publish changes only bit 0 of it.
    d.status[size_t(port) * kDiagChannelsPerPort] |= 0x80;
  }
  if (!portName.empty()) {
    ChannelConfig& status = channels[0];  // port 0's STATUS
    AppendPortName(status.digital.HighStateText, sizeof status.digital.HighStateText, portName);
    AppendPortName(status.digital.LowStateText, sizeof status.digital.LowStateText, portName);
  }
  TimeStamp now;
  Time_NowLocal(&now);
  std::memcpy(reinterpret_cast<uint8_t*>(module) + kDmDataOffset + kPathOffConfigStamp, &now, sizeof now);
  DM_Notify(conf, 0);
  DM_Unlock(conf);
  // Marked active only after setup, since Diag_Publish returns at once while inactive; this first
  // publication is forced.
  d.active = true;
  Diag_Publish();
}

// Runs under the critical section. The module lock covers only reading the module's words and
// computing the local state, and the value writes come after the lock is released.
void Diag_Publish() {
  DiagState& d = D();
  plat::CsLock lock(d.cs);
  if (!d.active || !d.module) return;
  uint8_t* data = reinterpret_cast<uint8_t*>(d.module) + kDmDataOffset;
  auto* words = reinterpret_cast<uint32_t*>(data + kPathOffStatus);
  // The values follow layout status words, not n, so channels between n and layout are skipped.
  auto* values = reinterpret_cast<float*>(data + kPathOffStatus + 4u * d.layout);
  const size_t n = size_t(d.ports) * kDiagChannelsPerPort;
  bool changed = !d.published;
  DM_Lock(d.module);
  for (int port = 0; port < d.ports; ++port) {
    size_t base = size_t(port) * kDiagChannelsPerPort;
    uint32_t* c = &d.counters[base];
    // Only bit 0 of STATUS is driven, from the port's active counter; the other bits are kept.
    d.status[base] = (d.status[base] & ~1u) | (c[kDiagActive] != 0 ? 1u : 0u);
    if (words[base + 1] & 1u) {
      // Reset from outside: the counts start again; the port stays active.
      for (int k = kDiagReset; k < kDiagChannelsPerPort; ++k) c[k] = 0;
      // The local RESET bit now differs from the module's set bit, so the comparison below writes,
      // and RESET COUNTS goes back to 0. For example, an outside write of 1 zeroes counts 1..9 and
      // is then itself written back as 0.
      d.status[base + 1] &= ~1u;
    }
    // Each count is published as a float, so counts above 16777216 are rounded.
    for (int k = 0; k < kDiagChannelsPerPort; ++k) d.values[base + k] = float(c[k]);
  }
  // Stops at the first difference: digital channels compare bit 0 only, analog channels the float
  // value.
  for (size_t i = 0; i < n && !changed; ++i) {
    bool digital = kDiagTable[i % kDiagChannelsPerPort].digital;
    if (digital ? ((words[i] ^ d.status[i]) & 1u) != 0 : values[i] != d.values[i]) changed = true;
  }
  DM_Unlock(d.module);
  if (!changed) return;
  int force = d.published ? 0 : 1;
  // All n channels are written from channel 1, digital words and then analog values, under the
  // 2-character module name.
  Val_WriteDigitalEx(force, 1, d.name, 1, int(n), d.status.data(), nullptr, nullptr);
  Val_WriteAnalogEx(force, 1, d.name, 1, int(n), d.values.data(), nullptr, nullptr);
  d.published = true;
}

// Every port's active counter is zeroed under the lock. Then Diag_Publish, which takes the lock
// itself, writes STATUS 0 before the state is dropped.
void Diag_Close() {
  DiagState& d = D();
  {
    plat::CsLock lock(d.cs);
    if (!d.active) return;
    for (int port = 0; port < d.ports; ++port) d.counters[size_t(port) * kDiagChannelsPerPort] = 0;
  }
  Diag_Publish();
  plat::CsLock lock(d.cs);
  d.active = false;
  d.module = nullptr;
  d.ports = 0;
  d.counters.clear();
  d.status.clear();
  d.values.clear();
}

// Diag_Open reads only name[0] and name[1], so a two-byte copy taken before Diag_Close is enough.
void Diag_ReopenIfNamed(DeviceRecord* device) {
  const char* name = Diag_NameOf(device);
  if (!name) return;
  char copy[2] = {name[0], name[1]};
  Diag_Close();
  Diag_Open(device, copy);
}

// channel is 1-based, and only 3..10 are counted. STATUS and RESET COUNTS, ports outside
// 0..ports-1 and calls while inactive are ignored. Example: port 2, channel 3, amount 50 adds 50
// to counters[22] and to counters[2], and sets counters[20] to 1. Counts wrap at 2^32.
void Diag_AddToCounter(int port, uint32_t amount, int channel) {
  DiagState& d = D();
  {
    plat::CsLock lock(d.cs);
    if (!d.active || port < 0 || port >= d.ports || channel < 3 || channel > kDiagChannelsPerPort) return;
    int k = channel - 1;
    d.counters[size_t(port) * kDiagChannelsPerPort + k] += amount;
    // Port 0 carries the total of all ports; an addition to port 0 itself is counted once.
    if (port != 0) d.counters[size_t(k)] += amount;
    // Only this port is marked active; port 0's STATUS keeps its own flag.
    d.counters[size_t(port) * kDiagChannelsPerPort + kDiagActive] = 1;
  }
  // Published after the lock is released, since Diag_Publish takes it again; every addition can
  // cause a write.
  Diag_Publish();
}

// Channel numbers 3..10 are kDiagRxBytes..kDiagTxErrors plus one.
void Diag_AddRxBytes(int port, uint32_t n) { Diag_AddToCounter(port, n, 3); }
void Diag_AddRxPackets(int port, uint32_t n) { Diag_AddToCounter(port, n, 4); }
void Diag_AddRxTimeouts(int port, uint32_t n) { Diag_AddToCounter(port, n, 5); }
void Diag_AddRxCommErrors(int port, uint32_t n) { Diag_AddToCounter(port, n, 6); }
void Diag_AddRxCrcErrors(int port, uint32_t n) { Diag_AddToCounter(port, n, 7); }
void Diag_AddTxBytes(int port, uint32_t n) { Diag_AddToCounter(port, n, 8); }
void Diag_AddTxPackets(int port, uint32_t n) { Diag_AddToCounter(port, n, 9); }
void Diag_AddTxErrors(int port, uint32_t n) { Diag_AddToCounter(port, n, 10); }

// Read without taking the critical section.
int Diag_PortCount() { return D().ports; }
