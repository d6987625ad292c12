// Local files on a desktop clipboard, as file URLs: the text/uri-list form
// (one percent-encoded file:// URI per line, each ended by CRLF) and the
// x-special/gnome-copied-files form that file managers paste from ("copy",
// then one URI per line, LF-separated).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::clipboard {

// "file://" and the absolute path with every byte outside the unreserved
// characters and "/" written as %XX (upper-case hex).
std::string file_url(std::string_view absolute_path);

// The local path of a file URL: "file:" with an empty host, "localhost" or
// no authority at all, %XX decoded. Empty for another scheme, a remote
// host, a relative or malformed URL, or a path holding NUL.
std::string path_of_file_url(std::string_view url);

std::string uri_list(std::span<const std::string> absolute_paths);
std::string gnome_copied_files(std::span<const std::string> absolute_paths);

// The local paths a text/uri-list names, in order; comment lines, blank
// lines and URLs that are not local files are skipped. Lines may end in
// CRLF or LF.
std::vector<std::string> paths_of_uri_list(std::string_view text);

// The same for x-special/gnome-copied-files: its first line is the action
// ("copy" or "cut"), the rest a URI list.
std::vector<std::string> paths_of_gnome_copied_files(std::string_view text);

}  // namespace kivo::clipboard
