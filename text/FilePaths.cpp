/*
 * Converts UTF-8 command-line text to filesystem paths and back, quotes paths for messages, and
 * decides whether two spellings lead to one file. SameFile runs FollowLinks on both paths first.
 * It then compares files that exist by identity through fs::equivalent, and files not yet made by
 * their name and by their folder as Resolved gives it.
 */
#include "text/FilePaths.h"

#include <system_error>

namespace korbex {
namespace fs = std::filesystem;

namespace {

// As much of path as exists resolved, the rest appended: "x/../y" and "./y" agree.
fs::path Resolved(const fs::path& path) {
  std::error_code ec;
  // An empty path becomes "." so that a bare name's empty parent resolves to the current folder:
  // "x" and "./x" have the parents "" and ".", and both resolve to the same folder.
  const fs::path absolute = fs::absolute(path.empty() ? fs::path(".") : path, ec);
  if (ec) return path.lexically_normal();
  const fs::path canonical = fs::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal() : canonical;
}

}  // namespace

fs::path PathFromUtf8(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

std::string Utf8Path(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string QuotedPath(const fs::path& path) {
  std::string text = "'";
  text += Utf8Path(path);
  return text += '\'';
}

bool FollowLinks(fs::path path, fs::path& out, std::string& why) {
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(path, ec);
    if (ec || !fs::is_symlink(st)) {
      out = path;
      return true;
    }
    const fs::path target = fs::read_symlink(path, ec);
    if (ec) {
      why = QuotedPath(path) + ": " + ec.message();
      return false;
    }
    // A relative target counts from the link's own folder: a link /a/b pointing to ../c continues
    // at /a/../c.
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  why = QuotedPath(path) + ": too many levels of symbolic links";
  return false;
}

bool SameFile(const fs::path& a, const fs::path& b) {
  fs::path ra, rb;
  std::string why;
  // A chain that does not end leads nowhere a write could land.
  if (!FollowLinks(a, ra, why) || !FollowLinks(b, rb, why)) return false;
  std::error_code ea, eb;
  // An error from exists counts as the file not existing.
  const bool aExists = fs::exists(ra, ea), bExists = fs::exists(rb, eb);
  if (aExists && bExists) {
    std::error_code ec;
    return fs::equivalent(ra, rb, ec);
  }
  if (aExists || bExists) return false;
  return ra.filename() == rb.filename() && Resolved(ra.parent_path()) == Resolved(rb.parent_path());
}

}  // namespace korbex
