// Key presses as the characters the shell's key handlers take: Ctrl+letter
// as its control character (Ctrl+A 1, Ctrl+I 9, Ctrl+O 15, Ctrl+P 16), ESC
// 27, Enter 13.
#pragma once

#include <QKeyEvent>
#include <optional>

namespace isp::gui {

inline std::optional<char> KeyChar(const QKeyEvent& event) {
  const int key = event.key();
  if (key == Qt::Key_Escape) return char{27};
  if (key == Qt::Key_Return || key == Qt::Key_Enter) return char{13};
  const Qt::KeyboardModifiers mods = event.modifiers() & ~Qt::KeypadModifier;
  if (mods == Qt::ControlModifier && key >= Qt::Key_A && key <= Qt::Key_Z)
    return static_cast<char>(key - Qt::Key_A + 1);
  return std::nullopt;
}

}  // namespace isp::gui
