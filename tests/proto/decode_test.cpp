/*
 * Checks proto::decode from both sides: serialised messages must come back with their fields, and
 * damaged bytes must give an error that names the message type. Each test builds its own bytes, so
 * no state is shared.
 */
#include "proto/decode.h"

#include <gtest/gtest.h>

#include <string>

#include "pellis/incident.pb.h"
#include "ui.pb.h"

namespace {

TEST(DecodeTest, ValidBytesDecode) {
  pellis::Incident incident;
  incident.set_id("abc");
  (*incident.mutable_product_context())["k"] = "v";
  auto decoded = proto::decode<pellis::Incident>(incident.SerializeAsString());
  ASSERT_TRUE(decoded) << decoded.error().chain();
  EXPECT_EQ(decoded->id(), "abc");
  EXPECT_EQ(decoded->product_context().at("k"), "v");
  EXPECT_TRUE(proto::decode<pellis::Incident>("")) << "an empty payload is the default message";
}

TEST(DecodeTest, ErrorsNameTheMessageAndWhereKnownTheField) {
  pellis::Incident incident;
  (*incident.mutable_product_context())["k"] = "ok";
  std::string bytes = incident.SerializeAsString();
  // The map entry is serialised last and ends with the "k" of "ok". Overwriting that byte leaves
  // all lengths right, so only the UTF-8 check can fail.
  bytes[bytes.size() - 1] = '\xff';
  auto bad_utf8 = proto::decode<pellis::Incident>(bytes);
  ASSERT_FALSE(bad_utf8);
  EXPECT_EQ(bad_utf8.error().code(), base::Code::DataLoss);
  const std::string text = bad_utf8.error().message();
  EXPECT_EQ(text.rfind("pellis.Incident could not be decoded: ", 0), 0u) << text;
  EXPECT_NE(text.find("ProductContextEntry"), std::string::npos) << text;

  // A length that runs past the end: the message is named, the runtime gives no field.
  auto truncated = proto::decode<ui::AlertDisplayInfo>(std::string("\x0a\x05i", 3));
  // 0x0a is field 1 with a length, 0x05 promises five bytes, and only "i" follows.
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().message(), "ui.AlertDisplayInfo could not be decoded");
}

}  // namespace
