#pragma once
#include <QWidget>

class QLineEdit;
class QToolButton;

// An up-down control beside a number edit (its buddy): the arrows step the
// number in the edit within a range. Whatever the edit holds otherwise is
// left to its page (a number outside the range stays until a step or the
// page's own check), as the pages' edits keep what the settings file held.
namespace tesseldesk::ui {

class CSpinButtonCtrl : public QWidget {
  Q_OBJECT
 public:
  explicit CSpinButtonCtrl(QWidget* parent = nullptr);

  void SetBuddy(QLineEdit* edit) { buddy_ = edit; }
  void SetRange(int lower, int upper);
  int Lower() const { return lower_; }
  int Upper() const { return upper_; }

  // One step (+1 up, -1 down) from the edit's number (its leading digits; 0
  // when none), kept within the range; the edit shows the result.
  void Step(int delta);

 signals:
  // A step changed the buddy's text.
  void stepped();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QLineEdit* buddy_ = nullptr;
  QToolButton* up_ = nullptr;
  QToolButton* down_ = nullptr;
  int lower_ = 0;
  int upper_ = 100;
};

}  // namespace tesseldesk::ui
