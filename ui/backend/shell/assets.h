// What the asset scheme serves: files below the system product folder's Assets, nothing else.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace shell {

// Reads the file an asset URL names. `encoded_path` is the URL's path after the host, still
// percent-encoded (as made by the page API's convertFileSrc). It is decoded first; then a path
// that is not absolute, holds a ".." component or a NUL, resolves (symbolic links followed)
// outside the Assets folder, or is not a regular file is refused.
base::Result<std::string> read_asset(std::string_view encoded_path);

}  // namespace shell
