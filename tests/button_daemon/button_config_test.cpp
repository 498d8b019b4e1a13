/*
 * Checks how configuration text becomes a button_table: the trimming of blanks, the table's
 * starting state, the enable switch and the bind_list grammar with its limit of 64 buttons. The
 * loading tests go through parse_config, which sets up a fresh table, opens the text as a stream
 * in memory and loads it, so no case depends on the one before. They then compare the enabled flag
 * or the bound addresses turned back into text. The rows also pin down lenient readings, such as a
 * list with no closing bracket.
 */
#include "button_config.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_handle.h"

namespace {

// The stream reads straight from the string's own buffer, so the string must outlive the handle;
// the non-const reference keeps a temporary from being passed.
file_ptr memory_file(std::string& text) { return file_ptr(fmemopen(text.data(), text.size(), "r")); }

std::string address_of(const bound_device& d) {
  // Six pairs of hex digits, five colons and the terminator: 12 + 5 + 1 = 18.
  char text[18];
  ba2str(&d.device_address, text);
  return text;
}

std::vector<std::string> addresses(const button_table& t) {
  std::vector<std::string> out;
  for (int i = 0; i < t.count; ++i) out.push_back(address_of(t.devices[i]));
  return out;
}

button_table parse_config(std::string text) {
  button_table t;
  button_config_init_table(t);
  // fmemopen may refuse a size of zero, so empty text gives the table as initialised.
  if (text.empty()) return t;
  file_ptr f = memory_file(text);
  load_button_config(f.get(), t);
  return t;
}

TEST(TrimWhitespace, CutsBothEndsInPlace) {
  struct {
    std::string in, out;
  } cases[] = {
      {"  abc \t\r\n", "abc"}, {"abc", "abc"}, {"\v\f a b \n", "a b"}, {"x\n", "x"}, {"", ""}, {" \t\n", ""},
  };
  for (const auto& c : cases) {
    // Trimming works on a writable buffer, so each row is copied and its input stays whole for the
    // failure message.
    std::string buffer = c.in;
    EXPECT_EQ(std::string(trim_whitespace(buffer.data())), c.out) << '"' << c.in << '"';
  }
  // All blank: the buffer is left as it was.
  char blank[] = " \t\n";
  EXPECT_EQ(*trim_whitespace(blank), '\0');
  EXPECT_STREQ(blank, " \t\n");
}

TEST(ButtonTable, StartsDisabledEmptyAndWithoutSequenceNumbers) {
  button_table t;
  // Filled with a non-zero pattern first, so a field the initialiser forgot would show up instead
  // of passing as zero by luck.
  std::memset(&t, 0x5A, sizeof t);
  button_config_init_table(t);
  EXPECT_EQ(t.enabled, 0);
  EXPECT_EQ(t.count, 0);
  for (const bound_device& d : t.devices) {
    EXPECT_EQ(address_of(d), "00:00:00:00:00:00");
    // Minus one stands for no sequence number yet, which keeps 0 free as a real one.
    EXPECT_EQ(d.last_seq, -1);
    EXPECT_EQ(d.last_press_ms, 0u);
  }
}

struct enable_case {
  const char* config;
  int enabled;
};

TEST(LoadButtonConfig, EnableSwitch) {
  // The value must match as a whole once blanks are trimmed: "yes # on" and "01" leave the switch
  // off. A blank before '=' becomes part of the key, the last enable line wins, and a section may
  // be opened again later. With no enable line the flag stays 0.
  const enable_case cases[] = {
      {"[bluetooth]\nenable=yes\n", 1},
      {"[bluetooth]\nenable=TRUE\n", 1},
      {"[bluetooth]\nenable=   yes\n", 1},
      {"[bluetooth]\nenable=1\n", 1},
      {"[BlueTooth]\r\nENABLE=Yes\r\n", 1},
      {"  [bluetooth]  \n  enable=yes  \n", 1},
      {"[bluetooth]\nenable=on\n", 0},
      {"[bluetooth]\nenable=01\n", 0},
      {"[bluetooth]\nenable=yes # on\n", 0},
      {"[bluetooth]\nenable =yes\n", 0},
      {"enable=yes\n[bluetooth]\n", 0},
      {"[bluetooth]\n[other]\nenable=yes\n", 0},
      {"[ bluetooth ]\nenable=yes\n", 0},
      {"[bluetooth] # main\nenable=yes\n", 0},
      {"[bluetooth]\nenable=yes\nenable=no\n", 0},
      {"[bluetooth]\nenable=no\nenable=true\n", 1},
      {"[bluetooth]\nenable=no\n[x]\n[bluetooth]\nenable=yes\n", 1},
      {"[bluetooth]\n# enable=no\n; enable=no\n\nenable=yes\n", 1},
      {"[bluetooth]\nbind_list=[]\n", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_config(c.config).enabled, c.enabled) << c.config;
}

struct bind_case {
  const char* line;
  std::vector<std::string> expected;
};

TEST(LoadButtonConfig, BindListGrammar) {
  const std::string a = "AA:BB:CC:DD:EE:01", b = "AA:BB:CC:DD:EE:02";
  // What stands between a closing quote and the next comma is passed over. So two addresses with
  // only a blank between them give the first alone, while an x before the comma loses nothing.
  // Entries that are unquoted, empty or of the wrong length are dropped without ending the list,
  // and a repeated address is kept twice.
  const bind_case cases[] = {
      {R"(bind_list=["AA:BB:CC:DD:EE:01","AA:BB:CC:DD:EE:02"])", {a, b}},
      {R"(bind_list = ["AA:BB:CC:DD:EE:01"])", {}},  // a blank before '=' is another key
      {R"(BIND_LIST=  [ "AA:BB:CC:DD:EE:01" , "AA:BB:CC:DD:EE:02" ]  )", {a, b}},
      {R"(bind_list=junk["AA:BB:CC:DD:EE:01"])", {a}},
      {R"(bind_list=["aa:bb:cc:dd:ee:01"])", {a}},
      {R"(bind_list=[AA:BB:CC:DD:EE:01,"AA:BB:CC:DD:EE:02"])", {b}},
      {R"(bind_list=["AA:BB:CC:DD:EE:01" "AA:BB:CC:DD:EE:02"])", {a}},
      {R"(bind_list=["AA:BB:CC:DD:EE:01","AA:BB:CC:DD:EE:01"])", {a, a}},
      {R"(bind_list=["","AA:BB:CC:DD:EE:02"])", {b}},
      {R"(bind_list=["AA:BB:CC:DD:EE:011","AA:BB:CC:DD:EE:02"])", {b}},
      {R"(bind_list=["AA:BB:CC:DD:EE:01"x,"AA:BB:CC:DD:EE:02"])", {a, b}},
      {R"(bind_list=["AA:BB:CC:DD:EE:01"]"AA:BB:CC:DD:EE:02")", {a}},
      {R"(bind_list=["AA:BB:CC:DD:EE:01","AA:BB:CC:DD:EE:02)", {a, b}},  // end of line closes
      {R"(bind_list=["AA:BB:CC:DD:EE:01")", {a}},                        // so does it after a quote
      {R"(bind_list=["AA:BB:CC:DD:EE:01AA:BB:CC:DD:EE:0123456","AA:BB:CC:DD:EE:02"])", {b}},
      {R"(bind_list=[])", {}},
  };
  for (const auto& c : cases) {
    const std::string config = std::string("[bluetooth]\nenable=yes\n") + c.line + "\n";
    EXPECT_EQ(addresses(parse_config(config)), c.expected) << c.line;
  }
}

TEST(LoadButtonConfig, LaterBindListReplacesEarlierUnlessItHasNoBracket) {
  const char* first = R"(bind_list=["AA:BB:CC:DD:EE:01","AA:BB:CC:DD:EE:02"])";
  // Only a second line with a bracket replaces the list: unbracketed 03 leaves 01 and 02 bound,
  // while empty brackets leave nothing.
  EXPECT_EQ(addresses(parse_config(std::string("[bluetooth]\n") + first + "\nbind_list=\"AA:BB:CC:DD:EE:03\"\n")),
            (std::vector<std::string>{"AA:BB:CC:DD:EE:01", "AA:BB:CC:DD:EE:02"}));
  EXPECT_EQ(addresses(parse_config(std::string("[bluetooth]\n") + first + "\nbind_list=[\"AA:BB:CC:DD:EE:03\"]\n")),
            std::vector<std::string>{"AA:BB:CC:DD:EE:03"});
  EXPECT_EQ(addresses(parse_config(std::string("[bluetooth]\n") + first + "\nbind_list=[]\n")),
            std::vector<std::string>{});
  // Outside the section a bind list is not read.
  EXPECT_EQ(addresses(parse_config(std::string("[other]\n") + first + "\n")), std::vector<std::string>{});
}

std::string bind_list_of(int entries, std::vector<std::string>& all, const char* separator = ",") {
  std::string list = "bind_list=[";
  all.clear();
  for (int i = 0; i < entries; ++i) {
    char text[18];
    // The index is spread over the last two bytes so that addresses stay distinct: entry 65 ends
    // in 00:41, entry 199 in 00:C7.
    std::snprintf(text, sizeof text, "AA:BB:CC:DD:%02X:%02X", static_cast<unsigned char>(i / 256),
                  static_cast<unsigned char>(i % 256));
    all.emplace_back(text);
    list += std::string(i ? separator : "") + "\"" + text + "\"";
  }
  return list + "]";
}

TEST(LoadButtonConfig, TheBindListLineIsReadWholeAndHoldsAtMost64Buttons) {
  // Even 30 entries outgrow a 511-character piece: 11 characters of key and bracket, 30 times 19
  // for the quoted addresses, 29 commas and a bracket make 611. Above the limit the message counts
  // the rest, 200 - 64 = 136.
  struct long_list_case {
    int entries;
    const char* separator;
    size_t bound;
    std::string err;
  } cases[] = {
      {30, ",", 30, ""},
      {64, " ,\t ", 64, ""},
      {65, ",", 64, "bind_list: only the first 64 buttons are bound, 1 more dropped\n"},
      {200, ", ", 64, "bind_list: only the first 64 buttons are bound, 136 more dropped\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entries);
    std::vector<std::string> all;
    const std::string list = bind_list_of(c.entries, all, c.separator);
    for (const char* line_end : {"\n", "\r\n", " "}) {
      SCOPED_TRACE(line_end);
      testing::internal::CaptureStderr();
      const button_table t = parse_config("[bluetooth]\n  " + list + "  " + line_end + "enable=yes\n");
      EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
      EXPECT_EQ(addresses(t), std::vector<std::string>(all.begin(), all.begin() + c.bound));
      // The line after the list is read as it stands; without a line end the
      // enable key is the list's own trailing text.
      EXPECT_EQ(t.enabled, std::string(line_end) == " " ? 0 : 1);
    }
  }
}

TEST(LoadButtonConfig, OtherLongLinesAreStillReadInPiecesOf511Characters) {
  // The second piece of a long line is a line of its own, here an enable line.
  const std::string long_key = "name=" + std::string(511 - 5, 'x');
  // The key is 5 + 506 = 511 characters and fills the first piece, so the second starts at
  // "enable".
  EXPECT_EQ(parse_config("[bluetooth]\n" + long_key + "enable=yes\n").enabled, 1);
  // One character shorter, the first piece takes the "e" as well and the second starts with
  // "nable=yes", which is no known key.
  EXPECT_EQ(parse_config("[bluetooth]\n" + long_key.substr(1) + "enable=yes\n").enabled, 0);
  // A bind list behind a long comment is found in the comment's second piece.
  const std::string comment = "#" + std::string(510, 'c');
  EXPECT_EQ(addresses(parse_config("[bluetooth]\n" + comment + "bind_list=[\"AA:BB:CC:DD:EE:01\"]\n")),
            std::vector<std::string>{"AA:BB:CC:DD:EE:01"});
}

}  // namespace
