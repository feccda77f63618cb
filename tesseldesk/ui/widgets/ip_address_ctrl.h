#pragma once
#include <QFrame>
#include <array>
#include <optional>

class QLineEdit;

// The IPv4 address control: four fields of 0 to 255 separated by dots. A
// field may be blank; a control whose four fields are blank is blank. Typing
// '.' or a third digit moves to the next field.
namespace tesseldesk::ui {

class CIpAddressCtrl : public QFrame {
  Q_OBJECT
 public:
  using Fields = std::array<std::optional<int>, 4>;

  explicit CIpAddressCtrl(QWidget* parent = nullptr);

  // Blanks all four fields.
  void ClearAddress();
  bool IsBlank() const;
  // The four fields, first octet first; nullopt for a blank one.
  Fields GetFields() const;
  void SetFields(const Fields& fields);
  // Puts the focus on field `index` (0-3) and selects its text.
  void SetFieldFocus(int index);
  QLineEdit* Field(int index) const { return fields_[static_cast<std::size_t>(index)]; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  std::array<QLineEdit*, 4> fields_{};
};

}  // namespace tesseldesk::ui
