/*
 * Writes ranges of digital states or analog values into a driver's values module on behalf of
 * processes other than its owner. Prepare runs every check first and fills a Target; RunWrite then
 * optionally locks the module and, for kind 1, attaches alarm handling and marks the module
 * pending before it runs a per-channel step. After the step it flushes logger triggers and
 * notifies waiters, or for other kinds signals the owner. The per-channel steps skip unchanged
 * good channels unless forced; for kind 1 they rebuild the status word through AnnounceAlarm,
 * CountEventChange and EvaluateAnalog. Two process-wide flags decide whether the final
 * notification skips the writer.
 */
#include "cdxlib/runtime/valwrite.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "cdxlib/runtime/alarms.h"
#include "cdxlib/records/chanconfig.h"
#include "cdxlib/shm/datamodule.h"
#include "cdxlib/shm/drvtables.h"
#include "cdxlib/shm/signals.h"
#include "platform/error.h"

namespace {

// Read once per write when RunWrite is called and set only through Val_SetNotifyOthersOnly; no
// lock guards it.
bool g_notifyOthersDigital = false;
bool g_notifyOthersAnalog = false;

// Channel kinds a write may touch.
constexpr uint8_t kWritableDigital = kKindDO;
// A channel whose configured Type is not the writable kind is skipped silently; the write still
// returns 0.
constexpr uint8_t kWritableAnalog = kKindAO;

// Flag word bits (the little-endian u32 at byte 28 of a ChannelConfig).
namespace dflag {
// kAlarmState and kEventState give the digital state (bit set = 1, clear = 0) at which the alarm
// or event is active.
constexpr uint32_t kEnable = 0x1, kAlarmDriveCommon = 0x2, kEventEnable = 0x4, kAlarmEnable = 0x8, kEventState = 0x10,
                   kAlarmState = 0x20;
}
namespace aflag {
// Each analog side has its own enable, deadband and drive-common bits; warnings have only enable
// bits and borrow the alarm deadbands and priorities.
constexpr uint32_t kEnable = 0x1, kEventEnable = 0x2, kHighAlarmEnable = 0x4, kHighAlarmDeadbandEnable = 0x8,
                   kHighAlarmDriveCommon = 0x10, kLowAlarmEnable = 0x20, kLowAlarmDeadbandEnable = 0x40,
                   kLowAlarmDriveCommon = 0x80, kSigChangeEnable = 0x100, kHighWarningEnable = 0x800,
                   kLowWarningEnable = 0x1000;
}

// memcpy reads the four flag bytes without needing alignment; the word is taken in host byte
// order.
uint32_t FlagWord(const ChannelConfig& c) {
  uint32_t w;
  std::memcpy(&w, c.Flags, 4);
  return w;
}

uint8_t* DataOf(DataModuleHeader* m) { return reinterpret_cast<uint8_t*>(m) + kDmDataOffset; }

// Everything one write works on, found and checked before anything changes.
struct Target {
  DataModuleHeader* values = nullptr;
  uint8_t* data = nullptr;
  // Drv_GetKind's result; only kind 1 evaluates alarms and notifies, every other kind signals the
  // owner.
  int kind = 0;
  // From the values header; it bounds the range check and places the float and record arrays.
  int channels = 0;
  const uint8_t* conf = nullptr;  // ChannelConfig records, channel 1 first
  bool records = false;           // value records are filled (analog)
};

// The checks of both write kinds. 0 with *t filled, or -1 with the error set.
int Prepare(const char* prefix, int first, int last, bool analog, Target* t) {
  // A prefix needs at least two characters; null, "" and one-character prefixes fail with 87.
  if (!prefix || !prefix[0] || !prefix[1]) return plat::Fail(plat::kErrInvalidParameter), -1;
  t->values = Drv_OpenDataModule(prefix);
  if (!t->values) return plat::Fail(0), -1;
  t->kind = Drv_GetKind(prefix);
  if (t->kind == -1) return plat::Fail(0), -1;
  t->data = DataOf(t->values);
  const uint32_t valuesSize = DM_DataBound(t->values);
  // The header must fit before channelCount and valueKind are read from it.
  if (valuesSize < kDrvValueWordsOffset) return plat::Fail(plat::kErrBadNetName), -1;
  const auto* head = reinterpret_cast<const DriverValuesHeader*>(t->data);
  t->channels = head->channelCount;
  // first > last is refused too, so an empty range is an error rather than a no-op.
  if (first < 1 || last < 1 || first > t->channels || last > t->channels || first > last) {
    return plat::Fail(plat::kErrBadNetName), -1;
  }
  uint32_t valueKind = head->valueKind;
  if (analog) {
    if (valueKind != 8) return plat::Fail(plat::kErrBadNetName), -1;
    const int rec = Drv_UsesValueRecords(prefix);
    if (rec == -1) return plat::Fail(0), -1;
    t->records = rec > 0;
  } else if (valueKind != 8) {
    // The size check below then asks only for the status words, since a digital write touches
    // nothing else.
    valueKind = 4;  // a digital write reads only the words
  }
  const uint32_t n = static_cast<uint32_t>(t->channels);
  // This single check covers every address that WordOf, ValueOf and RecordOf can form for channels
  // 1..channels.
  if (valuesSize < Drv_ValuesDataSize(n, valueKind, t->records)) {
    return plat::Fail(plat::kErrBadNetName), -1;
  }
  DataModuleHeader* conf = Drv_OpenConfModule(prefix);
  if (!conf) return plat::Fail(0), -1;
  // Each channel's config record must fit, so ConfigOf never reads past the conf module's data.
  if (DM_DataBound(conf) < n * kDrvChannelConfigSize) return plat::Fail(plat::kErrBadNetName), -1;
  t->conf = DataOf(conf);
  return 0;
}

// Channels are 1-based; the copy avoids depending on the record's alignment in the module.
ChannelConfig ConfigOf(const Target& t, int channel) {
  ChannelConfig c;
  std::memcpy(&c, t.conf + kDrvChannelConfigSize * (channel - 1), sizeof c);
  return c;
}

// The layout is n status words, then n floats, then n value records. For channel 3 of 10 the word
// is at kDrvValueWordsOffset + 8, the float at +48, and the record at +80 + 2 ×
// kDrvValueRecordSize.
uint32_t* WordOf(const Target& t, int channel) {
  return reinterpret_cast<uint32_t*>(t.data + kDrvValueWordsOffset) + (channel - 1);
}

float* ValueOf(const Target& t, int channel) {
  return reinterpret_cast<float*>(t.data + kDrvValueWordsOffset + 4u * t.channels) + (channel - 1);
}

uint8_t* RecordOf(const Target& t, int channel) {
  return t.data + kDrvValueWordsOffset + 8u * t.channels + kDrvValueRecordSize * (channel - 1);
}

struct Names {
  const char* computer;
  const char* user;
};

// The alarm messages of one channel's alarm change: when the alarm was
// active and is no more, or changed side, the clear of the old state goes
// first; then the raise of the new one. Returns the new word (0x002 and
// 0x040 set for a raise without delay).
uint32_t AnnounceAlarm(int index, uint32_t old, uint32_t w, int driveCommon, int priority, int delay,
                       const Names& names, float value) {
  // Example: old 0x804 (high alarm) and new 0x800 (low alarm) is a change of side, so the high
  // alarm is cleared with the old word and the low one is raised.
  const bool changed = ((w ^ old) & kValAlarm) || ((w & kValAlarm) && ((w ^ old) & kValAlarmHigh));
  if (!changed) return w;
  if (old & kValAlarm) Alm_SendAlarmClearMsg(index, old, names.computer, names.user, &value);
  if (w & kValAlarm) {
    if (delay == 0) {
      // kValNoDelay is set before the send so the message carries it; kValNoDelayReported is added
      // only after the send and is not cleared here.
      w |= kValNoDelay;
    } else {
      w &= ~kValNoDelay;
    }
    Alm_SendAlarmMsg(index, w, driveCommon, priority, delay, names.computer, names.user, &value);
    if (delay == 0) w |= kValNoDelayReported;
  }
  return w;
}

// Logger trigger counts of an event change.
void CountEventChange(int index, uint32_t old, uint32_t w) {
  // The same change test as alarms: the old event counts down before the new one counts up.
  const bool changed = ((w ^ old) & kValEvent) || ((w & kValEvent) && ((w ^ old) & kValEventHigh));
  if (!changed) return;
  if (old & kValEvent) Alm_CountTriggerDown(index);
  if (w & kValEvent) Alm_CountTriggerUp(index);
}

void WriteDigitalChannel(const Target& t, int channel, bool force, uint32_t given, const Names& names) {
  const ChannelConfig c = ConfigOf(t, channel);
  if (c.Type != kWritableDigital) return;
  const uint32_t flags = FlagWord(c);
  const bool enabled = flags & dflag::kEnable;
  uint32_t* word = WordOf(t, channel);
  const uint32_t old = *word;
  const uint32_t state = given & 1u;
  // Nothing is written when the channel is enabled, good and already in the given state, unless
  // force is set.
  if (!(force || !enabled || (old & kValBad) || state != (old & kValState))) return;
  // For other kinds, or an unforced bad channel, only the state bit changes and the rest of the
  // word is kept.
  if (t.kind != 1 || (!force && (old & kValBad))) {
    *word = (old & ~kValState) | state;
    return;
  }
  const int index = channel - 1;
  // Bad is rebuilt from the enable flag; kValAnalog never stays on a digital word.
  uint32_t w = old & ~(kValAnalog | kValBad);
  if (!enabled) w |= kValBad;

  const uint32_t alarmState = (flags & dflag::kAlarmState) ? 1u : 0u;
  // The alarm is active when the new state equals the configured alarm state, and kValAlarmHigh
  // mirrors the state.
  if (enabled && (flags & dflag::kAlarmEnable) && state == alarmState) {
    w |= kValAlarm;
    w = state ? (w | kValAlarmHigh) : (w & ~kValAlarmHigh);
  } else {
    // kValNoDelayReported survives here; only the analog path clears it.
    w &= ~(kValAlarm | kValAnalog | kValNoDelay);
  }
  w = AnnounceAlarm(index, old, w, (flags & dflag::kAlarmDriveCommon) ? 1 : 0, c.digital.AlarmPriority,
                    c.digital.AlarmDelay, names, state ? 1.0f : 0.0f);

  const uint32_t eventState = (flags & dflag::kEventState) ? 1u : 0u;
  if (enabled && (flags & dflag::kEventEnable) && state == eventState) {
    w |= kValEvent;
    w = state ? (w | kValEventHigh) : (w & ~kValEventHigh);
  } else {
    w &= ~kValEvent;
  }
  CountEventChange(index, old, w);

  *word = (w & ~kValState) | state;
}

// Alarm, warning, event and significant-change evaluation of one analog
// write (kind 1, force or a good channel). Returns the new word.
uint32_t EvaluateAnalog(const ChannelConfig& c, int index, uint32_t old, float stored, float v, const Names& names) {
  // Called only for kind 1 with force or a good channel; stored is the previous float, and v has
  // already been checked finite.
  const uint32_t f = FlagWord(c);
  const AnalogChannelPart& a = c.analog;
  const bool enabled = f & aflag::kEnable;
  uint32_t w = old | kValAnalog;
  w = enabled ? (w & ~kValBad) : (w | kValBad);

  // Significant change against the stored value.
  if (enabled && !(old & kValBad) && (f & aflag::kSigChangeEnable)) {
    // Example: stored 10, v 12.5, SigChangeValue -2 gives 2.5 >= 2, so kValState is set and a
    // forced trigger is counted. The test uses old's bad bit, so the first write after a bad
    // period never counts.
    if (std::fabs(stored - v) >= std::fabs(a.SigChangeValue)) {
      w |= kValState;
      Alm_CountTriggerForced(index);
    } else {
      w &= ~kValState;
    }
  } else {
    w &= ~kValState;
  }

  // Warnings, held by the alarm deadbands.
  const bool highAlarm = f & aflag::kHighAlarmEnable, lowAlarm = f & aflag::kLowAlarmEnable;
  const bool highDb = f & aflag::kHighAlarmDeadbandEnable, lowDb = f & aflag::kLowAlarmDeadbandEnable;
  const bool highWarn = f & aflag::kHighWarningEnable, lowWarn = f & aflag::kLowWarningEnable;
  if (enabled && (highWarn || lowWarn)) {
    // Which warning side was active is read from the old word; the deadband holds only that side.
    const bool wasHigh = (old & (kValWarning | kValWarningHigh)) == (kValWarning | kValWarningHigh);
    const bool wasLow = (old & (kValWarning | kValWarningHigh)) == kValWarning;
    // A high warning also requires the high alarm to be enabled. Example: warning 80, alarm 90,
    // deadband 88 means an active high warning holds down to 78.
    if ((highWarn && highAlarm && v >= a.HighWarningLimit) ||
        (highDb && wasHigh && v >= a.HighWarningLimit - (a.HighAlarmLimit - a.HighAlarmDeadband))) {
      w |= kValWarning | kValWarningHigh;
    } else if ((lowWarn && lowAlarm && v <= a.LowWarningLimit) ||
               (lowDb && wasLow && v <= a.LowWarningLimit + (a.LowAlarmDeadband - a.LowAlarmLimit))) {
      // Example: low warning 20, low alarm 10, deadband 12 means an active low warning holds up to
      // 22.
      w = (w | kValWarning) & ~kValWarningHigh;
    } else {
      w &= ~kValWarning;
    }
  } else {
    w &= ~kValWarning;
  }
  // Warnings are announced directly rather than through AnnounceAlarm, so they carry no delay or
  // drive-common.
  const bool warnChanged = ((w ^ old) & kValWarning) || ((w & kValWarning) && ((w ^ old) & kValWarningHigh));
  if (warnChanged) {
    if (old & kValWarning) Alm_SendWarningClearMsg(index, old, names.computer, names.user, &v);
    if (w & kValWarning) {
      const int priority = (w & kValWarningHigh) ? a.HighAlarmPriority : a.LowAlarmPriority;
      Alm_SendWarningMsg(index, w, priority, names.computer, names.user, &v);
    }
  }

  // Alarms: the high side first; a deadband holds an active alarm of its side.
  if (!enabled || !(highAlarm || lowAlarm)) {
    // Both no-delay bits go too, so a later raise starts afresh.
    w &= ~(kValAlarm | kValNoDelayReported | kValNoDelay);
  } else {
    const bool wasHigh = (old & (kValAlarm | kValAlarmHigh)) == (kValAlarm | kValAlarmHigh);
    const bool wasLow = (old & (kValAlarm | kValAlarmHigh)) == kValAlarm;
    // Example: limit 90, deadband 88 with an active high alarm: v 89 keeps it, while v 87 drops it
    // and the low side is tested next.
    const bool inHigh = highAlarm && (v >= a.HighAlarmLimit || (highDb && wasHigh && v >= a.HighAlarmDeadband));
    if (inHigh) {
      w |= kValAlarm | kValAlarmHigh;
    } else {
      w &= ~(kValAlarm | kValNoDelay);
      if (lowAlarm && (v <= a.LowAlarmLimit || (lowDb && wasLow && v <= a.LowAlarmDeadband))) {
        // The old no-delay bit is carried over; AnnounceAlarm recomputes it when the alarm
        // actually changes.
        w = ((w | kValAlarm) & ~kValAlarmHigh) | (old & kValNoDelay);
      }
    }
  }
  // With no alarm active the low side's settings are passed, but AnnounceAlarm uses them only for
  // a raise.
  const bool high = w & kValAlarmHigh;
  w = AnnounceAlarm(index, old, w,
                    high ? ((f & aflag::kHighAlarmDriveCommon) ? 1 : 0) : ((f & aflag::kLowAlarmDriveCommon) ? 1 : 0),
                    high ? a.HighAlarmPriority : a.LowAlarmPriority, high ? a.HighAlarmDelay : a.LowAlarmDelay, names,
                    v);

  // Events.
  if (enabled && (f & aflag::kEventEnable)) {
    // Events have no deadband. Example: high 100, low 0 gives v 100 a high event, v 50 none, and v
    // 0 a low event.
    if (v >= a.HighEventLimit) {
      w |= kValEvent | kValEventHigh;
    } else if (v > a.LowEventLimit) {
      w &= ~kValEvent;
    } else {
      w = (w | kValEvent) & ~kValEventHigh;
    }
  } else {
    w &= ~kValEvent;
  }
  CountEventChange(index, old, w);
  return w;
}

void WriteAnalogChannel(const Target& t, int channel, bool force, float v, const Names& names) {
  const ChannelConfig c = ConfigOf(t, channel);
  if (c.Type != kWritableAnalog) return;
  const bool enabled = FlagWord(c) & aflag::kEnable;
  uint32_t* word = WordOf(t, channel);
  float* value = ValueOf(t, channel);
  const uint32_t old = *word;
  const float stored = *value;
  // The comparison is exact float equality, so any change in the bit value is written.
  if (!(force || !enabled || (old & kValBad) || v != stored)) return;
  // The new value is stored even when the word is not evaluated.
  if (t.kind == 1 && (force || !(old & kValBad))) {
    *word = EvaluateAnalog(c, channel - 1, old, stored, v, names);
  }
  *value = v;
  // Only the record's kind (bytes 0–1) and value (bytes 8–11) are set; its other bytes stay as
  // they were.
  if (t.records) {
    uint8_t* rec = RecordOf(t, channel);
    const uint16_t recordKind = 4;
    std::memcpy(rec, &recordKind, 2);
    std::memcpy(rec + 8, &v, 4);
  }
}

// The frame common to both kinds: lock, attach, the channels, flush and
// notify (kind 1) or signal the owner, unlock. Whatever the write sends to
// other processes (alarm messages, logger triggers, the derived notice, the
// notifications, code 305) goes out once the last module lock is released,
// in the order the write made it: the scanner and every other writer wait
// on this lock, and a receiver may be stopped.
template <typename Step>
int RunWrite(const char* prefix, const Target& t, int /*channels*/, bool lock, bool notifyOthers, Step step) {
  // A failed lock returns DM_Lock's error untouched.
  if (lock && DM_Lock(t.values) != 0) return -1;
  if (t.kind == 1) {
    // Attach before the pending mark: a refused attach leaves no pending
    // update behind that no notification would ever lower.
    if (Alm_Attach(t.data) != 0) {
      // The error is saved before DM_Unlock can overwrite it.
      const uint32_t err = plat::GetLastError();
      if (lock) DM_Unlock(t.values);
      return plat::Fail(err), -1;
    }
    // DM_MarkPending takes the module lock itself, recursively when the write holds it; the Notify
    // at the end lowers the count again, pairing one mark with one notification.
    DM_MarkPending(t.values);
  }
  step();
  if (t.kind == 1) {
    Alm_FlushLoggerTriggers();
    if (notifyOthers) {
      DM_NotifyOthers(t.values, 0);
    } else {
      DM_Notify(t.values, 0);
    }
  } else {
    // DM_SendSignal keeps the signal until this thread's last module lock is released; a missing
    // owner (pid <= 0) gets nothing.
    const int32_t owner = Drv_GetOwnerPid(prefix);
    if (owner > 0) DM_SendSignal(owner, kValWrittenSignal);
  }
  if (lock) DM_Unlock(t.values);
  // A successful write leaves errno and the last error at 0.
  plat::Fail(0);
  return 0;
}


}  // namespace

int Val_WriteDigitalEx(int force, int lock, const char* prefix, int first, int last, const uint32_t* values,
                       const char* computer, const char* user) {
  // This is checked before Prepare, so a null values pointer opens no module.
  if (!values) return plat::Fail(plat::kErrInvalidParameter), -1;
  Target t;
  if (Prepare(prefix, first, last, false, &t) != 0) return -1;
  const Names names{computer, user};
  // values[ch - first] maps channels to indices; for example, first 5 and last 7 read
  // values[0..2].
  return RunWrite(prefix, t, last - first + 1, lock != 0, g_notifyOthersDigital, [&] {
    for (int ch = first; ch <= last; ++ch) WriteDigitalChannel(t, ch, force != 0, values[ch - first], names);
  });
}

int Val_WriteAnalogEx(int force, int lock, const char* prefix, int first, int last, const float* values,
                      const char* computer, const char* user) {
  if (!values) return plat::Fail(plat::kErrInvalidParameter), -1;
  Target t;
  if (Prepare(prefix, first, last, true, &t) != 0) return -1;
  // A NaN or an infinity would compare unequal to everything for ever and
  // poison every limit test: refuse the whole write.
  for (int i = 0; i <= last - first; ++i) {
    if (!std::isfinite(values[i])) return plat::Fail(plat::kErrInvalidParameter), -1;
  }
  const Names names{computer, user};
  return RunWrite(prefix, t, last - first + 1, lock != 0, g_notifyOthersAnalog, [&] {
    for (int ch = first; ch <= last; ++ch) WriteAnalogChannel(t, ch, force != 0, values[ch - first], names);
  });
}

// The wrappers differ only in force, lock and which names are passed; the Locked forms pass lock
// 0, so the caller must already hold the values module's lock.
int Val_WriteDigital(const char* prefix, int first, int last, const uint32_t* values) {
  AlmLocalNames n;
  return Val_WriteDigitalEx(0, 1, prefix, first, last, values, n.computer, n.user);
}
int Val_WriteDigitalAs(const char* prefix, int first, int last, const uint32_t* values, const char* computer,
                       const char* user) {
  return Val_WriteDigitalEx(0, 1, prefix, first, last, values, computer, user);
}
int Val_ForceDigital(const char* prefix, int first, int last, const uint32_t* values) {
  AlmLocalNames n;
  return Val_WriteDigitalEx(1, 1, prefix, first, last, values, n.computer, n.user);
}
int Val_WriteDigitalLocked(const char* prefix, int first, int last, const uint32_t* values) {
  AlmLocalNames n;
  return Val_WriteDigitalEx(0, 0, prefix, first, last, values, n.computer, n.user);
}
int Val_WriteAnalog(const char* prefix, int first, int last, const float* values) {
  AlmLocalNames n;
  return Val_WriteAnalogEx(0, 1, prefix, first, last, values, n.computer, n.user);
}
int Val_WriteAnalogAs(const char* prefix, int first, int last, const float* values, const char* computer,
                      const char* user) {
  return Val_WriteAnalogEx(0, 1, prefix, first, last, values, computer, user);
}
int Val_ForceAnalog(const char* prefix, int first, int last, const float* values) {
  AlmLocalNames n;
  return Val_WriteAnalogEx(1, 1, prefix, first, last, values, n.computer, n.user);
}
int Val_WriteAnalogLocked(const char* prefix, int first, int last, const float* values) {
  AlmLocalNames n;
  return Val_WriteAnalogEx(0, 0, prefix, first, last, values, n.computer, n.user);
}

// Unsynchronised; it affects digital writes started after the call.
void Val_SetNotifyOthersOnly(int on) { g_notifyOthersDigital = on != 0; }
void Val_SetNotifyOthersOnlyAnalog(int on) { g_notifyOthersAnalog = on != 0; }
