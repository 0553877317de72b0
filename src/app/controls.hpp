// The state of the plain controls of the shell's windows: what a front end
// draws and what the shell's rules set. Geometry is in pixels of the
// client area.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace isp::app {

struct Rect {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
};

struct CheckBox {
  Rect place;
  std::string caption;
  bool visible = true;
  bool enabled = true;
  bool checked = false;
};

struct Button {
  Rect place;
  std::string caption;
  bool visible = true;
  bool enabled = true;
  bool isDefault = false;  // Enter clicks it
  bool isCancel = false;   // ESC clicks it
};

struct Label {
  Rect place;
  std::string text;
  bool visible = true;
};

struct Memo {
  Rect place;
  std::string text;
  bool visible = true;
  bool readOnly = true;
  std::size_t selStart = 0;
  std::size_t selLength = 0;
  void SelectAll() {
    selStart = 0;
    selLength = text.size();
  }
  // Nothing selected, caret at the end.
  void CaretToEnd() {
    selStart = text.size();
    selLength = 0;
  }
};

struct ListBox {
  Rect place;
  std::vector<std::string> items;
  std::optional<std::size_t> itemIndex;
  bool visible = true;
  bool enabled = true;
};

// A drop-down list whose entries each carry a number.
struct ComboEntry {
  std::string text;
  int number = 0;
};
struct ComboBox {
  Rect place;
  std::vector<ComboEntry> items;
  std::optional<std::size_t> itemIndex;
  bool sorted = false;
  int dropDownCount = 8;
  bool visible = true;
  bool enabled = true;
};

struct CheckListItem {
  std::string text;
  bool enabled = true;
  bool checked = false;
};
struct CheckListBox {
  Rect place;
  std::vector<CheckListItem> items;
  bool visible = true;
  bool enabled = true;
};

struct StatusPanel {
  int width = 0;  // 0: the rest of the bar
  std::string text;
};

}  // namespace isp::app
