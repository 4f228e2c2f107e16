// The table vorn_embed generates (internal to the files package).
#pragma once

#include "viewer/files/files.h"

namespace vornviewer::files::detail {

struct Entry {
    std::string_view path;
    staticFilesFile file;
};

extern const Entry kEntries[];
extern const std::size_t kEntryCount;

}  // namespace vornviewer::files::detail
