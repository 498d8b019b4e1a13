// What volume_daemon tells its service manager: the pure status and progress
// rules, and the real binary talking to a socket that stands for the manager.
#include "supervision.h"

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capture.h"
#include "device_paths.h"
#include "mic_sim.h"
#include "volume_test_support.h"

namespace {

using namespace std::chrono_literals;
using test_support::child_process;
using test_support::notify_listener;
using test_support::wait_until;

TEST(SupervisionStatus, SaysWhatStartUpAwaitsAndWhatCaptureAndRegulationDo) {
  const int64_t now = 100000;
  supervision_view v;
  v.enc_enable = 1;
  v.volume_level = 18;
  v.vol_min = 15;
  v.vol_max = 26;
  v.capture_alive_ms = now - 100;
  const struct {
    const char* name;
    bool running;
    int32_t phase;
    int64_t alive_ago_ms;
    bool sip;
    bool regulating;
    uint32_t connections;
    const char* expected;
  } cases[] = {
      {"metering", true, capture_metering, 100, false, true, all_startup_connections,
       "capturing; regulation on; volume level 18 (15..26)"},
      {"publishing", true, capture_publishing, 5000, false, true, all_startup_connections,
       "capturing; regulation on; volume level 18 (15..26)"},
      {"call", false, capture_idle, 60000, true, false, all_startup_connections,
       "capture paused by a SIP call; regulation paused by a service; volume level 18 (15..26)"},
      {"device lost", true, capture_retrying, 200, false, true, all_startup_connections,
       "capture device missing or lost, retried every 2 s; regulation on; volume level 18 (15..26)"},
      {"opening", true, capture_starting, 0, false, false, all_startup_connections,
       "opening the capture device; regulation paused; volume level 18 (15..26)"},
      {"stalled", true, capture_metering, 3000, false, true, all_startup_connections,
       "capture stalled (no sign of life for over 3 s); regulation on; volume level 18 (15..26)"},
      {"stalled publishing", true, capture_publishing, 7000, false, true, all_startup_connections,
       "capture stalled (no sign of life for over 3 s); regulation on; volume level 18 (15..26)"},
      {"start-up", true, capture_metering, 100, false, true, base_volume_connection,
       "waiting for Redis: session-channel, volume-event-channel; capturing; regulation on; "
       "volume level 18 (15..26)"},
      {"nothing yet", true, capture_starting, 0, false, true, 0,
       "waiting for Redis: session-channel, volume-event-channel, volume-value-update; "
       "opening the capture device; regulation on; volume level 18 (15..26)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v.capture_running = c.running;
    v.capture_phase = c.phase;
    v.capture_alive_ms = now - c.alive_ago_ms;
    v.capture_frames_ms = now - c.alive_ago_ms;
    v.sip_active = c.sip;
    v.regulating = c.regulating;
    v.connections_up = c.connections;
    EXPECT_EQ(supervision_status(v, now), c.expected);
  }
  // A microphone that delivers nothing while its thread goes on turning: one
  // line, whatever the thread is doing meanwhile; not during a call.
  v.connections_up = all_startup_connections;
  v.capture_running = true;
  v.capture_alive_ms = now - 100;
  v.capture_frames_ms = now - capture_silent_after_ms;
  for (const int32_t phase : {capture_metering, capture_retrying, capture_starting}) {
    v.capture_phase = phase;
    v.sip_active = false;
    EXPECT_EQ(supervision_status(v, now),
              "microphone silent (no audio for over 3 s), opened again every 4 s; regulation on; volume level 18 "
              "(15..26)")
        << phase;
    v.sip_active = true;
    EXPECT_EQ(supervision_status(v, now).find("microphone silent"), std::string::npos) << phase;
  }
  v.enc_enable = 0;
  EXPECT_NE(supervision_status(v, now).find("regulation disabled"), std::string::npos);
}

// The watchdog waits for the capture thread and for every thread in the middle of
// a piece of work, when stuck in a call; a thread waiting for work is never late,
// nor is a capture thread that goes on turning while its microphone is silent.
TEST(SupervisionProgress, AStalledCaptureOrAHandlerBusyTooLongStopsIt) {
  const int64_t now = 100000;
  const struct {
    const char* name;
    bool running;
    int32_t phase;
    int64_t alive_ago_ms;
    int64_t frames_ago_ms;  // the last block, or failed attempt
    bool sip;
    int busy_thread;  // -1: none busy
    int64_t busy_for_ms;
    bool progressing;
  } cases[] = {
      {"paused on purpose", false, capture_idle, 60000, 60000, true, -1, 0, true},
      {"metering", true, capture_metering, 10, 10, false, -1, 0, true},
      {"blocks late, within the rule", true, capture_metering, 10, 2999, false, -1, 0, true},
      {"stuck in a read", true, capture_metering, 3000, 3000, false, -1, 0, false},
      {"stuck opening", true, capture_starting, 3000, 0, false, -1, 0, false},
      {"opens, then delivers nothing: silent, not stuck", true, capture_metering, 10, 3000, false, -1, 0, true},
      {"the same between two attempts", true, capture_retrying, 10, 9000, false, -1, 0, true},
      {"silent for an hour", true, capture_metering, 10, 3600000, false, -1, 0, true},
      {"silent, then stuck in a read", true, capture_metering, 3000, 9000, false, -1, 0, false},
      {"a missing device retried", true, capture_retrying, 10, 1900, false, -1, 0, true},
      {"delivering nothing, on its way out for a call", true, capture_retrying, 10, 9000, true, -1, 0, true},
      {"stuck in a read during a call", true, capture_metering, 3000, 3000, true, -1, 0, false},
      {"waiting on Redis's time-outs", true, capture_publishing, 6999, 6999, false, -1, 0, true},
      {"stuck publishing", true, capture_publishing, 7000, 7000, false, -1, 0, false},
      {"a script within its limit", false, capture_idle, 0, 0, false, busy_service_events, 6999, true},
      {"a service handler stuck", false, capture_idle, 0, 0, false, busy_service_events, 7000, false},
      {"a call handler stuck", true, capture_metering, 10, 10, false, busy_call_events, 7000, false},
      {"an evaluation stuck", true, capture_metering, 10, 10, false, busy_regulation, 60000, false},
      {"a reload stuck", true, capture_metering, 10, 10, false, busy_base_volume, 7000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    supervision_view v;
    v.capture_running = c.running;
    v.capture_phase = c.phase;
    v.capture_alive_ms = now - c.alive_ago_ms;
    v.capture_frames_ms = now - c.frames_ago_ms;
    v.sip_active = c.sip;
    if (c.busy_thread >= 0) v.busy_since_ms[c.busy_thread] = now - c.busy_for_ms;
    EXPECT_EQ(supervision_progressing(v, now), c.progressing);
    if (c.busy_thread >= 0 && !c.progressing) {
      EXPECT_NE(supervision_status(v, now).find("stalled (busy for over 7 s); "), std::string::npos)
          << supervision_status(v, now);
    }
  }
}

class Supervision : public test_support::device_root_test {
 protected:
  void SetUp() override {
    device_root_test::SetUp();
    volume_test::write_gpio(root(), "0\n", "1\n");
    volume_test::write_volctrl(root(), "enc_enable = realtime\n");
    volume_test::write_speaker(root(), "");
    volume_test::install_amixer_standin(root());
    manager_ = std::make_unique<notify_listener>((root() / "notify.sock").string());
  }
  void TearDown() override {
    if (redis_.running()) kill(redis_.pid(), SIGCONT);  // a test that stopped it may have failed
    device_root_test::TearDown();
  }
  std::unique_ptr<child_process> start(test_support::mic_sim_options mic, const std::string& watchdog_usec = "1000000",
                                       std::vector<std::string> args = {}) {
    mic.event_log = (root() / "capture-device.log").string();
    auto env = volume_test::mic_env(root(), mic);
    env["NOTIFY_SOCKET"] = manager_->address();
    env["WATCHDOG_USEC"] = watchdog_usec;
    args.insert(args.begin(), VOLUME_DAEMON_BIN);
    return std::make_unique<child_process>(args, env, root() / "out");
  }
  // A microphone that is not there, so capture only retries, every 2 s.
  test_support::mic_sim_options missing_microphone() {
    test_support::write_file(root() / "unplugged", "");
    test_support::mic_sim_options mic = volume_test::quiet_room();
    mic.control_file = (root() / "unplugged").string();
    return mic;
  }
  // Watchdog pings that arrive within `span`, with their times when asked.
  std::size_t pings_within(std::chrono::milliseconds span,
                           std::vector<std::chrono::steady_clock::time_point>* at = nullptr) {
    std::size_t n = 0;
    const auto until = std::chrono::steady_clock::now() + span;
    for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
      const auto got = manager_->next(std::max(left, 1ms));
      if (got.text != "WATCHDOG=1") continue;
      ++n;
      if (at != nullptr) at->push_back(got.at);
    }
    return n;
  }
  // Takes in every notification already sent; returns how many were pings.
  std::size_t drain() {
    std::size_t pings = 0;
    for (auto n = manager_->next(0ms); !n.text.empty(); n = manager_->next(0ms)) pings += n.text == "WATCHDOG=1";
    return pings;
  }
  bool ready() {
    return has(manager_->next_where([](const std::string& t) { return t == "READY=1"; }, 20s).text);
  }
  bool mic_event(const std::string& what) {
    return wait_until(
        [&] {
          const auto e = test_support::mic_sim_events(root() / "capture-device.log");
          return std::find(e.begin(), e.end(), what) != e.end();
        },
        20s);
  }
  static bool has(const std::string& text) { return !text.empty(); }
  // A notification that begins with `prefix` comes within 20 s.
  bool told(const std::string& prefix) {
    return has(manager_->next_where([&](const std::string& t) { return t.rfind(prefix, 0) == 0; }, 20s).text);
  }
  static bool is_ready(const std::vector<test_support::notify_listener::notification>& seen) {
    return std::any_of(seen.begin(), seen.end(), [](const auto& n) { return n.text == "READY=1"; });
  }
  static double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }
  std::unique_ptr<notify_listener> manager_;
};

// Ready once started, pinged while blocks arrive and through a call (capture
// paused on purpose), and the call named in the status line.
TEST_F(Supervision, ReadyThenPingsWhileCapturingAndThroughACall) {
  auto d = start(volume_test::quiet_room());
  EXPECT_TRUE(ready());
  EXPECT_TRUE(told("STATUS=capturing;"));
  EXPECT_GE(pings_within(3s), 3u);

  redis_.command({"PUBLISH", "volume-event-channel", R"({"name":"SIP","action":"on"})"});
  EXPECT_TRUE(told("STATUS=capture paused by a SIP call")) << d->out();
  EXPECT_GE(pings_within(3s), 3u);
}

// Ready means able to work: not before both subscriptions and the base-volume
// connection are made. A server that accepts connections but does not answer
// holds start-up, and the status line says what it waits for.
TEST_F(Supervision, ReadyOnlyOnceTheRedisConnectionsAreMade) {
  ASSERT_EQ(kill(redis_.pid(), SIGSTOP), 0);
  auto d = start(volume_test::quiet_room());
  std::vector<test_support::notify_listener::notification> seen;
  EXPECT_TRUE(has(manager_
                      ->next_where(
                          [](const std::string& t) {
                            return t.rfind("STATUS=waiting for Redis: session-channel, volume-event-channel; ", 0) == 0;
                          },
                          20s, &seen)
                      .text))
      << d->out();
  EXPECT_FALSE(has(manager_->next_where([](const std::string& t) { return t == "READY=1"; }, 2s, &seen).text));
  EXPECT_FALSE(is_ready(seen));

  ASSERT_EQ(kill(redis_.pid(), SIGCONT), 0);
  EXPECT_TRUE(ready()) << d->out();
  EXPECT_TRUE(has(manager_
                      ->next_where(
                          [](const std::string& t) {
                            return t.rfind("STATUS=", 0) == 0 && t.find("waiting for Redis") == std::string::npos;
                          },
                          20s)
                      .text));
  // Working: a published event is handled.
  redis_.command({"PUBLISH", "volume-event-channel", R"({"name":"SIP","action":"on"})"});
  EXPECT_TRUE(told("STATUS=capture paused by a SIP call")) << d->out();
}

// Without a server the daemon still ends with status 255, never having said it
// was ready, so starting it fails.
TEST_F(Supervision, NoServerMeansNoReadyAndStatus255) {
  redis_.stop();
  auto d = start(volume_test::quiet_room());
  EXPECT_EQ(d->wait_exit(20s), 255);
  std::vector<test_support::notify_listener::notification> seen;
  manager_->next_where([](const std::string&) { return false; }, 500ms, &seen);
  EXPECT_FALSE(is_ready(seen));
}

// A capture thread stuck in a read of the driver is reported as stalled and
// stops the pings, so the manager restarts the daemon, a few seconds after the
// hang and not a whole watchdog period later.
TEST_F(Supervision, AReadStuckInTheDriverIsReportedAndStopsThePings) {
  test_support::mic_sim_options mic = volume_test::quiet_room();
  mic.hang_after = 100;
  auto d = start(mic, "10000000");
  EXPECT_TRUE(ready());
  ASSERT_TRUE(mic_event("hang"));
  const auto hung = std::chrono::steady_clock::now();  // the hang came a little earlier
  std::vector<test_support::notify_listener::notification> seen;
  const auto stalled = manager_->next_where(
      [](const std::string& t) { return t.rfind("STATUS=capture stalled (no sign of life for over 3 s);", 0) == 0; },
      20s, &seen);
  ASSERT_TRUE(has(stalled.text)) << d->out();
  // Decided in the same turn as the status: no ping after it.
  EXPECT_EQ(pings_within(3s), 0u);
  std::chrono::steady_clock::time_point last_ping = hung;
  for (const auto& n : seen) {
    if (n.text == "WATCHDOG=1") last_ping = n.at;
  }
  RecordProperty("seconds_from_hang_to_stalled_status", std::to_string(seconds(stalled.at - hung)));
  RecordProperty("seconds_from_hang_to_last_ping", std::to_string(seconds(last_ping - hung)));
}

// A device that opens but never delivers a block is released and opened again by
// the capture thread's own rule; the status line says the microphone is silent,
// and the pings go on: a restart would do nothing more, but forget the services
// that play and start again from vol_min. A call still takes the microphone.
TEST_F(Supervision, ASilentMicrophoneIsReportedWhileThePingsGoOn) {
  test_support::mic_sim_options mic = volume_test::quiet_room();
  mic.stall_after = 0;
  auto d = start(mic);
  EXPECT_TRUE(ready());
  EXPECT_TRUE(told("STATUS=microphone silent (no audio for over 3 s), opened again every 4 s;")) << d->out();
  // Two reopenings and more, with no gap the manager (1 s) would act on.
  std::vector<std::chrono::steady_clock::time_point> at;
  pings_within(9s, &at);
  ASSERT_GE(at.size(), 2u);
  std::chrono::steady_clock::duration longest{};
  for (std::size_t i = 1; i < at.size(); ++i) longest = std::max(longest, at[i] - at[i - 1]);
  EXPECT_LT(longest, 1s) << seconds(longest) << " s without a ping";
  EXPECT_GE(volume_test::count_of(d->out(), "alsa: capture device 'plug:mixmic' lost (no frames for 2000 ms)\n"), 2u)
      << d->out();
  EXPECT_GE(volume_test::count_of(test_support::read_file(root() / "capture-device.log"), "open\n"), 3u);

  redis_.command({"PUBLISH", "volume-event-channel", R"({"name":"SIP","action":"on"})"});
  EXPECT_TRUE(told("STATUS=capture paused by a SIP call;")) << d->out();
  EXPECT_GE(pings_within(3s), 3u);
}

// However short the manager's period, the ping loop sleeps between its turns.
TEST_F(Supervision, AVeryShortWatchdogPeriodDoesNotSpin) {
  auto d = start(missing_microphone(), "1000");
  EXPECT_TRUE(ready());
  const double cpu_before = volume_test::cpu_seconds(d->pid());
  const auto since = std::chrono::steady_clock::now();
  const std::size_t pings = pings_within(3s);
  const double elapsed = seconds(std::chrono::steady_clock::now() - since);
  const double cpu = volume_test::cpu_seconds(d->pid()) - cpu_before;
  EXPECT_GE(pings, 1u);
  // At most one every 50 ms, however fast the machine.
  EXPECT_LE(pings, static_cast<std::size_t>(elapsed / 0.05) + 2) << pings << " in " << elapsed << " s";
  EXPECT_LT(cpu, 0.3 * elapsed) << cpu << " s of CPU in " << elapsed << " s";
}

// A capture device that is missing is retried every 2 s; waiting for the next
// attempt is no reason to let a ping fall due, even with a 1 s period.
TEST_F(Supervision, RetryingAMissingDeviceDelaysNoPing) {
  auto d = start(missing_microphone());
  EXPECT_TRUE(ready());
  std::vector<std::chrono::steady_clock::time_point> at;
  pings_within(7s, &at);  // three attempts and more
  ASSERT_GE(at.size(), 2u);
  std::chrono::steady_clock::duration longest{};
  for (std::size_t i = 1; i < at.size(); ++i) longest = std::max(longest, at[i] - at[i - 1]);
  EXPECT_LT(longest, 1s) << seconds(longest) << " s without a ping";
  EXPECT_GE(volume_test::count_of(d->out(), "alsa: could not open ausrc device"), 2u) << d->out();
}

// A mixer tool that never ends is killed after its time limit, with one line;
// regulation goes on to its next evaluation and the pings never stop.
TEST_F(Supervision, AHungMixerToolIsKilledAndRegulationGoesOn) {
  const auto log = root() / "amixer.log";
  const auto pids = root() / "amixer.pids";
  test_support::make_executable_script(
      volume_test::under(root(), device_paths::amixer),
      "echo \"$*\" >> '" + log.string() + "'\necho $$ >> '" + pids.string() + "'\nexec sleep 1000\n");
  auto d = start(volume_test::quiet_room());
  EXPECT_TRUE(ready());
  // Above the floor: with a silent room every evaluation steps the level down.
  redis_.command({"LPUSH", "volume-value-update", R"({"volume_out":26})"});
  ASSERT_TRUE(wait_until([&] { return volume_test::amixer_calls(root()).size() >= 1; }, 20s)) << d->out();
  const auto first_call = std::chrono::steady_clock::now();
  drain();
  ASSERT_TRUE(
      wait_until([&] { return volume_test::count_of(d->err(), "still running after 3 s, killed\n") >= 1; }, 20s))
      << d->err();
  RecordProperty("seconds_the_mixer_tool_held_regulation",
                 std::to_string(seconds(std::chrono::steady_clock::now() - first_call)));
  EXPECT_GE(drain(), 3u) << "pings stopped while the tool hung";
  const std::string killed = volume_test::under(root(), device_paths::amixer).string() + " -q sset Master,0 ";
  EXPECT_NE(d->err().find(killed), std::string::npos) << d->err();
  EXPECT_TRUE(wait_until([&] { return volume_test::amixer_calls(root()).size() >= 2; }, 30s))
      << "regulation did not go on";
  EXPECT_EQ(d->wait_exit(10ms), -1);
  // Should a tool outlive the daemon killed here, the test leaves none behind.
  d.reset();
  for (const std::string& pid : volume_test::recorded_calls(pids)) {
    if (test_support::read_file("/proc/" + pid + "/cmdline") == std::string("sleep\0"
                                                                            "1000\0",
                                                                            11)) {
      kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
    }
  }
}

// A wireless-microphone script that never ends holds the service listener only
// until its time limit: the events behind it are handled after it is killed.
TEST_F(Supervision, AHungMicrophoneScriptIsKilledAndTheEventsBehindItAreHandled) {
  volume_test::write_speaker(root(), "[system]\nmodel = SPK-T5\n");
  volume_test::write_volctrl(root(), "enc_enable = realtime\nwl_microphone_mode = interrupt\n");
  const auto log = root() / "mic.log";
  test_support::make_executable_script(
      volume_test::under(root(), device_paths::wireless_mic_script),
      "echo \"$1\" >> '" + log.string() + "'\nif [ \"$1\" = stop ]; then exec sleep 1000; fi\n");
  auto d = start(volume_test::quiet_room());
  EXPECT_TRUE(ready());
  using strings = std::vector<std::string>;
  EXPECT_TRUE(volume_test::mic_script_calls(root()).empty());
  redis_.command({"PUBLISH", "volume-event-channel", R"({"name":"SIP","action":"on"})"});
  redis_.command({"PUBLISH", "volume-event-channel", R"({"name":"SIP","action":"off"})"});
  ASSERT_TRUE(wait_until([&] { return volume_test::mic_script_calls(root()).size() >= 1; }));
  const auto stop_ran = std::chrono::steady_clock::now();
  drain();
  EXPECT_TRUE(wait_until(
      [&] {
        return volume_test::mic_script_calls(root()) == strings{"stop", "start"};
      },
      20s))
      << d->err();
  RecordProperty("seconds_the_script_held_the_listener",
                 std::to_string(seconds(std::chrono::steady_clock::now() - stop_ran)));
  EXPECT_GE(drain(), 4u) << "pings stopped while the script hung";
  EXPECT_EQ(volume_test::count_of(d->err(), volume_test::under(root(), device_paths::wireless_mic_script).string() +
                                                " stop: still running after 5 s, killed\n"),
            1u)
      << d->err();
  // The call's end was handled: capture is back.
  redis_.command({"DEL", "noise_check"});
  EXPECT_TRUE(wait_until([&] { return redis_.hget("noise_check", "noise") != ""; }, 20s)) << d->out();
}

// The supervision thread of this process, told that a handler is stuck: the
// status names it and the pings stop until the handler returns. (From outside,
// every program a handler runs has a time limit, so none stays stuck.)
TEST(SupervisionThread, AHandlerStuckTooLongStopsThePingsUntilItReturns) {
  test_support::temp_dir dir;
  notify_listener manager((dir.path() / "notify.sock").string());
  setenv("NOTIFY_SOCKET", manager.address().c_str(), 1);
  setenv("WATCHDOG_USEC", "1000000", 1);
  // Outlives the test: the thread never ends.
  volume_daemon_state& volume_state = volume_test::new_volume_state();
  volume_state.notifier = service_notify_from_environment();
  unsetenv("NOTIFY_SOCKET");
  unsetenv("WATCHDOG_USEC");
  volume_state.capture_running.store(0);
  volume_state.connections_up.store(all_startup_connections);
  std::thread([&volume_state] { supervision_thread(volume_state); }).detach();
  const auto is_ping = [](const std::string& t) { return t == "WATCHDOG=1"; };
  ASSERT_FALSE(manager.next_where(is_ping, 10s).text.empty());

  std::atomic<bool> release{false};
  std::thread handler([&] {
    const busy_mark handling(volume_state, busy_service_events);
    while (!release.load()) std::this_thread::sleep_for(10ms);
  });
  const auto stalled = manager.next_where(
      [](const std::string& t) { return t.rfind("STATUS=service events stalled (busy for over 7 s); ", 0) == 0; }, 30s);
  EXPECT_FALSE(stalled.text.empty());
  EXPECT_TRUE(manager.next_where(is_ping, 3s).text.empty());
  release.store(true);
  handler.join();
  EXPECT_FALSE(manager.next_where(is_ping, 10s).text.empty());
}

}  // namespace
