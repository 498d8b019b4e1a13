// HCI packets and btsnoop captures as a controller and btmon produce them, built
// from readable parts for the tests.
//
// Errors: (d) the builders cannot fail; they give the bytes asked for.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hci_packets {

using bytes = std::vector<uint8_t>;

// The address bytes of "AA:BB:CC:DD:EE:01", least significant first.
bytes address_bytes(const std::string& text);

// Advertising data: a flags structure and the press structure with `seq`.
bytes press_data(uint16_t seq);

struct adv_report {
  std::string address;
  bytes data;
};

// An LE Advertising Report event with its packet type byte.
bytes advertising_event(const std::vector<adv_report>& reports);
// Another LE Meta event, a Command Complete event and an ACL data packet.
bytes le_meta_event(uint8_t subevent, const bytes& parameters);
bytes command_complete(uint16_t opcode, uint8_t status);
bytes hci_command(uint16_t opcode);
bytes acl_packet();

// btsnoop files. Packets are given as H4 packets (type byte first); for the
// Linux monitor datalink they are converted as btmon writes them.
enum class datalink : uint32_t { h4 = 1002, monitor = 2001 };
std::string btsnoop_header(datalink link);
std::string btsnoop_record(datalink link, const bytes& packet);
// A monitor record with its own opcode (e.g. 0, a new controller index).
std::string monitor_record(uint16_t opcode, const bytes& body);
std::string btsnoop_file(datalink link, const std::vector<bytes>& packets);

}  // namespace hci_packets
