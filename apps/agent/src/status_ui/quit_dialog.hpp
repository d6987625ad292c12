// The quit confirmation on a Linux desktop: a modal question from zenity, or
// kdialog where zenity is missing, in the user's language. Either program is
// looked up on PATH.
#pragma once

#include "kivo/status_menu/status_texts.hpp"

namespace kivo::agent {

// Shows the question and waits for the answer; true when the user confirmed.
// Without either program: WARN "quit confirmation alert was not created"
// (target kivo_quit), and false.
bool confirm_quit_with_dialog(const status_menu::StatusItemTexts& texts);

}  // namespace kivo::agent
