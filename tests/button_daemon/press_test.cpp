#include "press.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "hci_packets.h"

namespace {

using hci_packets::advertising_event;
using hci_packets::bytes;
using hci_packets::press_data;

constexpr const char* A1 = "AA:BB:CC:DD:EE:01";
constexpr const char* A2 = "AA:BB:CC:DD:EE:02";
constexpr const char* stranger = "11:22:33:44:55:66";

// What the walk set off, seen through stand-ins for the clock and the outputs.
std::vector<std::string> published;
std::vector<std::pair<std::string, int>> stored;
std::string reported;
uint64_t fake_now = 100000;
uint64_t fake_clock() { return fake_now; }
void record_publish(const char* address) { published.emplace_back(address); }
void record_store(const char* address, int seq) { stored.emplace_back(address, seq); }
void record_report(const char* line) { reported += line; }
const press_actions recording{fake_clock, record_publish, record_store, record_report};

class ReportWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    published.clear();
    stored.clear();
    fake_now = 100000;
    debug = {};
    button_table_init(table);
    bind(A1);
    bind(A2);
  }

  void bind(const char* address) { str2ba(address, &table.devices[table.count++].device_address); }

  // Walks `event` from a buffer of exactly its size, so a read past it is
  // caught; returns the debug lines it reported. The walk itself writes nothing.
  std::string walk(const bytes& event) {
    const auto copy = std::make_unique<uint8_t[]>(event.size());
    std::copy(event.begin(), event.end(), copy.get());
    reported.clear();
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    handle_advertising_event(table, copy.get(), event.size(), debug, recording);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    return reported;
  }

  button_table table;
  press_debug_flags debug;
};

TEST_F(ReportWalk, DebugDumpOfARepeatedPress) {
  debug = {true, true};
  table.devices[0].last_seq = 0x12;
  EXPECT_EQ(walk(advertising_event({{A1, press_data(0x12)}})),
            "adv: AA:BB:CC:DD:EE:01\n"
            "adv len=11\n"
            "  AD type=0x01 len=1 data=06\n"
            "  AD type=0x16 len=6 uuid=0xFEE0 data=E0FE20030012\n");
  EXPECT_TRUE(published.empty());
}

TEST_F(ReportWalk, DebugLinesForBoundButtonsWithoutPressData) {
  struct debug_case {
    const char* name;
    bytes data;
    std::string err;
    bool pressed;
  } cases[] = {
      {"no data", {}, "match-no-service-data: AA:BB:CC:DD:EE:01\nadv len=0\n", false},
      {"one byte", {0x05}, "match-no-service-data: AA:BB:CC:DD:EE:01\nadv len=1\n", false},
      {"other type bytes",
       {0x07, 0x16, 0xE0, 0xFE, 0x20, 0x04, 0x00, 0x01},
       "match-type-mismatch: 0xE0FE2004\nmatch-no-service-data: AA:BB:CC:DD:EE:01\nadv len=8\n"
       "  AD type=0x16 len=6 uuid=0xFEE0 data=E0FE20040001\n",
       false},
      {"other type bytes, then a press",
       {0x07, 0x16, 0xE0, 0xFE, 0x20, 0x04, 0x00, 0x01, 0x07, 0x16, 0xE0, 0xFE, 0x20, 0x03, 0x00, 0x05},
       "match-type-mismatch: 0xE0FE2004\n",
       true},
      {"five payload bytes are passed over",
       {0x06, 0x16, 0xE0, 0xFE, 0x20, 0x03, 0x00},
       "match-no-service-data: AA:BB:CC:DD:EE:01\nadv len=7\n  AD type=0x16 len=5 uuid=0xFEE0 data=E0FE200300\n",
       false},
      {"other UUID",
       {0x07, 0x16, 0xE1, 0xFE, 0x20, 0x03, 0x00, 0x05},
       "match-no-service-data: AA:BB:CC:DD:EE:01\nadv len=8\n  AD type=0x16 len=6 uuid=0xFEE1 data=E1FE20030005\n",
       false},
      {"structure running past the data",
       {0x02, 0x01, 0x06, 0x09, 0x16, 0xE0, 0xFE},
       "match-no-service-data: AA:BB:CC:DD:EE:01\nadv len=7\n  AD type=0x01 len=1 data=06\n  AD truncated at 3\n",
       false},
      {"length byte 0", {0x00, 0x07, 0x16}, "match-no-service-data: AA:BB:CC:DD:EE:01\nadv len=3\n", false},
      {"service data too short for a UUID",
       {0x02, 0x16, 0xE0},
       "match-no-service-data: AA:BB:CC:DD:EE:01\nadv len=3\n  AD type=0x16 len=1 data=E0\n",
       false},
  };
  for (const auto& c : cases) {
    SetUp();
    debug.bt_debug = true;
    EXPECT_EQ(walk(advertising_event({{A1, c.data}})), c.err) << c.name;
    EXPECT_EQ(published.size(), c.pressed ? 1u : 0u) << c.name;
    // Without the switch the same reports are silent.
    SetUp();
    EXPECT_EQ(walk(advertising_event({{A1, c.data}})), "") << c.name;
  }
}

TEST_F(ReportWalk, StrangersShowOnlyUnderDebugAll) {
  const bytes event = advertising_event({{stranger, press_data(3)}});
  debug.bt_debug = true;
  EXPECT_EQ(walk(event), "");
  debug.bt_debug_all = true;
  EXPECT_EQ(walk(event),
            "adv: 11:22:33:44:55:66\nadv len=11\n  AD type=0x01 len=1 data=06\n"
            "  AD type=0x16 len=6 uuid=0xFEE0 data=E0FE20030003\n");
  EXPECT_TRUE(published.empty());
}

TEST_F(ReportWalk, SequenceNumbersAndHoldOff) {
  struct step {
    uint64_t now;
    const char* address;
    uint16_t seq;
    bool accepted;
  } steps[] = {
      {1999, A1, 5, false},  // the clock has not yet passed the hold-off from 0
      {2000, A1, 5, true},
      {2100, A1, 5, false},  // the same number again
      {2500, A1, 6, false},  // new number within the hold-off: not remembered
      {2600, A2, 6, true},   // the hold-off is per button
      {3999, A1, 6, false},
      {4000, A1, 6, true},   // still advertised once the hold-off is over
      {7000, A1, 2, true},   // lower numbers count as new
  };
  std::vector<std::string> expected_published;
  std::vector<std::pair<std::string, int>> expected_stored;
  for (const auto& s : steps) {
    fake_now = s.now;
    walk(advertising_event({{s.address, press_data(s.seq)}}));
    if (s.accepted) {
      expected_published.emplace_back(s.address);
      expected_stored.emplace_back(s.address, s.seq);
    }
    EXPECT_EQ(published, expected_published) << "at " << s.now;
  }
  EXPECT_EQ(stored, expected_stored);
  EXPECT_EQ(table.devices[0].last_seq, 2);
  EXPECT_EQ(table.devices[0].last_press_ms, 7000u);
  EXPECT_EQ(table.devices[1].last_seq, 6);
  EXPECT_EQ(table.devices[1].last_press_ms, 2600u);
}

TEST_F(ReportWalk, NumberFromTheSeqLogIsNotReportedAgain) {
  table.devices[0].last_seq = 300;
  walk(advertising_event({{A1, press_data(300)}, {A2, press_data(0)}}));
  EXPECT_EQ(published, std::vector<std::string>{A2});
}

TEST_F(ReportWalk, ReportsInOneEvent) {
  walk(advertising_event({{stranger, press_data(1)}, {A1, press_data(7)}, {A1, press_data(7)}, {A2, press_data(7)}}));
  EXPECT_EQ(published, (std::vector<std::string>{A1, A2}));
  EXPECT_EQ(stored, (std::vector<std::pair<std::string, int>>{{A1, 7}, {A2, 7}}));
}

TEST_F(ReportWalk, OnlyTheFirstOfTwoEqualBoundAddressesIsUsed) {
  bind(A1);
  walk(advertising_event({{A1, press_data(7)}}));
  fake_now += 5000;
  walk(advertising_event({{A1, press_data(8)}}));
  EXPECT_EQ(table.devices[0].last_seq, 8);
  EXPECT_EQ(table.devices[2].last_seq, -1);
  EXPECT_EQ(table.devices[2].last_press_ms, 0u);
}

TEST_F(ReportWalk, LooksOnlyAtReceivedBytes) {
  const bytes one = advertising_event({{A1, press_data(7)}});
  struct bounds_case {
    const char* name;
    bytes event;
    size_t presses;
  } cases[] = {
      {"no reports", {0x04, 0x3E, 0x02, 0x02, 0x00}, 0},
      {"too short for a report count", {0x04, 0x3E, 0x01, 0x02}, 0},
      {"more reports counted than received",
       [&] {
         bytes e = one;
         e[4] = 3;
         return e;
       }(),
       1},
      {"255 reports counted, one received",
       [&] {
         bytes e = one;
         e[4] = 255;
         return e;
       }(),
       1},
      {"report header cut off", bytes(one.begin(), one.begin() + 10), 0},
      {"data cut off", bytes(one.begin(), one.begin() + 20), 0},
      {"RSSI byte missing", bytes(one.begin(), one.end() - 1), 0},
      {"data length beyond the event",
       [&] {
         bytes e = one;
         e[5 + 8] = 200;
         return e;
       }(),
       0},
  };
  for (const auto& c : cases) {
    SetUp();
    walk(c.event);
    EXPECT_EQ(published.size(), c.presses) << c.name;
  }
}

TEST(PublishPress, PrintsAndCountsOneTwoOne) {
  key_status = 0;
  testing::internal::CaptureStdout();
  publish_press(A1);
  publish_press(A2);
  publish_press(A1);
  const std::string out = testing::internal::GetCapturedStdout();
  std::string expected;
  int status[] = {1, 2, 1};
  const char* who[] = {A1, A2, A1};
  for (int i = 0; i < 3; ++i) {
    expected += std::string("match: ") + who[i] + "\nBluetooth key status count: " + std::to_string(status[i]) +
                "\nbluetooth-channel [{\"type\":\"Bluetooth\",\"key_action\":\"yes\",\"key_status\":" +
                std::to_string(status[i]) + "}]\n";
  }
  EXPECT_EQ(out, expected);
  EXPECT_EQ(key_status, 1);
  key_status = 0;
}

TEST(FindPressData, SequenceNumberIsBigEndian) {
  const bytes data = press_data(0x1234);
  uint16_t seq = 0;
  ASSERT_TRUE(find_press_data(data.data(), data.size(), seq));
  EXPECT_EQ(seq, 0x1234);
  // Extra payload bytes behind the number are ignored.
  const bytes longer{0x09, 0x16, 0xE0, 0xFE, 0x20, 0x03, 0xFF, 0xFE, 0x01, 0x02};
  ASSERT_TRUE(find_press_data(longer.data(), longer.size(), seq));
  EXPECT_EQ(seq, 0xFFFE);
}

}  // namespace
