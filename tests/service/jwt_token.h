// JSON web tokens for tests: only the payload matters to the service (its "exp" claim).
#pragma once

#include <cstdint>
#include <string>

namespace test_support {

// Base64 with the URL-safe alphabet and no padding, as tokens carry their parts.
inline std::string base64url(const std::string& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (unsigned char c : bytes) {
    bits = (bits << 8) | c;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out.push_back(kAlphabet[(bits >> count) & 0x3F]);
    }
  }
  if (count > 0) out.push_back(kAlphabet[(bits << (6 - count)) & 0x3F]);
  return out;
}

// A token whose payload is `claims` (a JSON text), with a fixed header and signature.
inline std::string jwt_with_claims(const std::string& claims) {
  return "eyJhbGciOiJIUzI1NiJ9." + base64url(claims) + ".c2lnbmF0dXJl";
}

}  // namespace test_support
