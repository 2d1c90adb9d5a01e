// Byte-level builders for configuration files, written for the tests from the
// file layout and independent of the code under test: their own CRC-32,
// their own password-to-key rule and CBC chaining over the bare Blowfish
// block function, their own byte placement.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "driver/cipher/cipher.h"

namespace murk::config::fixture {

using Bytes = std::vector<std::uint8_t>;

inline Bytes B(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Bit by bit, as IEEE 802.3 describes it.
inline std::uint32_t Crc32(const Bytes& data, std::size_t length) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (std::size_t i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
  }
  return ~crc;
}

// Short passwords are repeated whole until they have 8 or more characters;
// the IV is the password repeated and cut to 8 bytes.
inline void Key(const std::string& password, cipher::BlowfishKey& key, std::uint8_t iv[8]) {
  std::string text = password;
  while (text.size() < 8) text += password;
  ASSERT_TRUE(cipher::BlowfishSchedule(key, reinterpret_cast<const std::uint8_t*>(text.data()),
                                       text.size()));
  for (int i = 0; i < 8; ++i) iv[i] = static_cast<std::uint8_t>(password[i % password.size()]);
}

inline std::uint32_t Le32(const std::uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
inline void PutLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Blowfish CBC with each block read as two little-endian words, the second
// being the cipher's left half.
inline void Wrap(const std::string& password, std::uint8_t* data, std::size_t length) {
  cipher::BlowfishKey key;
  std::uint8_t chain[8];
  Key(password, key, chain);
  for (std::size_t off = 0; off < length; off += 8) {
    for (int i = 0; i < 8; ++i) data[off + i] ^= chain[i];
    std::uint32_t right = Le32(data + off);
    std::uint32_t left = Le32(data + off + 4);
    cipher::BlowfishEncrypt(key, left, right);
    PutLe32(data + off, right);
    PutLe32(data + off + 4, left);
    std::memcpy(chain, data + off, 8);
  }
}

struct Extension {
  std::uint8_t type;
  std::string data;
  std::string protection_key;
  int length_byte = -1;  // to write a length byte that disagrees with the data
};

inline Bytes Header(std::uint8_t major, std::uint8_t minor, std::uint8_t s_type,
                    const Bytes& ek = Bytes(32, 0), std::uint8_t rb = 0) {
  Bytes h(512, 0);
  std::memcpy(h.data(), "TAVR", 4);
  h[4] = major;
  h[5] = minor;
  h[6] = s_type;
  for (int i = 0; i < 16; ++i) h[7 + i] = static_cast<std::uint8_t>(0x30 + i);
  h[23] = rb;
  std::memcpy(h.data() + 24, ek.data(), 32);
  for (int i = 0; i < 8; ++i) h[56 + i] = static_cast<std::uint8_t>(0x70 + i);
  h[64] = 10;
  h[65] = 0;
  h[66] = 0;
  h[67] = 7;
  return h;
}

struct EntrySpec {
  Bytes key;
  std::string password;
  bool master = false;
  std::vector<Extension> extensions;
  std::uint8_t wrap_mode = 1;
  int key_length_byte = -1;  // to write a key length that disagrees with the key
};

inline Bytes Entry(const EntrySpec& spec) {
  Bytes e(2048, 0);
  e[0] = 1;
  e[1] = static_cast<std::uint8_t>((spec.master ? 0x02 : 0) | (spec.extensions.empty() ? 0 : 0x01));
  e[2] = spec.wrap_mode;
  const std::size_t length =
      spec.key_length_byte >= 0 ? static_cast<std::size_t>(spec.key_length_byte) : spec.key.size();
  e[3] = static_cast<std::uint8_t>(length);
  if (!spec.key.empty()) std::memcpy(e.data() + 8, spec.key.data(), spec.key.size());
  Bytes covered(e.begin() + 8, e.end());
  PutLe32(e.data() + 4, Crc32(covered, length));
  Wrap(spec.password, e.data() + 4, 240);
  for (std::size_t k = 0; k < spec.extensions.size(); ++k) {
    const Extension& x = spec.extensions[k];
    std::uint8_t* slot = e.data() + 256 + 128 * k;
    slot[0] = x.type;
    slot[1] = static_cast<std::uint8_t>(x.length_byte >= 0 ? x.length_byte : x.data.size());
    std::memcpy(slot + 2, x.data.data(), x.data.size());
    const int protection = (x.type >> 4) & 7;
    if (protection == 1 || protection == 2) Wrap(x.protection_key, slot + 2, 112);
  }
  return e;
}

inline Bytes FreeSlot() { return Bytes(2048, 0); }

inline Bytes File(const Bytes& header, const std::vector<Bytes>& entries) {
  Bytes f = header;
  for (const Bytes& e : entries) f.insert(f.end(), e.begin(), e.end());
  return f;
}

inline Bytes ShareKey(std::size_t length, std::uint8_t seed) {
  Bytes k(length);
  for (std::size_t i = 0; i < length; ++i) k[i] = static_cast<std::uint8_t>(seed + 1 + i * 11);
  for (auto& b : k) {
    if (b == 0) b = 0x5A;
  }
  return k;
}

inline void WriteFile(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  const std::string text = s.str();
  return Bytes(text.begin(), text.end());
}

}  // namespace murk::config::fixture
