#pragma once
#include <QString>
#include <cstdint>
#include <functional>
#include <string>

#include "tesseldesk/ui/logic/dialog_texts.h"

class QWidget;

// Message boxes of TesselDesk. Every box goes through one handler, which
// tests replace; the default handler is QtMessageBox.
namespace tesseldesk::ui {

// Shows `text` in a box of `style` (MB_ buttons, icon and default button)
// titled with the application title; returns the answer (IDOK, IDYES, ...).
using MessageBoxHandler = std::function<int(QWidget* parent, const QString& text, unsigned style)>;

// Installs `handler` (null: the Qt box again); returns the previous one.
MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler handler);

// The box through the installed handler. `parent` null: the active window.
int ShowMessageBox(QWidget* parent, const QString& text, unsigned style);

// The real box: a QMessageBox with the buttons, icon and default button of
// `style`; Esc answers IDCANCEL where there is a Cancel button, IDOK in an
// OK-only box.
int QtMessageBox(QWidget* parent, const QString& text, unsigned style);

// String `id` with "%1" (and "%2") replaced by the argument(s), shown with
// `style`; the answer.
int MessageBoxFmt(uint32_t id, const std::string& arg, unsigned style, QWidget* parent = nullptr);
int MessageBoxFmt2(uint32_t id, const std::string& arg1, const std::string& arg2, unsigned style,
                   QWidget* parent = nullptr);

}  // namespace tesseldesk::ui
