# Writes the descriptor set file INPUT as a C++ byte array into OUTPUT.
# Run with: cmake -DINPUT=<set> -DOUTPUT=<cpp> -P embed_descriptor_set.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR byte_count "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Break the array into lines of 32 bytes so the file stays readable for tools.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated at build time from the schema files; do not edit.\n"
"#include <cstddef>\n\n"
"namespace proto::detail {\n"
"extern const unsigned char kDescriptorSet[];\n"
"extern const std::size_t kDescriptorSetSize;\n"
"alignas(8) const unsigned char kDescriptorSet[] = {\n${bytes}\n};\n"
"const std::size_t kDescriptorSetSize = ${byte_count};\n"
"}  // namespace proto::detail\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
