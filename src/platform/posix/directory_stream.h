// An open directory stream that is closed however its reader leaves, an exception included.
#pragma once

#include <dirent.h>

#include <memory>

namespace platform::posix {

struct DirectoryCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

using DirectoryStream = std::unique_ptr<DIR, DirectoryCloser>;

// Null, with errno set, when the folder cannot be opened.
inline DirectoryStream OpenDirectoryStream(const char* path) {
    return DirectoryStream(::opendir(path));
}

}  // namespace platform::posix
