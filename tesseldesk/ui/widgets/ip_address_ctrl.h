#pragma once
#include <QFrame>
#include <array>
#include <optional>

class QLabel;
class QLineEdit;

// The IP address control: four number fields separated by dots, each blank
// or within its range (0-255 unless narrowed). A value typed above the range
// becomes the range's top when the field is left. Typing a third digit or a
// dot moves on to the next field; Backspace in an empty field goes back.
namespace tesseldesk::ui {

class CIpAddressCtrl : public QFrame {
  Q_OBJECT
 public:
  explicit CIpAddressCtrl(QWidget* parent = nullptr);
  ~CIpAddressCtrl() override;

  using Fields = std::array<std::optional<int>, 4>;

  // The four fields, first octet first; nullopt for a blank one.
  Fields GetFields() const;
  // A value outside its field's range is shown blank.
  void SetFields(const Fields& fields);
  void ClearAddress();
  bool IsBlank() const;
  // Narrows field `field` (0-3) to lo..hi within 0..255.
  void SetFieldRange(int field, int lo, int hi);
  // Puts the focus on field `field` (0-3) and selects its text.
  void SetFieldFocus(int field);
  QLineEdit* Field(int field) const { return fields_[field]; }

 signals:
  // The operator changed field `field`; `value` is -1 when it is blank.
  void fieldChanged(int field, int value);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  int FieldValue(int field) const;
  void Clamp(int field);
  void Layout();

  std::array<QLineEdit*, 4> fields_{};
  std::array<QLabel*, 3> dots_{};
  std::array<std::array<int, 2>, 4> ranges_{{{0, 255}, {0, 255}, {0, 255}, {0, 255}}};
};

}  // namespace tesseldesk::ui
