/*
 * Feeds hand-built advertising events and data to the press walk and checks which presses come
 * out, what is stored and what the debug switches print. The event tests share a fixture with two
 * bound buttons; its walk helper runs the handler with recording actions and returns the debug
 * text, while published and stored presses pile up in the recorder until the next SetUp. Time is a
 * plain number in that recorder, so hold-off tests move it by hand. The remaining tests call the
 * publisher, the press search and the structure cursor directly.
 */
#include "press.h"

#include <cstdint>
#include <memory>
#include <optional>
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

// What the walk set off, seen through stand-ins for the clock and the outputs,
// kept in the record the actions get as their context.
struct recorder {
  std::vector<std::string> published;
  std::vector<std::pair<std::string, int>> stored;
  std::string reported;
  // Starts far past the 2000 ms hold-off, which counts from 0 for a button not yet pressed; at 0 a
  // first press would be refused.
  uint64_t now = 100000;
};
recorder& of(void* context) { return *static_cast<recorder*>(context); }
uint64_t fake_clock(void* context) { return of(context).now; }
void record_publish(void* context, const char* address) { of(context).published.emplace_back(address); }
void record_store(void* context, const char* address, int seq) { of(context).stored.emplace_back(address, seq); }
void record_report(void* context, const char* line) { of(context).reported += line; }
press_actions recording_into(recorder& r) { return {&r, fake_clock, record_publish, record_store, record_report}; }

class ReportWalk : public ::testing::Test {
 protected:
  // Some tests also call this between cases, since a number or press time remembered from one case
  // would suppress the press of the next. The table is initialised before bind, which appends at
  // its count.
  void SetUp() override {
    seen = recorder{};
    debug = {};
    button_config_init_table(table);
    bind(A1);
    bind(A2);
  }

  void bind(const char* address) { str2ba(address, &table.devices[table.count++].device_address); }

  // Walks `event` from a buffer of exactly its size, so a read past it is
  // caught; returns the debug lines it reported. The walk itself writes nothing.
  std::string walk(const bytes& event) {
    const auto copy = std::make_unique<uint8_t[]>(event.size());
    std::copy(event.begin(), event.end(), copy.get());
    seen.reported.clear();
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    handle_advertising_event(table, copy.get(), event.size(), debug, recording_into(seen));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    return seen.reported;
  }

  recorder seen;
  // These references stay valid when SetUp assigns a new recorder, because the assignment replaces
  // the contents of `seen` and not the object.
  std::vector<std::string>& published = seen.published;
  std::vector<std::pair<std::string, int>>& stored = seen.stored;
  uint64_t& fake_now = seen.now;
  button_table table;
  press_debug_flags debug;
};

TEST_F(ReportWalk, DebugDumpOfARepeatedPress) {
  debug = {true, true};
  table.devices[0].last_seq = 0x12;
  // The 11 bytes are a 3-byte flags structure (02 01 06) and an 8-byte service data structure.
  // Each printed len leaves out the type byte, so a length byte of 07 shows as len=6; the UUID is
  // little-endian in the data, E0 FE giving 0xFEE0.
  EXPECT_EQ(walk(advertising_event({{A1, press_data(0x12)}})),
            "adv: AA:BB:CC:DD:EE:01\n"
            "adv len=11\n"
            "  AD type=0x01 len=1 data=06\n"
            "  AD type=0x16 len=6 uuid=0xFEE0 data=E0FE20030012\n");
  EXPECT_TRUE(published.empty());
}

TEST_F(ReportWalk, DebugLinesForBoundButtonsWithoutPressData) {
  // Each err is the complete text, so order matters too: a mismatch line comes first, and the
  // no-service-data line and the dump follow only when no press was found. That is why the case
  // with a press behind foreign type bytes ends after its mismatch line.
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

// The steps are one history and depend on their order. A press is accepted when its number differs
// from the button's last accepted one and at least 2000 ms have passed since that press: for A1,
// 3999 - 2000 = 1999 is refused and 4000 - 2000 = 2000 is accepted. The refusals at 2500 and 3999
// move neither the stored number nor the start of the hold-off.
TEST_F(ReportWalk, SequenceNumbersAndHoldOff) {
  struct step {
    uint64_t now;
    const char* address;
    uint16_t seq;
    bool accepted;
  } steps[] = {
      {1999, A1, 5, false},                        // the clock has not yet passed the hold-off from 0
      {2000, A1, 5, true},  {2100, A1, 5, false},  // the same number again
      {2500, A1, 6, false},                        // new number within the hold-off: not remembered
      {2600, A2, 6, true},                         // the hold-off is per button
      {3999, A1, 6, false}, {4000, A1, 6, true},   // still advertised once the hold-off is over
      {7000, A1, 2, true},                         // lower numbers count as new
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
  // A2 reports number 0 and is accepted, because an unset last_seq is -1 and so differs from every
  // 16-bit number.
  walk(advertising_event({{A1, press_data(300)}, {A2, press_data(0)}}));
  EXPECT_EQ(published, std::vector<std::string>{A2});
}

TEST_F(ReportWalk, ReportsInOneEvent) {
  // The clock stands still across the four reports. The second A1 report is dropped, while A2,
  // with the same number 7, passes because numbers are remembered per button.
  walk(advertising_event({{stranger, press_data(1)}, {A1, press_data(7)}, {A1, press_data(7)}, {A2, press_data(7)}}));
  EXPECT_EQ(published, (std::vector<std::string>{A1, A2}));
  EXPECT_EQ(stored, (std::vector<std::pair<std::string, int>>{{A1, 7}, {A2, 7}}));
}

TEST_F(ReportWalk, OnlyTheFirstOfTwoEqualBoundAddressesIsUsed) {
  bind(A1);
  walk(advertising_event({{A1, press_data(7)}}));
  // Past the hold-off of the first entry, so that entry must take the second press as well; the
  // duplicate at index 2 keeps its initial -1 and 0.
  fake_now += 5000;
  walk(advertising_event({{A1, press_data(8)}}));
  EXPECT_EQ(table.devices[0].last_seq, 8);
  EXPECT_EQ(table.devices[2].last_seq, -1);
  EXPECT_EQ(table.devices[2].last_press_ms, 0u);
}

TEST_F(ReportWalk, LooksOnlyAtReceivedBytes) {
  // With 11 data bytes this event has its report count at offset 4 and the report from offset 5:
  // event type, address type and 6 address bytes, then the data length at 5 + 8 = 13, data from 14
  // and the RSSI byte last. The cuts at 10 and 20 thus fall inside the address and inside the
  // data.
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
         // 200 data bytes would reach far past the buffer, so the report is dropped whole, even
         // though its real press data is there.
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
  press_publisher publisher;
  testing::internal::CaptureStdout();
  publish_press(publisher, A1, 0, 0);
  publish_press(publisher, A2, 0, 0);
  publish_press(publisher, A1, 0, 0);
  const std::string out = testing::internal::GetCapturedStdout();
  std::string expected;
  // The status alternates between 1 and 2 per publisher, not per button: A2 gets 2 although this
  // is its first press.
  int status[] = {1, 2, 1};
  const char* who[] = {A1, A2, A1};
  for (int i = 0; i < 3; ++i) {
    expected += std::string("match: ") + who[i] + "\nBluetooth key status count: " + std::to_string(status[i]) +
                "\nbluetooth-channel [{\"type\":\"Bluetooth\",\"key_action\":\"yes\",\"key_status\":" +
                std::to_string(status[i]) + "}]\n";
  }
  EXPECT_EQ(out, expected);
  EXPECT_EQ(publisher.key_status, 1);
}

TEST(FindPressData, SequenceNumberIsBigEndian) {
  const bytes data = press_data(0x1234);
  EXPECT_EQ(press_find_data(data.data(), data.size()), std::optional<uint16_t>(0x1234));
  // Extra payload bytes behind the number are ignored.
  const bytes longer{0x09, 0x16, 0xE0, 0xFE, 0x20, 0x03, 0xFF, 0xFE, 0x01, 0x02};
  EXPECT_EQ(press_find_data(longer.data(), longer.size()), std::optional<uint16_t>(0xFFFE));
}

// The one cursor of the walks, over advertising data in a buffer of exactly its
// size: what it gives before it stops, and where; never a byte beyond the data.
TEST(AdCursor, StopsAtTheEndOrAtATruncatedStructureWithoutReadingPastIt) {
  // stopped_at is the offset of the first byte the cursor did not consume, so it stays on the
  // length byte of a cut structure. A lone last byte or a length of 0 counts as the end, not as
  // truncation. In the case one past the data, length 3 needs 1 + 3 = 4 bytes and only 3 are
  // there.
  struct cursor_case {
    const char* name;
    bytes data;
    std::vector<bytes> structures;  // type byte, then payload
    press_ad_step last;
    size_t stopped_at;
  } cases[] = {
      {"empty", {}, {}, press_ad_step::end, 0},
      {"one lone byte", {0x05}, {}, press_ad_step::end, 0},
      {"a length of 0 first", {0x00, 0x01}, {}, press_ad_step::end, 0},
      {"one whole structure", {0x02, 0x01, 0x06}, {{0x01, 0x06}}, press_ad_step::end, 3},
      {"a structure of its type alone", {0x01, 0xFF}, {{0xFF}}, press_ad_step::end, 2},
      {"one byte left behind a structure", {0x02, 0x01, 0x06, 0x03}, {{0x01, 0x06}}, press_ad_step::end, 3},
      {"a length of 0 behind a structure", {0x02, 0x01, 0x06, 0x00, 0x09}, {{0x01, 0x06}}, press_ad_step::end, 3},
      {"a length one past the data", {0x03, 0x16, 0xE0}, {}, press_ad_step::truncated, 0},
      {"a length of 255 in a short buffer", {0xFF, 0x16, 0xE0, 0xFE}, {}, press_ad_step::truncated, 0},
      {"the second structure cut",
       {0x02, 0x01, 0x06, 0x07, 0x16, 0xE0, 0xFE, 0x20},
       {{0x01, 0x06}},
       press_ad_step::truncated,
       3},
  };
  for (const auto& c : cases) {
    const auto copy = std::make_unique<uint8_t[]>(c.data.size());
    std::copy(c.data.begin(), c.data.end(), copy.get());
    press_cursor cursor{copy.get(), c.data.size()};
    press_ad_structure ad{};
    std::vector<bytes> seen;
    press_ad_step step;
    while ((step = press_ad_next(cursor, ad)) == press_ad_step::structure) {
      // Has to come before the insert below, which reads the payload; a failed ASSERT leaves the
      // test before that read.
      ASSERT_LE(ad.payload + ad.payload_length, copy.get() + c.data.size()) << c.name;
      bytes s{ad.type};
      s.insert(s.end(), ad.payload, ad.payload + ad.payload_length);
      seen.push_back(s);
    }
    EXPECT_EQ(seen, c.structures) << c.name;
    EXPECT_EQ(step, c.last) << c.name;
    EXPECT_EQ(cursor.at, c.stopped_at) << c.name;
    // Neither walk finds a press in any of them, nor reads past them.
    EXPECT_EQ(press_find_data(copy.get(), c.data.size()), std::nullopt) << c.name;
  }
}

TEST(AdCursor, APullLongerThanWhatRemainsGivesNothingAndLeavesTheCursor) {
  const uint8_t data[4] = {1, 2, 3, 4};
  press_cursor cursor{data, sizeof data};
  EXPECT_EQ(press_cursor_pull(cursor, 3), data);
  EXPECT_EQ(press_cursor_pull(cursor, 2), nullptr);
  EXPECT_EQ(cursor.at, 3u);
  // Comparing at + n with the size would wrap here: 3 + SIZE_MAX is 2, which looks as if it fitted
  // into 4. The request has to be held against the 1 byte remaining.
  EXPECT_EQ(press_cursor_pull(cursor, SIZE_MAX), nullptr);
  EXPECT_EQ(press_cursor_pull(cursor, 1), data + 3);
  // A pull of 0 at the end succeeds and gives the end pointer, so a caller can tell it from the
  // nullptr of a failed pull.
  EXPECT_EQ(press_cursor_pull(cursor, 0), data + 4);
  EXPECT_EQ(press_cursor_pull(cursor, 1), nullptr);
}

}  // namespace
