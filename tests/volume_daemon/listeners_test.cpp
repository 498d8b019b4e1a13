#include "listeners.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "workers.h"
#include "workers_test_seam.h"
#include "capture.h"
#include "volume_state.h"
#include "volume_tables.h"
#include "volume_test_support.h"

namespace {

using test_support::wait_until;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using volume_test::mic_script_calls;
using strings = std::vector<std::string>;

// The four service flags as bits, in the order of the table below.
enum : unsigned { sip = 1, broadcast = 2, multicast = 4, onvif = 8 };

// A capture thread that holds no device: it runs until the workers tell it to
// stop, so the handlers are seen alone.
void idle_capture(volume_daemon_state& volume_state) {
  // TearDown polls this flag to learn that the thread is done, so it is raised before the wait
  // loop and cleared as the last act.
  volume_state.capture_running = 1;
  while (volume_state.capture_stop.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  volume_state.capture_running = 0;
}

// Regulation really starts and stops here (a regulation thread comes and goes),
// and so does the idle capture thread.
class Listeners : public volume_test::volume_root_test {
 protected:
  // The worker threads use this same object, which is why the tests read its flags with load() and
  // TearDown waits for those threads.
  volume_daemon_state& volume_state = volume_test::new_volume_state();

  // Packs the four flags into one mask so a test can compare them at once; any non-zero flag
  // counts as on. SIP and multicast together give 1 | 4 = 5.
  unsigned service_flags() {
    return (volume_state.sip_active.load() != 0 ? sip : 0u) |
           (volume_state.broadcast_active.load() != 0 ? broadcast : 0u) |
           (volume_state.multicast_active.load() != 0 ? multicast : 0u) |
           (volume_state.onvif_active.load() != 0 ? onvif : 0u);
  }
  // Writes all four flags, so a bit missing from the mask switches its service off and 0 clears
  // them all. It does not call the workers, so setting flags here does not by itself reconcile the
  // threads.
  void set_service_flags(unsigned flags) {
    volume_state.sip_active = (flags & sip) != 0 ? 1 : 0;
    volume_state.broadcast_active = (flags & broadcast) != 0 ? 1 : 0;
    volume_state.multicast_active = (flags & multicast) != 0 ? 1 : 0;
    volume_state.onvif_active = (flags & onvif) != 0 ? 1 : 0;
  }
  int32_t regulation_threads() { return workers_seam_regulation_count(volume_state).live; }
  // The highest number of regulation threads alive at one time. Tests require at most 1, which
  // catches a restart that overlaps the thread it replaces.
  int32_t regulation_threads_peak() { return workers_seam_regulation_count(volume_state).peak; }
  // A pause, as the event handlers ask for one.
  void pause_regulation() {
    // The request has to come first, so that the reconcile that follows already sees it.
    volume_state.request_pause();
    workers_reconcile(volume_state);
  }
  // The base class runs first because the steps after it write below root(). The default mode is
  // preprocessing without echo cancellation, in which any service pauses regulation.
  void SetUp() override {
    volume_root_test::SetUp();
    volume_test::write_volctrl(root(), "enc_enable = preprocessing\nwl_microphone_mode = interrupt\n");
    volume_test::install_amixer_standin(root());
    volume_test::install_mic_script_standin(root());
    // Installed before any test starts regulation, so a capture thread started by the workers runs
    // the idle body and not the real one.
    workers_seam_set_capture_body(volume_state, idle_capture);
    volume_state.volume_table = &volume_table_gpio143;
    set_mode(1, 0);
  }
  // Ends the threads in two steps, regulation first and then capture, before the body they run and
  // the files they may use are taken away.
  void TearDown() override {
    pause_regulation();
    wait_until([&] { return regulation_threads() == 0; });
    // With regulation paused, a service marked as on leaves capture nothing to run for; the
    // reconcile then lets idle_capture see its stop flag, and the wait below sees it finish.
    volume_state.sip_active = 1;
    workers_reconcile(volume_state);
    wait_until([&] { return volume_state.capture_running.load() == 0; });
    volume_state.sip_active = 0;
    workers_reconcile(volume_state);
    // Only after the idle thread has ended is the replaced body withdrawn, and the base class goes
    // last, in the reverse of SetUp.
    workers_seam_set_capture_body(volume_state, nullptr);
    volume_root_test::TearDown();
  }
  // The tables below use enc_enable 0 for disabled, 1 for preprocessing and 2 for realtime. The
  // values are written directly, without telling the workers.
  void set_mode(int enc_enable, int echocancel) {
    volume_state.volume_config.enc_enable = enc_enable;
    volume_state.volume_config.echocancel = echocancel;
  }
  void set_regulating(bool on) {
    if (on) {
      start_regulation(volume_state);
    } else {
      pause_regulation();
    }
    // A failed ASSERT leaves only this helper, not the test that called it, so the calling test
    // would carry on with the wrong starting state.
    ASSERT_EQ(volume_state.regulating.load(), on ? 1 : 0);
  }
  // Runs `f` and returns what it printed.
  template <typename F>
  static std::string printed_by(F f) {
    // GoogleTest allows one stdout capture at a time, so `f` must not call printed_by itself.
    CaptureStdout();
    f();
    return GetCapturedStdout();
  }
};

// Ordinary call traffic must leave regulation alone; only the two loop test types act. The
// direction's text does not matter, even when empty or unknown, but it must be present as a
// string.
TEST_F(Listeners, CallEventsActOnlyThroughLoopTests) {
  const auto stop = regulation_change::stop;
  const auto start = regulation_change::start;
  const auto none = regulation_change::none;
  const struct {
    const char* payload;
    regulation_change action;
  } cases[] = {
      {R"({"direction":"incoming","type":"CALL_INCOMING"})", none},
      {R"({"direction":"outgoing","type":"CALL_OUTGOING"})", none},
      {R"({"direction":"incoming","type":"CALL_CLOSED"})", none},
      {R"({"direction":"outgoing","type":"CALL_CLOSED"})", none},
      {R"({"direction":"incoming","type":"CALL_OUTGOING"})", none},
      {R"({"direction":"outgoing","type":"EXIT"})", none},
      {R"({"direction":"incoming","type":"LOOP_TEST_START"})", stop},
      {R"({"direction":"outgoing","type":"LOOP_TEST_START"})", stop},
      {R"({"direction":"sideways","type":"LOOP_TEST_START"})", stop},
      {R"({"direction":"","type":"LOOP_TEST_STOP"})", start},
      {R"({"type":"LOOP_TEST_STOP","direction":"incoming","other":1})", start},
      // Member names match in any case, values only exactly.
      {R"({"DIRECTION":"incoming","Type":"LOOP_TEST_START"})", stop},
      {R"({"direction":"incoming","type":"loop_test_start"})", none},
      {R"({"direction":"incoming","type":"LOOP_TEST_STOP "})", none},
      // A known type without a usable direction is ignored.
      {R"({"type":"LOOP_TEST_START"})", none},
      {R"({"direction":5,"type":"LOOP_TEST_STOP"})", none},
      {R"({"direction":null,"type":"LOOP_TEST_START"})", none},
      {R"({"direction":"incoming"})", none},
      {R"({"direction":"incoming","type":["LOOP_TEST_START"]})", none},
      {R"({"direction":"incoming","type":true})", none},
      {"[]", none},
      {"42", none},
      {R"("LOOP_TEST_START")", none},
  };
  for (const auto& c : cases) {
    // Each payload runs from both starting states. This shows that "none" really keeps the state,
    // and that a stop while stopped or a start while running is harmless.
    for (const bool running : {true, false}) {
      SCOPED_TRACE(std::string(c.payload) + (running ? " (regulating)" : " (not regulating)"));
      set_regulating(running);
      EXPECT_EQ(printed_by([&] { listeners_handle_call_event(volume_state, c.payload); }), "");
      // LOOP_TEST_START gives false from either state and LOOP_TEST_STOP gives true, while
      // CALL_INCOMING gives back whatever `running` was.
      const bool expected = c.action == stop ? false : c.action == start ? true : running;
      EXPECT_EQ(volume_state.regulating.load(), expected ? 1 : 0);
    }
  }
  // The peak covers the whole loop, including the starts requested while regulation was already
  // running.
  EXPECT_LE(regulation_threads_peak(), 1);
}

// Only text that fails to parse is reported. Valid JSON of the wrong shape, such as [] or 42 in
// the table above, is dropped without a message.
TEST_F(Listeners, CallPayloadThatIsNotJsonIsReportedAndDropped) {
  set_regulating(true);
  for (const char* payload : {"not json", "", "{", R"({"type":"LOOP_TEST_START")", "\xff\xfe"}) {
    SCOPED_TRACE(payload);
    EXPECT_EQ(printed_by([&] { listeners_handle_call_event(volume_state, payload); }), "parse failed!\n");
    EXPECT_EQ(volume_state.regulating.load(), 1);
  }
}

// The rule gets only the direction and type strings, so it cannot take the mode into account. The
// mode has to be applied later, when the handler carries out the start.
TEST_F(Listeners, LoopTestStopWhileDisabledLeavesRegulationOff) {
  set_mode(0, 0);
  pause_regulation();
  // The rule asks for regulation; the disabled mode keeps it off.
  EXPECT_EQ(listeners_call_event_action("incoming", "LOOP_TEST_STOP"), regulation_change::start);
  listeners_handle_call_event(volume_state, R"({"direction":"incoming","type":"LOOP_TEST_STOP"})");
  EXPECT_EQ(volume_state.regulating.load(), 0);
  EXPECT_EQ(regulation_threads(), 0);
}

// Calls the rule as a plain function of payload and mode, with no fixture or threads. The loop
// below then applies the returned action to local copies of the flags and the regulating state, as
// a handler would.
TEST(ServiceEventRule, KeepsTheFlagAndPausesRegulationByMode) {
  const auto stop = mic_request::stop;
  const auto start = mic_request::start;
  const auto none = mic_request::none;
  const struct {
    int enc_enable;
    int echocancel;
    // Used only to work out the result; the rule itself is not told which services are on. That is
    // why an "off" resumes regulation while another service is still active.
    unsigned flags_before;
    bool regulating_before;
    const char* payload;
    unsigned flags_after;
    bool regulating_after;
    mic_request mic;
  } cases[] = {
      // preprocessing: every service pauses regulation, every "off" resumes it.
      {1, 0, 0, true, R"({"name":"SIP","action":"on"})", sip, false, stop},
      {1, 0, 0, true, R"({"name":"BROADCAST","action":"on"})", broadcast, false, stop},
      {1, 0, 0, true, R"({"name":"MULTICAST","action":"on"})", multicast, false, stop},
      {1, 0, 0, true, R"({"name":"ONVIF","action":"on"})", onvif, false, stop},
      {1, 0, sip, false, R"({"name":"SIP","action":"off"})", 0, true, start},
      {1, 0, onvif, false, R"({"name":"ONVIF","action":"off"})", 0, true, start},
      // An "off" resumes regulation even while another service is still on.
      {1, 0, sip | broadcast, false, R"({"name":"BROADCAST","action":"off"})", sip, true, start},
      // "on" of a service already on, "off" of one already off: the same effects.
      {1, 0, sip, true, R"({"name":"SIP","action":"on"})", sip, false, stop},
      {1, 0, 0, false, R"({"name":"MULTICAST","action":"off"})", 0, true, start},
      // realtime: only a SIP call with echo cancellation pauses regulation.
      {2, 0, 0, true, R"({"name":"BROADCAST","action":"on"})", broadcast, true, stop},
      {2, 0, 0, true, R"({"name":"SIP","action":"on"})", sip, true, stop},
      {2, 1, 0, true, R"({"name":"SIP","action":"on"})", sip, false, stop},
      {2, 1, 0, true, R"({"name":"ONVIF","action":"on"})", onvif, true, stop},
      {2, 1, sip, false, R"({"name":"SIP","action":"off"})", 0, true, start},
      // preprocessing with echo cancellation: a SIP call pauses it as before.
      {1, 1, 0, true, R"({"name":"SIP","action":"on"})", sip, false, stop},
      // disabled: flags still follow the services, regulation stays off.
      {0, 1, 0, false, R"({"name":"SIP","action":"on"})", sip, false, stop},
      {0, 0, broadcast, false, R"({"name":"BROADCAST","action":"off"})", 0, false, start},
      // Member names match in any case; other members are ignored.
      {1, 0, 0, true, R"({"NAME":"ONVIF","Action":"on","volume":3})", onvif, false, stop},
      // Values match only exactly, and anything malformed changes nothing.
      {1, 0, 0, true, R"({"name":"sip","action":"on"})", 0, true, none},
      {1, 0, 0, true, R"({"name":"Broadcast","action":"on"})", 0, true, none},
      {1, 0, 0, true, R"({"name":"SIP","action":"On"})", 0, true, none},
      {1, 0, 0, true, R"({"name":"SIP","action":"ON"})", 0, true, none},
      {1, 0, sip, false, R"({"name":"SIP","action":"Off"})", sip, false, none},
      {1, 0, 0, true, R"({"name":"SIP","action":"toggle"})", 0, true, none},
      {1, 0, 0, true, R"({"name":"SIP ","action":"on"})", 0, true, none},
      {1, 0, 0, true, R"({"name":"VOIP","action":"on"})", 0, true, none},
      {1, 0, 0, true, R"({"name":"SIP"})", 0, true, none},
      {1, 0, 0, true, R"({"action":"on"})", 0, true, none},
      {1, 0, 0, true, R"({"name":"SIP","action":1})", 0, true, none},
      {1, 0, 0, true, R"({"name":"SIP","action":true})", 0, true, none},
      {1, 0, 0, true, R"({"name":1,"action":"on"})", 0, true, none},
      {1, 0, 0, true, R"({"name":null,"action":"on"})", 0, true, none},
      {1, 0, 0, true, R"({"name":["SIP"],"action":"on"})", 0, true, none},
      {1, 0, sip, false, R"({"name":{"SIP":1},"action":"off"})", sip, false, none},
      {1, 0, 0, true, R"([{"name":"SIP","action":"on"}])", 0, true, none},
      {1, 0, 0, true, R"("SIP")", 0, true, none},
      {1, 0, 0, true, "not json", 0, true, none},
      {1, 0, 0, true, "", 0, true, none},
      {1, 0, 0, true, R"({"name":"SIP","action":"on")", 0, true, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.payload << " enc_enable " << c.enc_enable << " echocancel " << c.echocancel
                                    << " flags " << c.flags_before);
    const service_action a = listeners_service_event_action(c.payload, c.enc_enable, c.echocancel);
    unsigned flags = c.flags_before;
    // A negative service means the payload was not recognised, so no bit may be shifted or
    // changed.
    if (a.service >= 0) {
      // The service index follows the order of the enum bits. BROADCAST is 1, so its bit is 2, and
      // switching it off from sip | broadcast gives 3 & ~2 = 1, which leaves sip.
      const unsigned bit = 1u << a.service;
      flags = a.on ? flags | bit : flags & ~bit;
    }
    // An action of "none" keeps this value. BROADCAST "on" in realtime mode, for example, sets its
    // flag but leaves regulation running.
    bool regulating = c.regulating_before;
    if (a.regulation == regulation_change::stop) regulating = false;
    // Regulation resumes only where the mode has it at all.
    if (a.regulation == regulation_change::start) regulating = c.enc_enable != 0;
    // The microphone request does not depend on the mode: a recognised "on" asks for stop and an
    // "off" for start, even where regulation is unaffected or disabled.
    EXPECT_EQ(a.mic, c.mic);
    EXPECT_EQ(flags, c.flags_after);
    EXPECT_EQ(regulating, c.regulating_after);
  }
}

TEST_F(Listeners, ServiceEventsApplyTheRuleAndPrintNothing) {
  // Not a T5 model: set_wireless_mic is asked but runs nothing.
  volume_state.volume_config.is_t5 = 0;
  set_mode(1, 0);
  set_service_flags(0);
  set_regulating(true);
  EXPECT_EQ(printed_by([&] { listeners_handle_service_event(volume_state, R"({"name":"BROADCAST","action":"on"})"); }),
            "");
  EXPECT_EQ(service_flags(), broadcast);
  EXPECT_EQ(volume_state.regulating.load(), 0);
  // Unlike a call event, an unreadable service event prints no parse message. The flags must also
  // stay as the previous event left them.
  EXPECT_EQ(printed_by([&] { listeners_handle_service_event(volume_state, "not json"); }), "");
  EXPECT_EQ(service_flags(), broadcast);
  EXPECT_EQ(printed_by([&] { listeners_handle_service_event(volume_state, R"({"name":"BROADCAST","action":"off"})"); }),
            "");
  EXPECT_EQ(service_flags(), 0u);
  EXPECT_EQ(volume_state.regulating.load(), 1);
  // Both valid events asked for a microphone change, so an empty log shows that the model check
  // held the script back.
  EXPECT_TRUE(mic_script_calls(root()).empty());
  EXPECT_LE(regulation_threads_peak(), 1);
}

TEST_F(Listeners, DebugEchoesEveryEventBeforeHandlingIt) {
  volume_state.debug = 1;
  // The raw payload is echoed before parsing, so even text that cannot be parsed shows up, ahead
  // of the error message.
  EXPECT_EQ(printed_by([&] { listeners_handle_call_event(volume_state, "oops"); }), "Msg [oops]\nparse failed!\n");
  EXPECT_EQ(printed_by([&] { listeners_handle_service_event(volume_state, "oops"); }), "Msg [oops]\n");
  EXPECT_EQ(printed_by([&] { listeners_handle_service_event(volume_state, R"({"name":"ONVIF","action":"on"})"); }),
            "Msg [{\"name\":\"ONVIF\",\"action\":\"on\"}]\n");
  volume_state.debug = 0;
}

TEST_F(Listeners, ServicesSwitchTheWirelessMicrophoneOnAT5) {
  volume_state.volume_config.is_t5 = 1;
  set_service_flags(0);
  listeners_handle_service_event(volume_state, R"({"name":"SIP","action":"on"})");
  listeners_handle_service_event(volume_state, R"({"name":"BROADCAST","action":"on"})");
  EXPECT_EQ(mic_script_calls(root()), (strings{"stop", "stop"}));
  // BROADCAST is still on here, so the start that this "off" asks for is not passed on to the
  // script.
  listeners_handle_service_event(volume_state, R"({"name":"SIP","action":"off"})");
  EXPECT_EQ(mic_script_calls(root()), (strings{"stop", "stop"}));
  // The handler must clear the service's own flag before it asks for the microphone. If it asked
  // first, BROADCAST would still count as on and the start would be lost.
  listeners_handle_service_event(volume_state, R"({"name":"BROADCAST","action":"off"})");
  EXPECT_EQ(mic_script_calls(root()), (strings{"stop", "stop", "start"}));
  listeners_handle_service_event(volume_state, R"({"name":"broadcast","action":"on"})");
  EXPECT_EQ(mic_script_calls(root()), (strings{"stop", "stop", "start"}));
}

TEST_F(Listeners, WirelessMicrophoneOnlyOnAT5InInterruptMode) {
  const struct {
    int is_t5;
    const char* volctrl;  // null: no file
    bool switched;
  } cases[] = {
      {1, "wl_microphone_mode = interrupt\n", true},
      {1, "wl_microphone_mode = \"interrupt\"\n", true},
      {0, "wl_microphone_mode = interrupt\n", false},
      {1, "wl_microphone_mode = Interrupt\n", false},
      {1, "wl_microphone_mode = interrupted\n", false},
      {1, "wl_microphone_mode = interruptinterrupt\n", false},
      {1, "wl_microphone_mode = \n", false},
      {1, "enc_enable = preprocessing\n", false},
      {1, nullptr, false},
  };
  const auto volctrl = volume_test::under(root(), device_paths::volctrl_conf);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "is_t5 " << c.is_t5 << " " << (c.volctrl ? c.volctrl : "(no file)"));
    // The log collects calls across cases, so it is removed to let each case see only its own.
    std::filesystem::remove(root() / "mic.log");
    // Removed even when it is rewritten next, so that the null case runs without the file SetUp
    // wrote.
    std::filesystem::remove(volctrl);
    if (c.volctrl != nullptr) volume_test::write_volctrl(root(), c.volctrl);
    volume_state.volume_config.is_t5 = c.is_t5;
    // With any service on, the start request below would be suppressed whatever the mode says.
    set_service_flags(0);
    testing::internal::CaptureStderr();
    set_wireless_mic(volume_state, 0);
    set_wireless_mic(volume_state, 1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(mic_script_calls(root()), c.switched ? (strings{"stop", "start"}) : strings{});
    // The mode is needed only on a T5, and then an unreadable file is reported.
    EXPECT_EQ(volume_test::count_of(err, "cannot parse file: " + volctrl.string() + "\n"),
              c.volctrl == nullptr && c.is_t5 != 0 ? 2u : 0u)
        << err;
  }
}

TEST_F(Listeners, StopRunsEveryTimeStartOnlyWhenNoServiceIsOn) {
  volume_state.volume_config.is_t5 = 1;
  set_service_flags(0);
  set_wireless_mic(volume_state, 0);
  set_wireless_mic(volume_state, 0);
  EXPECT_EQ(mic_script_calls(root()), (strings{"stop", "stop"}));
  // Each service is tried alone, so a check that forgot one of the four flags would let a start
  // through and lengthen the log.
  for (const unsigned flag : {sip, broadcast, multicast, onvif}) {
    set_service_flags(flag);
    set_wireless_mic(volume_state, 1);
  }
  EXPECT_EQ(mic_script_calls(root()), (strings{"stop", "stop"}));
  set_service_flags(0);
  set_wireless_mic(volume_state, 1);
  // Any non-zero argument means start, not just 1.
  set_wireless_mic(volume_state, 7);
  EXPECT_EQ(mic_script_calls(root()), (strings{"stop", "stop", "start", "start"}));
}

TEST_F(Listeners, AMissingOrFailingScriptIsIgnored) {
  volume_state.volume_config.is_t5 = 1;
  set_service_flags(0);
  const auto script = volume_test::under(root(), device_paths::wireless_mic_script);
  // This script logs its argument before it exits with 3, so the test can tell a script that ran
  // and failed from one that was never run.
  test_support::make_executable_script(script, "echo \"$*\" >> '" + (root() / "mic.log").string() + "'\nexit 3\n");
  listeners_handle_service_event(volume_state, R"({"name":"SIP","action":"on"})");
  EXPECT_EQ(mic_script_calls(root()), strings{"stop"});
  std::filesystem::remove(script);
  // With the script gone, the start request cannot succeed. The flag must still be cleared and
  // regulation must still resume, since neither may depend on the script's result.
  listeners_handle_service_event(volume_state, R"({"name":"SIP","action":"off"})");
  EXPECT_EQ(volume_state.sip_active.load(), 0);
  EXPECT_EQ(volume_state.regulating.load(), 1);
}

// The device root may hold any character: it reaches the script as a path to
// run, never as shell text.
TEST_F(Listeners, TheScriptPathNeverReachesAShell) {
  // The name holds a space, a command substitution, a semicolon and an unmatched quote. A shell
  // that parsed it would split the path or run the touch command.
  const auto odd_root = root() / "dev $(touch pwned); 'x";
  volume_test::write_volctrl(odd_root, "wl_microphone_mode = interrupt\n");
  // The log sits outside the odd directory, and the stop recorded in it proves that the script
  // under the odd path really ran.
  const auto log = root() / "odd.log";
  volume_test::install_recording_standin(odd_root, device_paths::wireless_mic_script, log);
  // Changed after SetUp, so the new root takes effect only because the paths are worked out when
  // set_wireless_mic is called.
  setenv("DEVICE_ROOT", odd_root.c_str(), 1);
  volume_state.volume_config.is_t5 = 1;
  set_wireless_mic(volume_state, 0);
  EXPECT_EQ(volume_test::recorded_calls(log), strings{"stop"});
  // The touch command uses a relative name, so its file would land in the working directory of
  // whatever ran it; both that directory and the root are checked.
  EXPECT_FALSE(std::filesystem::exists("pwned"));
  EXPECT_FALSE(std::filesystem::exists(root() / "pwned"));
}

}  // namespace
