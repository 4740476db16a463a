# Embeds the file INPUT into the C++ source OUTPUT, inside namespace NAMESPACE:
#   KIND=bytes: `extern const unsigned char NAME[]` and `extern const std::size_t NAME_SIZE`
#   KIND=text:  `extern const std::string_view NAME` (the exact bytes of the file)
# Run with: cmake -DINPUT=<file> -DOUTPUT=<cpp> -DNAMESPACE=<ns> -DNAME=<name> -DKIND=<kind>
#                 -P embed_file.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR byte_count "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Break the array into lines of 32 bytes so the file stays readable for tools.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
if(KIND STREQUAL "text")
  set(body
"namespace {\n"
"const char kText[] = {\n${bytes}\n0};\n"
"}  // namespace\n"
"extern const std::string_view ${NAME};\n"
"const std::string_view ${NAME}(kText, ${byte_count});\n")
  set(header "#include <string_view>\n")
else()
  set(body
"extern const unsigned char ${NAME}[];\n"
"extern const std::size_t ${NAME}Size;\n"
"alignas(8) const unsigned char ${NAME}[] = {\n${bytes}\n};\n"
"const std::size_t ${NAME}Size = ${byte_count};\n")
  set(header "#include <cstddef>\n")
endif()
file(WRITE "${OUTPUT}.tmp"
"// Generated at build time; do not edit.\n"
"${header}\n"
"namespace ${NAMESPACE} {\n"
"${body}"
"}  // namespace ${NAMESPACE}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
