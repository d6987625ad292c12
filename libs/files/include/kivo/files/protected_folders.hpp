// Which of the user's folders a send was refused in, when the system refuses
// access (EPERM or EACCES): the word that names it in the fault reported to
// the service, "file.protected_folder_access_denied.{word}".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kivo::files {

// "desktop", "documents", "downloads" or "other", by the first component of
// the path below `home` (a leading "~/" stands for `home`; a path outside
// it is looked at whole), compared without regard to ASCII case.
std::string_view protected_folder_word(std::string_view path,
                                       const std::optional<std::string>& home);

// "file.protected_folder_access_denied." followed by the word of the path.
std::string protected_folder_fault_code(std::string_view path,
                                        const std::optional<std::string>& home);

}  // namespace kivo::files
