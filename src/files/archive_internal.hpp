#pragma once
// What the archive writer and the extractor share.
#include <string>

namespace qv::files {

// libzip's text for one of its error codes.
std::string zip_code_text(int code);

}  // namespace qv::files
