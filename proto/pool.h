// The schema at run time: descriptor pools built from the descriptor set compiled into the program.
#pragma once

#include <memory>
#include <string_view>

#include <google/protobuf/descriptor.h>

namespace proto {

// A new pool holding every schema file; the caller owns it. The embedded bytes are fixed, so a
// failure to build it is a broken build: the process stops with "Failed to decode descriptor pool".
std::unique_ptr<google::protobuf::DescriptorPool> descriptor_pool();

// One pool for the whole process, built on first use (thread-safe); lookups on it are safe from
// any thread. The rendering functions use this one rather than building a pool per message.
const google::protobuf::DescriptorPool& shared_pool();

// The serialized FileDescriptorSet as compiled into the program.
std::string_view descriptor_set_bytes();

}  // namespace proto
