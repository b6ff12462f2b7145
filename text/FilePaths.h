#pragma once
// Files named on a command line: korbex-update's firmware file, --trace and output
// file, the simulator's flash-in, flash-out and lock-path. One reading of what a path
// names, so that the tool and the simulator judge "the same file" alike: by the file
// it leads to, not by how it is spelled.
#include <filesystem>
#include <string>

namespace korbex {

// A path given as UTF-8 text (every command line is read as UTF-8) as the system
// names it, and back: names in any script survive on every system.
std::filesystem::path PathFromUtf8(const std::string& text);
std::string Utf8Path(const std::filesystem::path& path);
// 'path', for messages.
std::string QuotedPath(const std::filesystem::path& path);

// Where a write to path lands: path with its symlinks followed (the last component's,
// a chain of them); a link that points nowhere leads to where the file would be
// made. False with why when a link cannot be read or the chain does not end.
bool FollowLinks(std::filesystem::path path, std::filesystem::path& out, std::string& why);

// True when a and b name one file: for files that exist, the same file (hard links,
// symlinks, "./x" and "x"); for files not made yet, the same name in the same folder
// once symlinks are followed. Names are compared as they are spelled: on a
// case-insensitive file system "A" and "a" that do not exist yet are not found alike.
bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace korbex
