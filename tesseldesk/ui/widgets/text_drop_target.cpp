/*
 * Turns a widget into a drop surface for text through an event filter. Register records the
 * widget, saves its acceptDrops setting, turns drops on and installs the filter; Revoke undoes
 * each step, and the destructor calls Revoke. Drag enter and move events get the copy action only
 * while accepting_ is set and the data has text. A drop is accepted and, when the data holds text,
 * reported with textDropped. One window can be registered at a time.
 */
#include "tesseldesk/ui/widgets/text_drop_target.h"

#include <QAbstractScrollArea>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QMimeData>

namespace tesseldesk::ui {
namespace {

// The widget that receives a scroll area's drag events is its viewport.
QWidget* DropSurface(QWidget* w) {
  // qobject_cast gives null for a widget that is not a scroll area, so the widget itself is used.
  if (auto* area = qobject_cast<QAbstractScrollArea*>(w)) return area->viewport();
  return w;
}

}  // namespace

CTextDropTarget::CTextDropTarget(QObject* parent) : QObject(parent) {}

CTextDropTarget::~CTextDropTarget() { Revoke(); }

bool CTextDropTarget::Register(QWidget* window) {
  // A second Register fails until Revoke clears window_.
  if (!window || window_) return false;
  window_ = window;
  QWidget* surface = DropSurface(window);
  // Saved so that Revoke can restore the surface's own setting.
  had_accept_drops_ = surface->acceptDrops();
  surface->setAcceptDrops(true);
  surface->installEventFilter(this);
  return true;
}

void CTextDropTarget::Revoke() {
  // window_ is a QPointer, so once the window is destroyed it reads null and Revoke does nothing.
  if (!window_) return;
  QWidget* surface = DropSurface(window_);
  surface->removeEventFilter(this);
  surface->setAcceptDrops(had_accept_drops_);
  window_ = nullptr;
}

bool CTextDropTarget::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
      auto* e = static_cast<QDragMoveEvent*>(event);
      if (accepting_ && e->mimeData() && e->mimeData()->hasText()) {
        e->setDropAction(Qt::CopyAction);
        e->accept();
      } else {
        e->setDropAction(Qt::IgnoreAction);
        e->ignore();
      }
      // Returning true consumes the event in both branches, so the surface's own drag handling
      // never sees it.
      return true;
    }
    case QEvent::Drop: {
      auto* e = static_cast<QDropEvent*>(event);
      e->setDropAction(Qt::CopyAction);
      e->accept();
      // The drop is always accepted as a copy, but the signal needs text in the data and a window
      // still alive.
      if (e->mimeData() && e->mimeData()->hasText() && window_) emit textDropped(window_);
      return true;
    }
    default:
      return QObject::eventFilter(watched, event);
  }
}

}  // namespace tesseldesk::ui
