// The call and service event listeners: two threads, each subscribed to one
// Redis channel on a connection of its own, and the handlers of their events.
//
// Calls ("session-channel", published by the SIP client) act only through their
// loop tests, which stop and restart regulation. Service events
// ("volume-event-channel", published by the audio services) keep the four
// service flags, pause and resume regulation by the regulation mode, end and
// restart capture through `sip_active`, and switch the wireless microphone.
#pragma once

#include <hiredis/hiredis.h>

#include "bus_link.h"

inline constexpr const char* call_channel = "session-channel";
inline constexpr const char* service_channel = "volume-event-channel";

// What a call event asked for.
enum class call_action { none, stop_regulation, start_regulation };

// The rule table of call events. Both members must be present; the call types
// themselves and "EXIT" change nothing, a loop test stops regulation while it
// runs and starts it again (and capture, if none runs) when it ends.
call_action call_event_action(const char* direction, const char* type);

// Handles one payload of "session-channel": the debug echo, "parse failed!" for
// text that is not JSON, then the rule's effect. Returns the effect applied.
call_action handle_call_event(const char* payload);

// What a service event asked of the wireless microphone.
enum class mic_request { none, stop, start };

// Handles one payload of "volume-event-channel": the debug echo, then for a known
// "name" and an "action" of "on" or "off" the service's flag, the regulation
// rule and the wireless microphone. Text that is not JSON, an unknown name or
// action, or a member that is missing or not a string changes nothing. Returns
// what was asked of set_wireless_mic.
mic_request handle_service_event(const char* payload);

// Switches the wireless microphone through the device's script, only on a T5
// model whose "volume:wl_microphone_mode" is exactly "interrupt" (read afresh at
// every call). `start` 0 runs "stop" every time; non-zero runs "start" only while
// no service is on. The script runs without a shell and is waited for; its
// failure or absence is ignored.
void set_wireless_mic(int start);

// Thread entries of the two listeners. Each connects, subscribes and hands every
// message to its handler, in order of arrival, for as long as the process runs:
// a lost connection is reported once and made again every second. A connection
// that cannot be made the very first time ends the process (exit_unconnected).
void baresip_status();
void service_status_listen();

// Connections that wait for messages (the two subscriptions and the base-volume
// pop) share these rules.

// A new connection to the device's Redis socket. Null only when hiredis could
// not make a connection record; otherwise err tells whether it is connected.
redis_context_ptr connect_redis();

// The start-up rule: ends the process with status 255 after the connection's
// error text (no text without a record). When several threads fail at once only
// the first prints and ends the process; the others wait for the end.
[[noreturn]] void exit_unconnected(const redisContext* connection);

// After a connection is lost: one line naming `what` (a channel or list) and the
// error.
void report_lost_connection(const char* what, const redisContext* lost);

// Waits one second, then connects; again and again until connected. While the
// server is away the caller sleeps instead of spinning.
redis_context_ptr connect_again();
