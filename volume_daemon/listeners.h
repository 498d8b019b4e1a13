// The call and service event listeners: two threads, each subscribed to one
// Redis channel on a connection of its own, and the handlers of their events.
//
// Calls ("session-channel", published by the SIP client) act only through their
// loop tests, which stop and restart regulation. Service events
// ("volume-event-channel", published by the audio services) keep the four
// service flags, pause and resume regulation by the regulation mode, and switch
// the wireless microphone. The rules are pure decisions; the handlers write what
// they decided into the daemon's record they are handed (a service flag, a
// pause or a resume of regulation), let the workers reconcile what runs, and
// switch the microphone through board (the script).
//
// Errors: none returned (d). A payload that cannot be used is reported on
// standard output ("parse failed!", the daemon's own line) or dropped, as
// documented below; the rules are pure functions of the payload. The listener
// threads never return (bus_listen_channel).
// Names: the handlers and rules carry what they handle; baresip_status,
// service_status_listen and set_wireless_mic are the daemon's own old names.
#pragma once

#include <cstdint>

struct volume_daemon_state;

inline constexpr const char* call_channel = "session-channel";
inline constexpr const char* service_channel = "volume-event-channel";

// What an event asks of regulation.
enum class regulation_change { none, stop, start };

// The rule table of call events. Both members must be present; the call types
// themselves and "EXIT" change nothing, a loop test stops regulation while it
// runs and starts it again (and capture, if none runs) when it ends.
regulation_change listeners_call_event_action(const char* direction, const char* type);

// Handles one payload of "session-channel": the debug echo, "parse failed!" for
// text that is not JSON, then the rule's effect.
void listeners_handle_call_event(volume_daemon_state& volume_state, const char* payload);

// What a service event asked of the wireless microphone.
enum class mic_request { none, stop, start };

// The services of "volume-event-channel", in the order of service_action::service.
inline constexpr const char* service_names[] = {"SIP", "BROADCAST", "MULTICAST", "ONVIF"};

// What one service event asks for.
struct service_action {
  int service = -1;  // index into service_names; -1 when the event changes nothing
  bool on = false;   // the service's new state
  regulation_change regulation = regulation_change::none;
  mic_request mic = mic_request::none;
};

// The rule of service events, a pure decision over one payload and the regulation
// mode. A known "name" with an "action" of exactly "on" or "off" sets the
// service's state; "on" pauses regulation in preprocessing mode (enc_enable 1),
// and a SIP call with echo cancellation in any mode; "off" always lets regulation
// resume. Text that is not JSON, an unknown name or action, or a member that is
// missing or not a string changes nothing.
service_action listeners_service_event_action(const char* payload, int32_t enc_enable, int32_t echocancel);

// Handles one payload of "volume-event-channel": the debug echo, then the rule's
// service flag, regulation change and wireless microphone.
void listeners_handle_service_event(volume_daemon_state& volume_state, const char* payload);

// Switches the wireless microphone through the device's script, only on a T5
// model whose "volume:wl_microphone_mode" is exactly "interrupt" (read afresh at
// every call). `start` 0 runs "stop" every time; non-zero runs "start" only while
// no service is on. The script runs without a shell and is waited for; its
// failure or absence is ignored.
void set_wireless_mic(const volume_daemon_state& volume_state, int start);

// Thread entries of the two listeners (bus_listen_channel on their channel, with
// `volume_state` as the handlers' context). They never return.
void baresip_status(volume_daemon_state& volume_state);
void service_status_listen(volume_daemon_state& volume_state);
