// Files compiled into the program at build time (ui/backend/cmake/embed_files.cmake): each
// module that embeds files gets a table of them in its own namespace.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace embedded_files {

struct File {
  std::string_view name;   // the file's own name, without folders
  std::string_view bytes;  // followed by a NUL that the size does not count
};

// The bytes of the file called `name` (compared exactly) in `table`.
inline std::optional<std::string_view> find(std::span<const File> table, std::string_view name) {
  for (const File& f : table) {
    if (f.name == name) return f.bytes;
  }
  return std::nullopt;
}

}  // namespace embedded_files
