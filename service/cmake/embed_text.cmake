# Writes the text file INPUT into OUTPUT as the definition of
# `const std::string_view NAMESPACE::NAME` (the exact bytes of the file).
# Run with: cmake -DINPUT=<file> -DOUTPUT=<cpp> -DNAMESPACE=<ns> -DNAME=<name> -P embed_text.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR byte_count "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated at build time from ${INPUT}; do not edit.\n"
"#include <string_view>\n\n"
"namespace ${NAMESPACE} {\n"
"namespace {\n"
"const char kText[] = {\n${bytes}\n0};\n"
"}  // namespace\n"
"extern const std::string_view ${NAME};\n"
"const std::string_view ${NAME}(kText, ${byte_count});\n"
"}  // namespace ${NAMESPACE}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
