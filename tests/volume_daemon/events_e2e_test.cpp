// The real volume_daemon binary driven by call and service events published on a
// private redis-server, watched only from outside: its debug lines, the records
// of the mixer-tool and wireless-microphone-script stand-ins, and the server.
//
// Regulation is seen through the debug line of each evaluation, one every three
// seconds while it runs.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "volume_test_support.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using test_support::child_process;
using test_support::wait_until;
using volume_test::count_of;
using volume_test::mic_script_calls;
using strings = std::vector<std::string>;

constexpr const char* call_channel = "session-channel";
constexpr const char* service_channel = "volume-event-channel";
constexpr const char* evaluation_line = "=====noise gain: ";
constexpr auto regulation_period = 3s;

// Events that change nothing, published after others on the same channel: once
// the daemon has echoed one, everything before it has been handled.
constexpr const char* call_sentinel = R"({"direction":"incoming","type":"EXIT"})";
constexpr const char* service_sentinel = R"({"name":"NONE","action":"on"})";

struct device {
  const char* mode = "preprocessing";
  bool echocancel = false;
  const char* model = "SPK-T4";
  const char* mic_mode = "interrupt";
  bool fast_microphone = false;  // unpaced: blocks as fast as the daemon reads them
  long long stall_after = -1;    // the microphone's blocks before it stalls for good
  bool unpluggable = false;      // the microphone fails while root()/unplugged exists
};

std::size_t entries(const std::filesystem::path& folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

class Events : public test_support::device_root_test {
 protected:
  void SetUp() override {
    device_root_test::SetUp();
    volume_test::write_gpio(root(), "0\n", "1\n");
    volume_test::install_amixer_standin(root());
    volume_test::install_mic_script_standin(root());
  }

  // Starts the daemon in debug mode and waits until both listeners are
  // subscribed.
  std::unique_ptr<child_process> start(const device& d) {
    volume_test::write_volctrl(root(),
                               std::string("enc_enable = ") + d.mode + "\nwl_microphone_mode = " + d.mic_mode + "\n");
    volume_test::write_speaker(root(), std::string("[system]\nmodel = ") + d.model +
                                           "\n[sip_advance]\nechocancel = " + (d.echocancel ? "yes" : "no") + "\n");
    test_support::mic_sim_options mic = volume_test::quiet_room();
    mic.paced = !d.fast_microphone;
    mic.stall_after = d.stall_after;
    if (d.unpluggable) mic.control_file = (root() / "unplugged").string();
    mic.event_log = (root() / "capture-device.log").string();
    auto daemon = std::make_unique<child_process>(std::vector<std::string>{VOLUME_DAEMON_BIN, "debug"},
                                                  volume_test::mic_env(root(), mic), root() / "out");
    EXPECT_TRUE(subscribed()) << daemon->out() << daemon->err();
    return daemon;
  }

  long long subscribers(const char* channel) const {
    auto reply = redis_.command({"PUBSUB", "NUMSUB", channel});
    if (!reply || reply->type != REDIS_REPLY_ARRAY || reply->elements != 2) return -1;
    return reply->element[1]->integer;
  }
  bool subscribed() const {
    return wait_until([&] { return subscribers(call_channel) == 1 && subscribers(service_channel) == 1; }, 20s);
  }

  void publish(const char* channel, const std::string& payload) { redis_.command({"PUBLISH", channel, payload}); }
  // Publishes the channel's sentinel and waits for its echo.
  bool settle(const child_process& d, const std::string& channel) {
    const std::string sentinel = channel == call_channel ? call_sentinel : service_sentinel;
    const std::string echo = "Msg [" + sentinel + "]\n";
    const std::size_t before = count_of(d.out(), echo);
    publish(channel.c_str(), sentinel);
    return wait_until([&] { return count_of(d.out(), echo) > before; }, 20s);
  }
  void send_settled(const child_process& d, const char* channel, const std::string& payload) {
    publish(channel, payload);
    ASSERT_TRUE(settle(d, channel)) << d.out();
  }

  static std::size_t evaluations(const child_process& d) { return count_of(d.out(), evaluation_line); }
  static bool first_evaluation(const child_process& d) {
    return wait_until([&] { return evaluations(d) >= 1; }, 20s);
  }
  // Regulation runs: two more evaluations come.
  static bool regulation_runs(const child_process& d) {
    const std::size_t n = evaluations(d);
    return wait_until([&] { return evaluations(d) >= n + 2; }, 30s);
  }
  // Regulation has stopped: over two periods nothing comes but an evaluation that
  // may have been under way when it stopped.
  static bool regulation_stopped(const child_process& d) {
    const std::size_t n = evaluations(d);
    std::this_thread::sleep_for(2 * regulation_period + 1s);
    return evaluations(d) <= n + 1;
  }

  // "noise_check" is written afresh: the capture thread meters.
  bool noise_check_written() {
    redis_.command({"DEL", "noise_check"});
    return wait_until([&] { return redis_.hget("noise_check", "noise") != ""; }, 20s);
  }
  // Capture devices the daemon holds open now.
  std::ptrdiff_t microphones_open() const {
    const auto e = test_support::mic_sim_events(root() / "capture-device.log");
    return std::count(e.begin(), e.end(), "open") - std::count(e.begin(), e.end(), "close");
  }
  // Times the daemon has opened the capture device.
  std::ptrdiff_t microphone_opens() const {
    const auto e = test_support::mic_sim_events(root() / "capture-device.log");
    return std::count(e.begin(), e.end(), "open");
  }
  // While a call holds the microphone the daemon neither holds nor opens it, and
  // writes no "noise_check", for the whole of `span`.
  bool microphone_left_alone(std::chrono::milliseconds span) {
    if (!wait_until([&] { return microphones_open() == 0; }, 10s)) return false;
    redis_.command({"DEL", "noise_check"});
    const std::ptrdiff_t opens = microphone_opens();
    std::this_thread::sleep_for(span);
    return microphone_opens() == opens && microphones_open() == 0 && redis_.hget("noise_check", "noise") == "";
  }

  static std::string service_event(const char* name, const char* action) {
    return std::string(R"({"name":")") + name + R"(","action":")" + action + R"("})";
  }
  static std::string call_event(const char* direction, const char* type) {
    return std::string(R"({"direction":")") + direction + R"(","type":")" + type + R"("})";
  }
};

TEST_F(Events, LoopTestStopsRegulationAndItsEndRestartsIt) {
  auto d = start({});
  ASSERT_TRUE(first_evaluation(*d)) << d->out();
  send_settled(*d, call_channel, call_event("incoming", "LOOP_TEST_START"));
  EXPECT_TRUE(regulation_stopped(*d)) << d->out();
  EXPECT_TRUE(noise_check_written()) << "metering goes on during a loop test";
  send_settled(*d, call_channel, call_event("outgoing", "LOOP_TEST_STOP"));
  EXPECT_TRUE(regulation_runs(*d)) << d->out();
  EXPECT_EQ(d->err(), "");
}

// A call releases the microphone: the writes stop with the teardown line. Its end
// starts a fresh capture thread, which opens the device again.
TEST_F(Events, SipCallEndsCaptureAndItsEndStartsANewOne) {
  auto d = start({.mode = "realtime"});
  ASSERT_TRUE(noise_check_written()) << d->out();
  send_settled(*d, service_channel, service_event("SIP", "on"));
  ASSERT_TRUE(wait_until([&] { return count_of(d->out(), "======> rkaudio_preprocess_destory <=======\n") == 1; }))
      << d->out();
  ASSERT_TRUE(wait_until([&] { return microphones_open() == 0; }));
  redis_.command({"DEL", "noise_check"});
  std::this_thread::sleep_for(2s);  // more than two windows
  EXPECT_EQ(redis_.hget("noise_check", "noise"), "");

  send_settled(*d, service_channel, service_event("SIP", "off"));
  EXPECT_TRUE(noise_check_written()) << d->out();
  EXPECT_EQ(microphones_open(), 1);
  EXPECT_EQ(count_of(d->out(), "alsa: reset: "), 2u) << d->out();
  EXPECT_EQ(d->err(), "");
}

// A device whose reads stall for good (a hung driver) still lets a call take the
// microphone, and capture comes back once the call is over.
TEST_F(Events, ACallReleasesAStalledMicrophoneAndItsEndOpensItAgain) {
  auto d = start({.mode = "realtime", .stall_after = 100});
  ASSERT_TRUE(wait_until(
      [&] {
        const auto e = test_support::mic_sim_events(root() / "capture-device.log");
        return std::find(e.begin(), e.end(), "stall") != e.end();
      },
      20s))
      << d->out();
  send_settled(*d, service_channel, service_event("SIP", "on"));
  EXPECT_TRUE(microphone_left_alone(3s)) << d->out();
  send_settled(*d, service_channel, service_event("SIP", "off"));
  EXPECT_TRUE(wait_until([&] { return microphones_open() == 1; }, 10s)) << d->out();
  EXPECT_TRUE(noise_check_written()) << d->out();
}

// A stalled device counts as lost: released and opened again without a call.
TEST_F(Events, AStalledMicrophoneIsReleasedAndOpenedAgain) {
  auto d = start({.mode = "disabled", .stall_after = 60});
  EXPECT_TRUE(wait_until([&] { return microphone_opens() >= 2; }, 20s)) << d->out();
  EXPECT_GE(count_of(d->out(), "alsa: capture device 'plug:mixmic' lost (no frames for 2000 ms)\n"), 1u) << d->out();
  EXPECT_LE(microphones_open(), 1);
}

// A device lost before a call and back during it is not opened until the call
// ends.
TEST_F(Events, ALostMicrophoneBackDuringACallWaitsForItsEnd) {
  auto d = start({.mode = "realtime", .unpluggable = true});
  ASSERT_TRUE(noise_check_written()) << d->out();
  test_support::write_file(root() / "unplugged", "");
  ASSERT_TRUE(wait_until([&] { return count_of(d->out(), "alsa: capture device 'plug:mixmic' lost") >= 1; }))
      << d->out();
  send_settled(*d, service_channel, service_event("SIP", "on"));
  std::filesystem::remove(root() / "unplugged");
  EXPECT_TRUE(microphone_left_alone(5s)) << d->out();
  send_settled(*d, service_channel, service_event("SIP", "off"));
  EXPECT_TRUE(noise_check_written()) << d->out();
}

// Another service that ends during a call does not open the microphone the call
// holds.
TEST_F(Events, AServiceEndingDuringACallLeavesTheMicrophoneAlone) {
  auto d = start({.mode = "realtime"});
  ASSERT_TRUE(noise_check_written()) << d->out();
  send_settled(*d, service_channel, service_event("SIP", "on"));
  ASSERT_TRUE(wait_until([&] { return microphones_open() == 0; }, 10s)) << d->out();
  const std::ptrdiff_t opens = microphone_opens();
  send_settled(*d, service_channel, service_event("BROADCAST", "on"));
  send_settled(*d, service_channel, service_event("BROADCAST", "off"));
  EXPECT_TRUE(microphone_left_alone(2s)) << d->out();
  EXPECT_EQ(microphone_opens(), opens);
  send_settled(*d, service_channel, service_event("SIP", "off"));
  EXPECT_TRUE(noise_check_written()) << d->out();
}

// A background service that the wireless-microphone script starts inherits no
// Redis connection of the daemon's: after a restart, the next base-volume message
// reaches the new daemon instead of a dead connection the service keeps open.
TEST_F(Events, ABackgroundServiceOfTheScriptKeepsNoConnectionAcrossARestart) {
  const std::string marker = "299.5";  // the background service's own argument, to find it
  test_support::make_executable_script(
      volume_test::under(root(), device_paths::wireless_mic_script),
      "if [ \"$1\" = start ]; then sleep " + marker + " </dev/null >/dev/null 2>&1 & fi\n");
  auto d = start({.model = "SPK-T5"});
  send_settled(*d, service_channel, service_event("SIP", "on"));
  send_settled(*d, service_channel, service_event("SIP", "off"));
  const std::string find_service = "pgrep -f 'sleep " + marker + "' >/dev/null";
  ASSERT_TRUE(wait_until([&] { return std::system(find_service.c_str()) == 0; }));
  const auto poppers = [&] {
    const std::string clients = redis_.command({"CLIENT", "LIST"})->str;
    return count_of(clients, "cmd=brpop");
  };
  ASSERT_TRUE(wait_until([&] { return poppers() == 1; }));
  d.reset();  // killed: on the device the service manager restarts it
  auto again = start({.model = "SPK-T5"});
  EXPECT_TRUE(wait_until([&] { return poppers() == 1; }, 5s)) << "a dead connection still pops";
  redis_.command({"LPUSH", "volume-value-update", R"({"volume_out":20})"});
  EXPECT_TRUE(wait_until([&] { return count_of(again->out(), "Msg [{\"volume_out\":20}]") == 1; })) << again->out();
  std::system(("pkill -f 'sleep " + marker + "'").c_str());
}

// Only service events switch the microphone: a restart in the middle of a
// broadcast (a watchdog kill, an upgrade) does not switch it on again while the
// broadcast still plays, and the broadcast's end does.
TEST_F(Events, ARestartDoesNotSwitchTheMicrophoneOn) {
  auto d = start({.model = "SPK-XT5"});
  send_settled(*d, service_channel, service_event("BROADCAST", "on"));
  EXPECT_EQ(mic_script_calls(root()), strings{"stop"});
  d->signal(SIGKILL);  // as the watchdog would
  ASSERT_EQ(d->wait_exit(), 128 + SIGKILL);
  auto again = start({.model = "SPK-XT5"});
  ASSERT_TRUE(settle(*again, service_channel)) << again->out();
  EXPECT_TRUE(noise_check_written()) << again->out();  // well into its work
  EXPECT_EQ(mic_script_calls(root()), strings{"stop"});
  send_settled(*again, service_channel, service_event("BROADCAST", "off"));
  EXPECT_EQ(mic_script_calls(root()), (strings{"stop", "start"}));
}

// A script the daemon still waits for ends with the daemon, however it ends;
// a service the script started in the background on purpose goes on.
TEST_F(Events, TheScriptEndsWithTheDaemonButNotTheServiceItStarted) {
  const auto script_pid = root() / "script.pid";
  const auto service_pid = root() / "service.pid";
  test_support::make_executable_script(volume_test::under(root(), device_paths::wireless_mic_script),
                                       "sleep 300.5 </dev/null >/dev/null 2>&1 &\necho $! > '" + service_pid.string() +
                                           "'\necho $$ > '" + script_pid.string() + "'\nexec sleep 1000\n");
  auto d = start({.model = "SPK-T5"});
  publish(service_channel, service_event("SIP", "on"));
  const auto pid_in = [](const std::filesystem::path& file) -> pid_t {
    const std::string text = test_support::read_file(file);
    return text.empty() || text.back() != '\n' ? 0 : static_cast<pid_t>(std::stol(text));
  };
  ASSERT_TRUE(wait_until([&] { return pid_in(script_pid) > 0 && pid_in(service_pid) > 0; })) << d->err();
  const pid_t script = pid_in(script_pid), service = pid_in(service_pid);
  const auto killed_at = std::chrono::steady_clock::now();
  d->signal(SIGKILL);
  ASSERT_EQ(d->wait_exit(), 128 + SIGKILL);
  // Well within the script's own 5 s limit, which the dead daemon no longer keeps.
  EXPECT_TRUE(wait_until([&] { return !volume_test::process_lives(script); }, 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - killed_at, 4s);
  EXPECT_TRUE(volume_test::process_lives(service));
  kill(service, SIGKILL);
}

// A script without an interpreter line runs as the shell would run it.
TEST_F(Events, AScriptWithoutInterpreterLineRuns) {
  const auto script = volume_test::under(root(), device_paths::wireless_mic_script);
  test_support::write_file(script, "echo \"$1\" >> '" + (root() / "mic.log").string() + "'\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  auto d = start({.model = "SPK-T5"});
  send_settled(*d, service_channel, service_event("SIP", "on"));
  EXPECT_TRUE(wait_until([&] { return mic_script_calls(root()) == strings{"stop"}; })) << d->err();
  EXPECT_EQ(d->err(), "");
}

struct service_rule {
  const char* mode;
  bool echocancel;
  const char* name;
  bool on_stops_regulation;
};

void PrintTo(const service_rule& r, std::ostream* os) {
  *os << r.mode << (r.echocancel ? " with echo cancellation, " : ", ") << r.name;
}

class ServiceRule : public Events, public testing::WithParamInterface<service_rule> {};

TEST_P(ServiceRule, OnPausesRegulationByModeAndOffResumesIt) {
  const service_rule& r = GetParam();
  auto d = start({.mode = r.mode, .echocancel = r.echocancel});
  ASSERT_TRUE(first_evaluation(*d)) << d->out();
  send_settled(*d, service_channel, service_event(r.name, "on"));
  if (r.on_stops_regulation) {
    EXPECT_TRUE(regulation_stopped(*d)) << d->out();
  } else {
    EXPECT_TRUE(regulation_runs(*d)) << d->out();
  }
  send_settled(*d, service_channel, service_event(r.name, "off"));
  EXPECT_TRUE(regulation_runs(*d)) << d->out();
  EXPECT_EQ(d->err(), "");
}

INSTANTIATE_TEST_SUITE_P(Modes, ServiceRule,
                         testing::Values(service_rule{"preprocessing", false, "BROADCAST", true},
                                         service_rule{"realtime", false, "BROADCAST", false},
                                         service_rule{"realtime", false, "SIP", false},
                                         service_rule{"realtime", true, "SIP", true}));

struct mic_case {
  const char* model;
  const char* mic_mode;
  bool switched;
};

void PrintTo(const mic_case& c, std::ostream* os) { *os << c.model << ", " << c.mic_mode; }

class WirelessMicrophone : public Events, public testing::WithParamInterface<mic_case> {};

TEST_P(WirelessMicrophone, StopsAtEveryOnAndStartsWhenTheLastServiceEnds) {
  const mic_case& c = GetParam();
  auto d = start({.model = c.model, .mic_mode = c.mic_mode});
  publish(service_channel, service_event("SIP", "on"));
  publish(service_channel, service_event("BROADCAST", "on"));
  ASSERT_TRUE(settle(*d, service_channel));
  EXPECT_EQ(mic_script_calls(root()), c.switched ? (strings{"stop", "stop"}) : strings{});
  // The call ends while the broadcast goes on: the microphone stays off.
  send_settled(*d, service_channel, service_event("SIP", "off"));
  EXPECT_EQ(mic_script_calls(root()), c.switched ? (strings{"stop", "stop"}) : strings{});
  send_settled(*d, service_channel, service_event("BROADCAST", "off"));
  EXPECT_EQ(mic_script_calls(root()), c.switched ? (strings{"stop", "stop", "start"}) : strings{});
}

INSTANTIATE_TEST_SUITE_P(Models, WirelessMicrophone,
                         testing::Values(mic_case{"SPK-T5", "interrupt", true}, mic_case{"SPK-T4", "interrupt", false},
                                         mic_case{"T5", "interrupt", false}, mic_case{"SPK-T5", "Interrupt", false},
                                         mic_case{"SPK-T5", "always", false}));

TEST_F(Events, BadPayloadsChangeNothingAndCrashNothing) {
  auto d = start({.model = "SPK-T5"});
  ASSERT_TRUE(first_evaluation(*d)) << d->out();

  const std::string deep(100000, '[');
  const std::string big = R"({"name":")" + std::string(200000, 'S') + R"(","action":"on"})";
  const strings not_json = {"not json", "", "{", deep, "{\"type\"\0:1}"s};
  const strings call_payloads = {
      call_event("incoming", "loop_test_start"),
      call_event("INCOMING", "Loop_Test_Start"),
      R"({"type":"LOOP_TEST_START"})",
      R"({"direction":1,"type":"LOOP_TEST_START"})",
      R"({"direction":"incoming","type":{"LOOP_TEST_START":1}})",
      call_event("incoming", "CALL_INCOMING"),
      call_event("outgoing", "CALL_OUTGOING"),
      call_event("incoming", "CALL_CLOSED"),
      call_event("outgoing", "EXIT"),
      "[]",
      "42",
  };
  const strings service_payloads = {
      service_event("sip", "on"),
      service_event("Broadcast", "on"),
      service_event("MULTICAST", "ON"),
      service_event("ONVIF", "On"),
      R"({"name":"SIP"})",
      R"({"action":"on"})",
      R"({"name":"SIP","action":1})",
      R"({"name":["BROADCAST"],"action":"on"})",
      R"({"name":null,"action":"on"})",
      "{\"name\":\"SIP\"\0,\"action\":\"on\"}"s,
      big,
      "[]",
  };
  for (const auto& p : not_json) publish(call_channel, p);
  for (const auto& p : call_payloads) publish(call_channel, p);
  for (const auto& p : not_json) publish(service_channel, p);
  for (const auto& p : service_payloads) publish(service_channel, p);
  ASSERT_TRUE(settle(*d, call_channel)) << d->out();
  ASSERT_TRUE(settle(*d, service_channel)) << d->out();

  EXPECT_EQ(count_of(d->out(), "parse failed!\n"), not_json.size());
  EXPECT_TRUE(mic_script_calls(root()).empty());
  EXPECT_TRUE(regulation_runs(*d)) << d->out();
  EXPECT_EQ(d->wait_exit(100ms), -1) << "the daemon ended";
  // Both listeners still act.
  send_settled(*d, service_channel, service_event("ONVIF", "on"));
  EXPECT_EQ(mic_script_calls(root()), strings{"stop"});
  send_settled(*d, call_channel, call_event("incoming", "LOOP_TEST_START"));
  EXPECT_TRUE(regulation_stopped(*d)) << d->out();
  EXPECT_EQ(d->err(), "");
}

// A restarted server must not leave the daemon deaf: both listeners and the
// base-volume loop come back, and while the server is away none of them spins.
TEST_F(Events, ListenersComeBackAfterTheServerRestarts) {
  auto d = start({.model = "SPK-T5"});
  ASSERT_TRUE(wait_until([&] { return redis_.info_number("blocked_clients") == 1; }));
  redis_.stop();
  for (const char* what : {call_channel, service_channel, "volume-value-update"}) {
    EXPECT_TRUE(wait_until([&] { return count_of(d->out(), std::string(what) + ": connection lost") == 1; }))
        << what << "\n"
        << d->out();
  }

  const double cpu_before = volume_test::cpu_seconds(d->pid());
  const auto wall_before = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(4s);  // several failed reconnections in between
  const double cpu = volume_test::cpu_seconds(d->pid()) - cpu_before;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  ASSERT_GE(cpu_before, 0.0);
  // A thread that retried without pausing would take a whole core.
  EXPECT_LT(cpu, 0.2 * wall) << cpu << " s of CPU in " << wall << " s";

  redis_.start();
  ASSERT_TRUE(subscribed()) << d->out();
  EXPECT_TRUE(noise_check_written()) << d->out();
  send_settled(*d, service_channel, service_event("SIP", "on"));
  EXPECT_EQ(mic_script_calls(root()), strings{"stop"});
  const std::size_t config_lines = count_of(d->out(), "enc_enable: 1,");
  redis_.command({"LPUSH", "volume-value-update", R"({"volume_out":20})"});
  EXPECT_TRUE(wait_until([&] { return count_of(d->out(), "enc_enable: 1,") > config_lines; })) << d->out();
  // One line per lost connection, none for the failed attempts; the metering
  // writes that met the outage are reported once, when the first was dropped.
  EXPECT_EQ(count_of(d->out(), "connection lost"), 3u) << d->out();
  const std::string dropped = "redis: command on noise_check dropped: ";
  EXPECT_LE(count_of(d->err(), dropped), 1u) << d->err();
  EXPECT_EQ(count_of(d->err(), "\n"), count_of(d->err(), dropped)) << d->err();
}

// Hundreds of events of every kind in a random order (the same every run), with
// a microphone as fast as the daemon reads: the threads come and go, and once the
// storm has passed the daemon is as it was before it, with one capture thread
// holding one device and one regulation thread. Built with ThreadSanitizer, any
// race would show on standard error.
TEST_F(Events, AStormOfEventsLeavesOneCaptureAndOneRegulationThread) {
  auto d = start({.fast_microphone = true});
  ASSERT_TRUE(first_evaluation(*d)) << d->out();
  const std::string proc = "/proc/" + std::to_string(d->pid());
  const std::size_t threads_before = entries(proc + "/task");
  const std::size_t files_before = entries(proc + "/fd");
  ASSERT_EQ(microphones_open(), 1);

  const char* services[] = {"SIP", "BROADCAST", "MULTICAST", "ONVIF"};
  std::mt19937 random(20261213);
  for (int i = 0; i < 400; ++i) {
    switch (random() % 4) {
      case 0:
      case 1:
        publish(service_channel, service_event(services[random() % 4], random() % 2 ? "on" : "off"));
        break;
      case 2:
        publish(call_channel, call_event("incoming", random() % 2 ? "LOOP_TEST_START" : "LOOP_TEST_STOP"));
        break;
      default:
        redis_.command({"LPUSH", "volume-value-update", R"({"volume_out":)" + std::to_string(random() % 31) + "}"});
    }
  }
  for (const char* service : services) publish(service_channel, service_event(service, "off"));
  publish(call_channel, call_event("incoming", "LOOP_TEST_STOP"));
  ASSERT_TRUE(settle(*d, service_channel)) << d->err();
  ASSERT_TRUE(settle(*d, call_channel)) << d->err();
  ASSERT_TRUE(wait_until([&] { return redis_.command({"LLEN", "volume-value-update"})->integer == 0; }, 60s));

  // Capture threads that saw a call end on their own once their device is open.
  EXPECT_TRUE(wait_until([&] { return microphones_open() == 1; }, 30s)) << microphones_open();
  EXPECT_TRUE(wait_until([&] { return entries(proc + "/task") == threads_before; }, 30s))
      << entries(proc + "/task") << " threads, " << threads_before << " before";
  EXPECT_EQ(entries(proc + "/fd"), files_before);
  EXPECT_TRUE(regulation_runs(*d));
  EXPECT_TRUE(noise_check_written());
  EXPECT_EQ(d->wait_exit(100ms), -1) << "the daemon ended";
  EXPECT_EQ(d->err(), "");
}

}  // namespace
