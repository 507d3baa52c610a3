#include "scene/zwscn_security.h"

#include "scene/zwscn_event.h"
#include "scene/zwscn_writer.h"
#include "util/zws_log.h"

#include <algorithm>

namespace zwscn {

namespace {

// A re-raised alarm's time reaches the file at most this often (monotonic
// seconds): a siren that notifies every few seconds must not wear the disk.
constexpr uint64_t alarm_store_gap = 600;
// Alarm notifications this close together (monotonic seconds) are one
// burst: a siren that keeps ringing runs its scene once. A notification after
// a longer quiet is a new intrusion, even when nobody cleared the alarm.
constexpr uint64_t alarm_quiet_gap = 300;

} // namespace

const char *state_text(size_t state)
{
    static const char *const texts[] = {"armed", "disarmed", "alarm raised", "alarm cleared"};
    return texts[state];
}

// Counts a change of `state` by security scene `id` in its log (network
// lock held).
void security_log_note(network &n, size_t state, uint32_t id)
{
    security_log &log = n.security_logs[state];
    log.counter++;
    log.scened = id;
}

namespace {

// The first event of `list` that the report newly meets (network lock held);
// every related event takes the report's status. A change of a security
// event's state reaches the state file at once, not after the gap that
// spares the card chatty ordinary sensors.
const zwscn::entry *security_event_fired(network &n, std::vector<zwscn::entry> &list, const job &j, uint64_t t,
                                         bool momentary)
{
    const zwscn::entry *fired = nullptr;
    for (zwscn::entry &e : list) {
        const uint8_t before = e.status;
        if (event_take(e, j, t, momentary) && !fired)
            fired = &e;
        if (e.status != before)
            states_urgent(n);
    }
    return fired;
}

// Whether an alarm notification of `ss` that arrived at `now` (monotonic)
// belongs to the burst of the alarm it raised (network lock held); notes it
// as heard. Arrivals, not when the Scene thread took them: a notification
// that waited behind a long run is no later for it.
bool alarm_burst(network &n, const zwscn::security_scene &ss, uint64_t now)
{
    const auto last = n.alarm_heard.find(ss.id);
    const bool burst =
        ss.is_alarmed && last != n.alarm_heard.end() && now >= last->second && now - last->second < alarm_quiet_gap;
    n.alarm_heard[ss.id] = now;
    return burst;
}

} // namespace

// A device's report against the security scenes (network lock held): an
// arm or disarm event changes the armed state, an alarm event of a scene
// that was armed before the report and still is raises the alarm. Each
// change is recorded with the event that caused it and stored, like a
// change by a call, so that a restart keeps it. Hands back the scenes to
// run for the changes.
std::vector<scene_ref> security_report_take(network &n, const job &j, uint64_t t, bool momentary)
{
    enum : size_t { arm, disarm, alarm };
    std::vector<scene_ref> runs;
    bool changed = false;
    bool reraised = false;
    for (zwscn::security_scene &ss : n.data.security_scenes) {
        const zwscn::entry *fired[3] = {};
        for (size_t which = 0; which < 3; which++)
            fired[which] = security_event_fired(n, ss.events[which], j, t, momentary);
        if (!ss.active)
            continue;
        const bool was_armed = ss.is_armed != 0;
        struct change {
            const zwscn::entry *event;
            size_t state;
            uint32_t scene;
        };
        std::vector<change> changes;
        if (fired[arm] && !ss.is_armed) {
            ss.is_armed = 1;
            changes.push_back({fired[arm], state_arm, ss.scene_id_at_arm});
        }
        if (fired[disarm] && ss.is_armed) {
            ss.is_armed = 0;
            changes.push_back({fired[disarm], state_disarm, ss.scene_id_at_disarm});
        }
        // Whoever disarms has seen the alarm: left raised, it would make the
        // next intrusion after re-arming a mere re-raise.
        if (fired[disarm] && ss.is_alarmed) {
            ss.is_alarmed = 0;
            changes.push_back({fired[disarm], state_alarm_off, 0});
        }
        // A disarmed scene never raises its alarm. Raised again within a
        // burst, the alarm changes nothing but the time of its last raise,
        // which the file takes with the next change or after a while.
        if (fired[alarm] && was_armed && ss.is_armed && alarm_burst(n, ss, j.due ? j.due : mono_now())) {
            zwscn::state_change &st = ss.states[state_alarm_on];
            st.time = t;
            st.has_event = true;
            st.event = *fired[alarm];
            reraised = true;
        } else if (fired[alarm] && was_armed && ss.is_armed) {
            // Raised, or raised again after a quiet time: a new intrusion.
            ss.is_alarmed = 1;
            changes.push_back({fired[alarm], state_alarm_on, ss.scene_id_at_alarm});
        }
        for (const change &c : changes) {
            zwscn::state_change &st = ss.states[c.state];
            st.type = ZWSCN_STATE_BY_EVENT;
            st.time = t;
            st.has_event = true;
            st.event = *c.event;
            ss.utime = t;
            security_log_note(n, c.state, ss.id);
            ZWS_LOG_INFORMATION("Security scene %u: %s by node %u endpoint %u class %04Xh", ss.id,
                                state_text(c.state), j.node_id, j.ep_id, j.cls);
            if (c.scene != 0)
                runs.push_back(ref_of(n.data, c.scene));
            changed = true;
        }
    }
    const uint64_t now = mono_now();
    if (reraised && !changed && now - n.alarm_stored < alarm_store_gap)
        return runs;
    // Memory holds it now; the storage writer writes it behind, never
    // before the siren.
    if (changed || reraised) {
        n.alarm_stored = now;
        change_note(n);
    }
    return runs;
}

bool security_config_same(const security_scene &a, const security_scene &b)
{
    const auto same_events = [](const std::vector<entry> &x, const std::vector<entry> &y) {
        return std::equal(x.begin(), x.end(), y.begin(), y.end(), [](const entry &p, const entry &q) {
            return p.type == q.type && p.cmd == q.cmd && p.ifd == q.ifd && p.param == q.param;
        });
    };
    for (size_t which = 0; which < a.events.size(); which++)
        if (!same_events(a.events[which], b.events[which]))
            return false;
    return a.name == b.name && a.active == b.active && a.scene_id_at_arm == b.scene_id_at_arm &&
           a.scene_id_at_disarm == b.scene_id_at_disarm && a.scene_id_at_alarm == b.scene_id_at_alarm &&
           a.is_notification_on == b.is_notification_on && a.is_notification_by_sms_on == b.is_notification_by_sms_on &&
           a.is_notification_by_email_on == b.is_notification_by_email_on && a.sms == b.sms && a.email == b.email;
}

// A change of a security scene's state that a request makes (inside a
// change): recorded as made by a call; `run` gets the scene it runs (0: none).
// True when a disarm also cleared the alarm (recorded as its own change).
bool security_change_make(zwscn::security_scene &ss, size_t state, uint64_t t, uint32_t *run)
{
    const bool clears = state == state_disarm && ss.is_alarmed;
    if (state == state_alarm_off || clears)
        ss.is_alarmed = 0;
    if (state != state_alarm_off)
        ss.is_armed = state == state_arm ? 1 : 0;
    ss.states[state] = {ZWSCN_STATE_BY_CALL, t, false, {}};
    if (clears)
        ss.states[state_alarm_off] = {ZWSCN_STATE_BY_CALL, t, false, {}};
    ss.utime = t;
    *run = 0;
    if (state != state_alarm_off && ss.active)
        *run = state == state_arm ? ss.scene_id_at_arm : ss.scene_id_at_disarm;
    return clears;
}

} // namespace zwscn
