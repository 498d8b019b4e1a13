/*
 * Builds HCI packets as byte vectors and wraps them into btsnoop captures held in strings. A
 * capture is a header followed by its records, and both must be given the same datalink, which
 * decides whether a packet's type byte stays in the record or becomes an opcode. Multi-byte HCI
 * fields go low byte first, btsnoop fields high byte first.
 */
#include "hci_packets.h"

#include <algorithm>
#include <stdexcept>

#include <bluetooth/bluetooth.h>

namespace hci_packets {

namespace {
void put_be32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}
std::string record(uint32_t flags, const bytes& body) {
  std::string out;
  put_be32(out, static_cast<uint32_t>(body.size()));  // original length
  put_be32(out, static_cast<uint32_t>(body.size()));  // included length
  put_be32(out, flags);
  put_be32(out, 0);           // cumulative drops
  // This word and the next form one 64-bit value, high half first. It is constant, so equal
  // packets give equal records.
  put_be32(out, 0x00E03AB4);  // timestamp, microseconds since year 0
  put_be32(out, 0x4D3C2B1A);
  out.append(body.begin(), body.end());
  return out;
}
}  // namespace

bytes address_bytes(const std::string& text) {
  bdaddr_t a;
  if (str2ba(text.c_str(), &a) != 0) throw std::invalid_argument("not an address: " + text);
  return bytes(a.b, a.b + 6);
}

// The sequence number goes high byte first: 258 ends the data with 01 02.
bytes press_data(uint16_t seq) {
  const auto high = static_cast<uint8_t>(seq >> 8);
  const auto low = static_cast<uint8_t>(seq & 0xFF);
  return {0x02, 0x01, 0x06, 0x07, 0x16, 0xE0, 0xFE, 0x20, 0x03, high, low};
}

// Lengths are cast to one byte, so the parameters may total at most 255. A press report takes 10 +
// 11 = 21 bytes, so twelve fit: 2 + 12 * 21 = 254.
bytes advertising_event(const std::vector<adv_report>& reports) {
  bytes params{0x02, static_cast<uint8_t>(reports.size())};
  for (const auto& r : reports) {
    params.push_back(0x00);  // ADV_IND
    params.push_back(0x00);  // public address
    const bytes a = address_bytes(r.address);
    params.insert(params.end(), a.begin(), a.end());
    params.push_back(static_cast<uint8_t>(r.data.size()));
    params.insert(params.end(), r.data.begin(), r.data.end());
    params.push_back(0xC4);  // RSSI -60
  }
  bytes event(3 + params.size());
  event[0] = 0x04;
  event[1] = 0x3E;
  event[2] = static_cast<uint8_t>(params.size());
  std::copy(params.begin(), params.end(), event.begin() + 3);
  return event;
}

bytes le_meta_event(uint8_t subevent, const bytes& parameters) {
  bytes event(4 + parameters.size());
  event[0] = 0x04;
  event[1] = 0x3E;
  // The length also counts the subevent byte: three parameters give 4.
  event[2] = static_cast<uint8_t>(parameters.size() + 1);
  event[3] = subevent;
  std::copy(parameters.begin(), parameters.end(), event.begin() + 4);
  return event;
}

bytes command_complete(uint16_t opcode, uint8_t status) {
  // Two command slots: byte 3 of this event is 0x02, as the subevent of an
  // advertising report would be.
  const auto low = static_cast<uint8_t>(opcode & 0xFF);
  const auto high = static_cast<uint8_t>(opcode >> 8);
  return {0x04, 0x0E, 0x04, 0x02, low, high, status};
}

bytes hci_command(uint16_t opcode) {
  return {0x01, static_cast<uint8_t>(opcode & 0xFF), static_cast<uint8_t>(opcode >> 8), 0x00};
}

bytes acl_packet() { return {0x02, 0x40, 0x20, 0x05, 0x00, 0x01, 0x00, 0x04, 0x00, 0x0B}; }

std::string btsnoop_header(datalink link) {
  // The explicit 8 takes in the terminating NUL, which is part of the file's magic.
  std::string out("btsnoop", 8);
  put_be32(out, 1);
  put_be32(out, static_cast<uint32_t>(link));
  return out;
}

std::string btsnoop_record(datalink link, const bytes& packet) {
  if (link == datalink::h4) {
    // Direction bit 0 (1: received), bit 1 (1: command or event).
    const uint32_t flags = packet[0] == 0x01 ? 2 : packet[0] == 0x04 ? 3 : 1;
    return record(flags, packet);
  }
  // The opcode replaces the type byte, which is therefore cut from the body. Types other than
  // command and event are written as received ACL data (5).
  const uint16_t opcode = packet[0] == 0x01 ? 2 : packet[0] == 0x04 ? 3 : 5;
  return monitor_record(opcode, bytes(packet.begin() + 1, packet.end()));
}

std::string monitor_record(uint16_t opcode, const bytes& body) { return record(opcode, body); }

std::string btsnoop_file(datalink link, const std::vector<bytes>& packets) {
  std::string out = btsnoop_header(link);
  for (const auto& p : packets) out += btsnoop_record(link, p);
  return out;
}

}  // namespace hci_packets
