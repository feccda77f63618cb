#pragma once
#include <QString>
#include <QWidget>

// A dialog's group box: an etched frame whose caption sits on its top line,
// a little in from the left, the line broken behind the caption. It only
// draws: the controls it frames are its siblings (created after it, so they
// lie above it), and mouse events pass through it.
namespace tesseldesk::ui {

class CGroupBox : public QWidget {
  Q_OBJECT
 public:
  explicit CGroupBox(const QString& title, QWidget* parent = nullptr);
  void setTitle(const QString& title);
  QString title() const { return title_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString title_;
};

}  // namespace tesseldesk::ui
