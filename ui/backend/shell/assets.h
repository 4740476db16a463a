// What the asset scheme serves: files in the configured asset scope (the system product folder's
// Assets), nothing else.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace shell {

// Reads the file an asset URL names. `encoded_path` is the URL's path after the host, still
// percent-encoded (as made by the page API's convertFileSrc). It is decoded first; then a path
// that is not absolute, holds a ".." component or a NUL, resolves (symbolic links followed)
// outside the asset scope (see in_asset_scope), or is not a regular file is refused.
base::Result<std::string> read_asset(std::string_view encoded_path, const std::vector<std::string>& scope);

}  // namespace shell
