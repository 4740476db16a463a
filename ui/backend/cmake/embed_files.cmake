# Writes the files FILES (separated by "|") into OUTPUT as a C++ table of (name, bytes) pairs in
# namespace NAMESPACE, declared in ui/backend/embedded_files.h. Each file keeps its own name
# (without folders); its bytes are followed by a NUL that its size does not count.
# Run with: cmake -DFILES=<a|b> -DNAMESPACE=<ns> -DOUTPUT=<cpp> -P embed_files.cmake
string(REPLACE "|" ";" files "${FILES}")
set(arrays "")
set(entries "")
set(index 0)
foreach(file ${files})
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR byte_count "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
  get_filename_component(name "${file}" NAME)
  string(APPEND arrays "alignas(8) const unsigned char file_${index}[] = {\n${bytes}0x00};\n")
  string(APPEND entries
    "    {\"${name}\", std::string_view(reinterpret_cast<const char*>(file_${index}), ${byte_count})},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp"
"// Generated at build time; do not edit.\n"
"#include <span>\n#include <string_view>\n\n"
"#include \"ui/backend/embedded_files.h\"\n\n"
"namespace ${NAMESPACE} {\nnamespace {\n${arrays}\n"
"const embedded_files::File table[] = {\n${entries}};\n}  // namespace\n\n"
"std::span<const embedded_files::File> embedded_files_table() { return table; }\n"
"}  // namespace ${NAMESPACE}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
