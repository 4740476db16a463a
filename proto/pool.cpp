/*
 * Builds a protobuf descriptor pool from the schema bytes linked into the program. Failure to
 * parse or build them aborts the process, so callers get a usable pool without checking for
 * errors.
 */
#include "proto/pool.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include <google/protobuf/descriptor.pb.h>

namespace proto::detail {
extern const unsigned char kDescriptorSet[];
extern const std::size_t kDescriptorSetSize;
}  // namespace proto::detail

namespace proto {

namespace {

[[noreturn]] void fail_pool() {
  std::fputs("Failed to decode descriptor pool\n", stderr);
  std::abort();
}

}  // namespace

std::string_view descriptor_set_bytes() {
  return {reinterpret_cast<const char*>(detail::kDescriptorSet), detail::kDescriptorSetSize};
}

// Parses and builds anew on each call. Descriptors found in the pool belong to it and must not
// outlive it.
std::unique_ptr<google::protobuf::DescriptorPool> descriptor_pool() {
  google::protobuf::FileDescriptorSet set;
  const auto bytes = descriptor_set_bytes();
  if (!set.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) fail_pool();
  auto pool = std::make_unique<google::protobuf::DescriptorPool>();
  // The set lists every file after its imports, so building in its order always succeeds.
  for (const auto& file : set.file()) {
    if (pool->BuildFile(file) == nullptr) fail_pool();
  }
  return pool;
}

const google::protobuf::DescriptorPool& shared_pool() {
  // Built on the first call; concurrent first callers wait for that one build.
  static const std::unique_ptr<google::protobuf::DescriptorPool> pool = descriptor_pool();
  return *pool;
}

}  // namespace proto
