/*
 * Implements the four view interfaces of the automatic page so the page controllers can be driven
 * without real windows. Every writer stores what the controller sends in a public field, and every
 * reader returns a field the test filled in beforehand. A test therefore arranges fields, calls a
 * controller, then inspects the same fields. Dialog and menu methods answer from scripted fields,
 * and some of them run a test callback while they are "open", so a test can change document state
 * in the middle of a dialog. FakeAutoViews holds one of each and passes all four on together.
 */
#pragma once
// Fake widgets of the automatic page and its three sub-pages: each keeps
// its controls' state as plain values and records what the controller asks
// of it; dialogs answer from scripts.
#include <array>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tesseldesk/ui/logic/auto_comm_page.h"

namespace tesseldesk::ui::testing {

class FakeScheduleView : public IAutoScheduleView {
 public:
  void WriteControls(const AutoScheduleControls& c) override { controls = c; }
  AutoScheduleControls ReadControls() override { return controls; }
  void EnableControl(int id, bool enable) override { enabled[id] = enable; }
  // Writes into the same struct that ReadControls returns. A controller that re-ticks a box sees
  // its own change on the next read, for example when it refuses to untick the last weekday.
  void SetWeekdayCheck(int weekday, bool checked) override { controls.week[weekday] = checked; }
  void SetStartDateText(const std::string& text) override { start_date_text = text; }
  // Records the date the picker was opened with and answers with `pick`. Its default nullopt acts
  // as a cancel.
  std::optional<int64_t> PickDate(int64_t date) override {
    picked_from = date;
    return pick;
  }

  AutoScheduleControls controls;
  // Keyed by control id. Tests read it with at(), which throws for an id the controller never
  // enabled or disabled.
  std::map<int, bool> enabled;
  std::string start_date_text;
  std::optional<int64_t> pick;
  // -1 means the picker was never opened.
  int64_t picked_from = -1;
};

class FakeTargetView : public IAutoTargetView {
 public:
  void ShowTargets(const std::vector<TargetRow>& r) override { rows = r; }
  // at() throws if the controller ticks a row outside the last list given to ShowTargets.
  void SetTargetCheck(int row, bool checked) override { rows.at(row).checked = checked; }
  void WriteControls(const AutoTargetControls& c) override { controls = c; }
  AutoTargetControls ReadControls() override { return controls; }
  // on_menu runs before the choice is returned, while the menu counts as tracked. Tests use it to
  // observe document state during tracking.
  int TrackTargetMenu() override {
    if (on_menu) on_menu();
    return menu_choice;
  }
  std::optional<std::string> BrowseFolder(const std::string& start) override {
    browsed_from = start;
    return browse;
  }
  // Each opening appends its wireless flag, in call order, before on_dialog runs and dialog_ok
  // answers.
  bool RunTargetDialog(bool wireless) override {
    dialogs.push_back(wireless);
    if (on_dialog) on_dialog();
    return dialog_ok;
  }

  std::vector<TargetRow> rows;
  AutoTargetControls controls;
  int menu_choice = 0;  // no choice
  std::function<void()> on_menu;
  std::optional<std::string> browse;
  std::string browsed_from;
  std::vector<bool> dialogs;
  std::function<void()> on_dialog;  // what the dialog does to the settings
  bool dialog_ok = true;
};

class FakeCommandView : public IAutoCommandView {
 public:
  void WriteControls(const AutoCommandControls& c) override { controls = c; }
  AutoCommandControls ReadControls() override { return controls; }
  void SetCompressCheck(bool checked) override { controls.compressed = checked; }
  void ShowRows(const std::vector<std::array<std::string, 3>>& r) override { rows = r; }
  int SelectedRow() override { return selected; }
  // list_focused counts SelectRow calls.
  void SelectRow(int row) override {
    selected = row;
    ++list_focused;
  }
  // Answers from `edits`: each entry is the command the operator ends the
  // dialog with (nullopt: Cancel); no entry left: Cancel.
  bool EditCommand(CFileCmd* cmd, const CommandDialogFolders& f) override {
    // Recorded before any scripted answer overwrites *cmd, so tests see what the dialog was opened
    // with.
    opened.push_back(*cmd);
    folders = f;
    if (edits.empty()) return false;
    std::optional<CFileCmd> answer = edits.front();
    edits.pop_front();
    // A nullopt entry is consumed like any other entry and reported as Cancel.
    if (!answer) return false;
    *cmd = *answer;
    return true;
  }

  AutoCommandControls controls;
  std::vector<std::array<std::string, 3>> rows;
  // -1 means no row is selected.
  int selected = -1;
  int list_focused = 0;
  std::deque<std::optional<CFileCmd>> edits;
  std::vector<CFileCmd> opened;
  CommandDialogFolders folders;
};

class FakeAutoCommView : public IAutoCommView {
 public:
  void SelectTab(int tab) override { selected_tab = tab; }
  void ShowSubPage(int tab, bool show) override { sub_pages[tab] = show; }
  void ShowTestModeControls(bool show) override { test_controls = show; }
  void ShowStatePicture(int bitmap_id) override { picture = bitmap_id; }
  void ShowButton(int id, bool show) override { buttons[id] = show; }
  void EnableButton(int id, bool enable) override { enabled_buttons[id] = enable; }
  // Box 1113 reads ticked `repeats` more times.
  bool IsRepeatChecked() override {
    if (repeats <= 0) return false;
    --repeats;
    return true;
  }
  std::string RepeatDelayText() override { return delay; }
  void ShowTransErrText(const std::string& text) override { err_texts.push_back(text); }
  // Counts calls only.
  void Unbind() override { ++unbound; }

  int selected_tab = -1;
  std::map<int, bool> sub_pages;
  bool test_controls = false;
  int picture = 0;
  std::map<int, bool> buttons;
  std::map<int, bool> enabled_buttons;
  int repeats = 0;
  std::string delay;
  std::vector<std::string> err_texts;
  int unbound = 0;
};

// The four fake widgets of one automatic page.
struct FakeAutoViews {
  FakeAutoCommView page;
  FakeScheduleView schedule;
  FakeTargetView targets;
  FakeCommandView commands;
  // Passes the four fakes to an AutoCommViews in the order page, schedule, targets, commands.
  AutoCommViews Views() { return {page, schedule, targets, commands}; }
};

}  // namespace tesseldesk::ui::testing
