/*
 * Turns one channel's raw reading and previous status into its new status word and published
 * value, and reports alarms, warnings and trigger counts to a ScanNotices sink. Eval_Channel
 * carries the listed bits over and marks disabled channels bad. It then sends digital channels to
 * EvalDigital and analog ones to EvalAnalog. Both finish with AnnounceAlarm and CountTriggers,
 * which compare the new status with the old to choose the notices. Scaled gives the value before
 * any status rule, and Eval_ScaledValue exposes it.
 */
#include "scanner/qd_eval.h"

#include <cmath>
#include <cstring>

#include "cdxlib/sys/floatstate.h"


// The pattern is a NaN, so it is built and tested bit by bit: any == comparison with a NaN is
// false.
float Eval_UnsetValue() {
  float f;
  std::memcpy(&f, &kUnsetValueBits, 4);
  return f;
}

bool Eval_IsUnset(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  return bits == kUnsetValueBits;
}

namespace {

bool Flag(const ChannelConfig& cfg, int index) { return Chan_TestFlag(cfg, index); }

float Mul(float a, float b) { return Flt_Mul(&a, &b); }
float Add(float a, float b) { return Flt_Add(&a, &b); }
float Sub(float a, float b) { return Flt_Sub(&a, &b); }

// Gain and offset apply when scaling is enabled, except on analog outputs; the tare is subtracted
// only on analog inputs with ReferenceEnable. Example: gain 2, offset 1, raw 10, tare 3 gives 18
// for such an input.
float Scaled(const ChannelConfig& cfg, float raw, float tare) {
  float v = raw;
  if (Flag(cfg, kAiScalingEnable) && cfg.Type != kKindAO) {
    v = Add(Mul(v, cfg.analog.Gain), cfg.analog.Offset);
  }
  if (cfg.Type == kKindAI && Flag(cfg, kAiReferenceEnable)) v = Sub(v, tare);
  return v;
}

// Alarm messages and the logger trigger counts, common to both kinds.
void AnnounceAlarm(const ChannelConfig& cfg, int m, ChannelEval* ch, const float* value, ScanNotices& out) {
  // The alarm counts as changed when it comes or goes, or when it stays but moves between high and
  // low or between a limit alarm and an error alarm.
  uint32_t now = ch->status, old = ch->oldStatus;
  bool changed = ((now ^ old) & kStAlarm) || ((now & old & kStAlarm) && ((now ^ old) & (kStAlarmHigh | kStBad)));
  if (!changed) return;
  // The old alarm is cleared first, so a move from one alarm to another sends a clear and then a
  // raise.
  if (old & kStAlarm) out.AlarmCleared(m, old, value);
  if (!(now & kStAlarm)) return;
  now &= ~kStAlarmAnnounced;
  int priority, delay, driveCommon;
  bool bad = now & kStBad;
  // Priority, delay and drive-common come from the error alarm fields when bad, otherwise from the
  // digital alarm fields or the analog high or low fields.
  if (Chan_IsDigital(cfg.Type)) {
    if (bad) {
      priority = cfg.digital.ErrorAlarmPriority;
      delay = cfg.digital.ErrorAlarmDelay;
      driveCommon = Flag(cfg, kDiErrorAlarmDriveCommon);
    } else {
      priority = cfg.digital.AlarmPriority;
      delay = cfg.digital.AlarmDelay;
      driveCommon = Flag(cfg, kDiAlarmDriveCommon);
    }
  } else if (bad) {
    priority = cfg.analog.ErrorAlarmPriority;
    delay = cfg.analog.ErrorAlarmDelay;
    driveCommon = Flag(cfg, kAiErrorAlarmDriveCommon);
  } else if (now & kStAlarmHigh) {
    priority = cfg.analog.HighAlarmPriority;
    delay = cfg.analog.HighAlarmDelay;
    driveCommon = Flag(cfg, kAiHighAlarmDriveCommon);
  } else {
    priority = cfg.analog.LowAlarmPriority;
    delay = cfg.analog.LowAlarmDelay;
    driveCommon = Flag(cfg, kAiLowAlarmDriveCommon);
  }
  // With no delay the alarm counts as announced at once. kStDelay0Sent is added only after
  // AlarmRaised, so the sink sees the word without it.
  if (delay == 0) now |= kStAlarmAnnounced;
  out.AlarmRaised(m, now, driveCommon, priority, delay, value);
  if (delay == 0) now |= kStDelay0Sent;
  // The status is written back only on this path; a cleared or unchanged alarm leaves ch->status
  // as it was.
  ch->status = now;
}

void CountTriggers(const ChannelConfig& cfg, int m, bool first, const ChannelEval& ch, ScanNotices& out) {
  int eventEnable = Chan_IsDigital(cfg.Type) ? int(kDiEventEnable) : int(kAiEventEnable);
  // On the first scan, triggers are counted even without event enable.
  if (!first && !Flag(cfg, eventEnable)) return;
  uint32_t now = ch.status, old = ch.oldStatus;
  bool changed = ((now ^ old) & kStEvent) || ((now & old & kStEvent) && ((now ^ old) & kStEventHigh));
  if (!changed) return;
  if (old & kStEvent) out.TriggerDown(m);
  if (now & kStEvent) out.TriggerUp(m);
}

void EvalDigital(const ChannelConfig& cfg, int m, bool first, ChannelEval* ch, ScanNotices& out) {
  uint32_t old = ch->oldStatus;
  uint32_t& s = ch->status;
  bool oldBad = old & kStBad, bad = s & kStBad;
  // A good state that has not changed keeps the previous status whole and sends nothing.
  if (!first && !oldBad && !bad && ((old ^ s) & kStState) == 0) {
    s = old;
    return;
  }
  // Still bad: the old status (with its alarm) stands. Not on the first scan,
  // which announces the current state: after the reset every channel's old
  // status is bad, so a channel bad from the start would never raise its
  // error alarm.
  if (!first && oldBad && bad) {
    s = old;
    return;
  }
  // Every good reading that gets here counts as a changed saved output.
  if (!bad) out.OutputsChanged(cfg.Type);
  uint32_t state = s & kStState;
  // The alarm fires when the state equals the configured alarm state; kStAlarmHigh records a state
  // of 1.
  if (Flag(cfg, kDiAlarmEnable) && !bad && state == (Flag(cfg, kDiAlarmState) ? 1u : 0u)) {
    s = (s | kStAlarm) & ~kStAlarmHigh;
    if (state) s |= kStAlarmHigh;
  } else if (bad && Flag(cfg, kDiEnable) && Flag(cfg, kDiErrorAlarmEnable)) {
    s = (s | kStAlarm) & ~kStAlarmHigh;
  } else {
    s &= ~(kStAlarm | kStAlarmAnnounced);
  }
  if (Flag(cfg, kDiEventEnable) && !bad && state == (Flag(cfg, kDiEventState) ? 1u : 0u)) {
    s = (s | kStEvent) & ~kStEventHigh;
    if (state) s |= kStEventHigh;
  } else {
    s &= ~kStEvent;
  }
  AnnounceAlarm(cfg, m, ch, nullptr, out);
  CountTriggers(cfg, m, first, *ch, out);
}

void EvalAnalog(const ChannelConfig& cfg, int m, bool first, ChannelEval* ch, ScanNotices& out) {
  const AnalogChannelPart& a = cfg.analog;
  uint32_t old = ch->oldStatus;
  uint32_t& s = ch->status;
  // A non-finite raw reading is treated as bad.
  if (!(s & kStBad) && !std::isfinite(ch->raw)) s |= kStBad;
  bool bad = s & kStBad;
  bool oldBad = old & kStBad;
  // A bad reading leaves the published value as it was.
  float v = bad ? ch->published : Scaled(cfg, ch->raw, ch->tare);
  // A good raw value that scales to infinity or NaN also turns bad and keeps the previous value.
  if (!bad && !std::isfinite(v)) {
    s |= kStBad;
    bad = true;
    v = ch->published;
  }

  // With significant change off, a bad reading or nothing reported yet, kStState stays clear, and
  // a good value seeds lastReported. Example: lastReported 10.0, SigChangeValue 0.5, v 10.6 sets
  // kStState, forces a trigger and makes 10.6 the reference; a following 10.9 differs by 0.3 and
  // clears kStState.
  if (!Flag(cfg, kAiSigChangeEnable) || bad || Eval_IsUnset(ch->lastReported)) {
    s &= ~kStState;
    if (!bad) ch->lastReported = v;
  } else {
    float diff = Sub(ch->lastReported, v);
    if (std::fabs(diff) >= std::fabs(a.SigChangeValue)) {
      s |= kStState;
      out.TriggerForced(m);
      ch->lastReported = v;
    } else {
      s &= ~kStState;
    }
  }

  // After the first scan, a reading still bad or a good value equal to the published one ends
  // here: warnings, alarms and events are not evaluated and no notices are sent.
  if (!first) {
    if (oldBad && bad) return;
    if (!oldBad && !bad && v == ch->published) return;
  }
  ch->published = v;

  bool hiWarn = Flag(cfg, kAiHighWarningEnable) && Flag(cfg, kAiHighAlarmEnable);
  bool loWarn = Flag(cfg, kAiLowWarningEnable) && Flag(cfg, kAiLowAlarmEnable);
  if (bad) {
    s &= ~kStWarning;
  } else {
    out.OutputsChanged(cfg.Type);
    // Once a high warning is up (old has kStWarning and kStWarnHigh), the deadband holds it down
    // to HighWarningLimit minus the alarm's hysteresis. Example: warning 80, alarm limit 90,
    // deadband 88 holds it while v is at least 78.
    if (hiWarn && (v >= a.HighWarningLimit || (Flag(cfg, kAiHighAlarmDeadbandEnable) && (old & 0x600) == 0x600 &&
                                               v >= a.HighWarningLimit - (a.HighAlarmLimit - a.HighAlarmDeadband)))) {
      s |= kStWarning | kStWarnHigh;
    } else {
      s &= ~kStWarning;
      // A low warning is held the same way, up to LowWarningLimit plus the low hysteresis.
      // Example: warning 20, alarm limit 10, deadband 12 holds it while v is at most 22.
      if (loWarn && (v <= a.LowWarningLimit || (Flag(cfg, kAiLowAlarmDeadbandEnable) && (old & 0x600) == kStWarning &&
                                                v <= a.LowWarningLimit + (a.LowAlarmDeadband - a.LowAlarmLimit)))) {
        s = (s | kStWarning) & ~kStWarnHigh;
      }
    }
  }

  const float* value = bad ? nullptr : &v;
  bool warnChanged = ((s ^ old) & kStWarning) || ((s & old & kStWarning) && ((s ^ old) & kStWarnHigh));
  // The first scan always announces the current warning; later scans announce only when a warning
  // comes, goes or switches side.
  if (first || ((hiWarn || loWarn) && warnChanged)) {
    if (old & kStWarning) out.WarningCleared(m, old, value);
    if (s & kStWarning) out.WarningRaised(m, s, (s & kStWarnHigh) ? a.HighAlarmPriority : a.LowAlarmPriority, value);
  }

  // The alarm cases are checked in this order: error alarm when bad, then the high limit, the high
  // deadband hold, the low limit and the low deadband hold.
  if (bad) {
    if (Flag(cfg, kAiErrorAlarmEnable) && Flag(cfg, kAiEnable))
      s = (s | kStAlarm) & ~kStAlarmHigh;
    else
      s &= ~(kStAlarm | kStAlarmAnnounced);
  } else if (Flag(cfg, kAiHighAlarmEnable) && v >= a.HighAlarmLimit) {
    s |= kStAlarm | kStAlarmHigh;
  } else if (Flag(cfg, kAiHighAlarmDeadbandEnable) && (old & 0x804) == 0x804 && v >= a.HighAlarmDeadband) {
    s |= kStAlarm | kStAlarmHigh;
  } else if (Flag(cfg, kAiLowAlarmEnable) && v <= a.LowAlarmLimit) {
    s = (s | kStAlarm) & ~kStAlarmHigh;
  } else if (Flag(cfg, kAiLowAlarmDeadbandEnable) && (old & (kStAlarm | kStAlarmHigh | kStBad)) == kStAlarm &&
             v <= a.LowAlarmDeadband) {
    // Held only after a low alarm: an error alarm (a bad old reading) is no
    // low alarm, and a value that never reached the limit raises none.
    s = (s | kStAlarm) & ~kStAlarmHigh;
  } else {
    s &= ~(kStAlarm | kStAlarmAnnounced);
  }

  // Events are recomputed each time: high at or above HighEventLimit, low at or below
  // LowEventLimit, and none when bad or disabled.
  s &= ~kStEvent;
  if (Flag(cfg, kAiEventEnable) && !bad) {
    if (v >= a.HighEventLimit)
      s |= kStEvent | kStEventHigh;
    else if (v <= a.LowEventLimit)
      s = (s | kStEvent) & ~kStEventHigh;
  }

  AnnounceAlarm(cfg, m, ch, value, out);
  CountTriggers(cfg, m, first, *ch, out);
}

}  // namespace

float Eval_ScaledValue(const ChannelConfig& cfg, float raw, float tare) { return Scaled(cfg, raw, tare); }

void Eval_Channel(const ChannelConfig& cfg, int m, bool first, ChannelEval* ch, ScanNotices& out) {
  // Only the kStCarried bits come from the previous status; the other bits are the handler's
  // working word.
  ch->status = (ch->status & ~kStCarried) | (ch->oldStatus & kStCarried);
  bool digital = Chan_IsDigital(cfg.Type);
  // A disabled channel is marked bad and is evaluated no further after the first scan, so only the
  // first scan announces its state.
  if (!Flag(cfg, digital ? int(kDiEnable) : int(kAiEnable))) {
    ch->status |= kStBad;
    if (!first) return;
  }
  if (digital)
    ch->status &= ~kStAnalog;
  else
    ch->status |= kStAnalog;
  if (digital)
    EvalDigital(cfg, m, first, ch, out);
  else
    EvalAnalog(cfg, m, first, ch, out);
}
