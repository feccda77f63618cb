// Draws TesselDesk's button strips and page backgrounds (PNG) into a folder. The PNGs are kept in
// tesseldesk/ui/res/bitmaps; run this again after changing a caption or a
// size and commit the result:  TesselDeskArtwork tesseldesk/ui/res/bitmaps
#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <cstdio>

namespace {

// One four-frame strip: frames 0 normal, 1 pressed, 2 disabled, 3 hovering.
struct Strip {
  int id;
  const char* caption;
  int width;   // of one frame
  int height;
  bool warm;   // the exit and stop buttons stand out in a warm colour
};

const Strip kStrips[] = {
    {156, "設定", 70, 33, false},         {157, "システム設定", 109, 66, false},
    {158, "端末の個別設定", 117, 74, false}, {159, "手動通信", 109, 66, false},
    {160, "終了", 109, 30, true},          {161, "保存", 59, 27, false},
    {162, "削除", 59, 27, true},           {163, "トップへ", 85, 27, false},
    {164, "接続", 109, 30, false},         {165, "切断", 109, 30, true},
    {166, "開始", 109, 30, false},         {167, "停止", 109, 30, true},
    {169, "接続テスト", 109, 30, false},     {176, "通信ログ表示", 109, 22, false},
    {180, "一括設定ｺｰﾄﾞ", 109, 30, false},
};

void DrawFrame(QPainter& p, const Strip& s, int frame) {
  const QRectF box(frame * s.width + 1.5, 1.5, s.width - 3, s.height - 3);
  QColor top, bottom, border, text = Qt::white;
  if (frame == 2) {
    top = QColor(0xD4, 0xD4, 0xD4);
    bottom = QColor(0xB8, 0xB8, 0xB8);
    border = QColor(0x9A, 0x9A, 0x9A);
    text = QColor(0x8C, 0x8C, 0x8C);
  } else if (s.warm) {
    top = QColor(0xE8, 0x7A, 0x5A);
    bottom = QColor(0xC2, 0x4B, 0x2E);
    border = QColor(0x8E, 0x33, 0x1E);
  } else {
    top = QColor(0x4C, 0x93, 0xD6);
    bottom = QColor(0x24, 0x64, 0xAE);
    border = QColor(0x1A, 0x4A, 0x82);
  }
  if (frame == 1) {  // pressed: darker, caption one pixel lower
    top = top.darker(125);
    bottom = bottom.darker(115);
  } else if (frame == 3) {  // hovering: lighter with a bright frame
    top = top.lighter(118);
    bottom = bottom.lighter(118);
    border = QColor(0xF5, 0xA6, 0x23);
  }
  QPainterPath path;
  path.addRoundedRect(box, 5, 5);
  QLinearGradient g(box.topLeft(), box.bottomLeft());
  g.setColorAt(0, top);
  g.setColorAt(1, bottom);
  p.fillPath(path, g);
  p.setPen(QPen(border, frame == 3 ? 2.0 : 1.0));
  p.drawPath(path);
  // A soft highlight along the upper half.
  if (frame != 1) {
    QPainterPath shine;
    shine.addRoundedRect(box.adjusted(2, 2, -2, -box.height() / 2), 4, 4);
    p.fillPath(shine, QColor(255, 255, 255, frame == 2 ? 30 : 45));
  }
  QFont f(QStringLiteral("IPAPGothic"));
  f.setPixelSize(s.height >= 60 ? 15 : s.height >= 30 ? 13 : 12);
  f.setBold(true);
  p.setFont(f);
  QRectF text_box = box.translated(frame == 1 ? 1 : 0, frame == 1 ? 1 : 0);
  if (frame != 2) {
    p.setPen(QColor(0, 0, 0, 90));
    p.drawText(text_box.translated(1, 1), Qt::AlignCenter, QString::fromUtf8(s.caption));
  }
  p.setPen(text);
  p.drawText(text_box, Qt::AlignCenter, QString::fromUtf8(s.caption));
}

// ---- page backgrounds ----

QFont ArtFont(int pixels, bool bold) {
  QFont f(QStringLiteral("IPAPGothic"));
  f.setPixelSize(pixels);
  f.setBold(bold);
  return f;
}

// A section heading: a rounded bar with its title.
void DrawHeading(QPainter& p, const QRectF& box, const QString& title, QColor color) {
  QPainterPath path;
  path.addRoundedRect(box, 4, 4);
  QLinearGradient g(box.topLeft(), box.bottomLeft());
  g.setColorAt(0, color.lighter(115));
  g.setColorAt(1, color);
  p.fillPath(path, g);
  p.setFont(ArtFont(14, true));
  p.setPen(Qt::white);
  p.drawText(box.adjusted(10, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, title);
}

// A desktop PC: monitor on a stand with a keyboard.
void DrawPc(QPainter& p, const QRectF& monitor) {
  p.setPen(QPen(QColor(0x3A, 0x46, 0x55), 2));
  p.setBrush(QColor(0x4A, 0x57, 0x68));
  p.drawRoundedRect(monitor, 4, 4);
  QLinearGradient screen(monitor.topLeft(), monitor.bottomRight());
  screen.setColorAt(0, QColor(0xBF, 0xE3, 0xFA));
  screen.setColorAt(1, QColor(0x72, 0xB6, 0xE8));
  p.setPen(Qt::NoPen);
  p.setBrush(screen);
  p.drawRect(monitor.adjusted(5, 5, -5, -5));
  const double cx = monitor.center().x();
  p.setBrush(QColor(0x4A, 0x57, 0x68));
  p.drawRect(QRectF(cx - 6, monitor.bottom(), 12, 9));
  p.drawRoundedRect(QRectF(cx - 24, monitor.bottom() + 9, 48, 5), 2, 2);
  p.setBrush(QColor(0xD5, 0xDB, 0xE2));
  p.setPen(QPen(QColor(0x8C, 0x96, 0xA3), 1));
  p.drawRoundedRect(QRectF(monitor.left() + 4, monitor.bottom() + 19, monitor.width() - 8, 9), 2, 2);
}

// A handheld terminal: body, screen, scan window and keypad.
void DrawTerminal(QPainter& p, const QRectF& body) {
  p.setPen(QPen(QColor(0x2F, 0x3A, 0x46), 1.5));
  p.setBrush(QColor(0xF2, 0xA2, 0x3C));
  p.drawRoundedRect(body, 6, 6);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x23, 0x2B, 0x35));
  p.drawRoundedRect(QRectF(body.left() + body.width() * 0.3, body.top() - 4, body.width() * 0.4, 6), 2, 2);
  p.setBrush(QColor(0xCF, 0xF0, 0xD8));
  const QRectF screen(body.left() + 4, body.top() + 6, body.width() - 8, body.height() * 0.36);
  p.drawRect(screen);
  p.setBrush(QColor(0x44, 0x4F, 0x5C));
  const double top = screen.bottom() + 5, step_x = (body.width() - 8) / 3, step_y = (body.bottom() - 5 - top) / 4;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 3; ++c)
      p.drawRoundedRect(QRectF(body.left() + 5 + c * step_x, top + r * step_y, step_x - 3, step_y - 3), 1, 1);
}

void DrawArrow(QPainter& p, QPointF from, QPointF to, QColor color) {
  p.setPen(QPen(color, 3, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(from, to);
  QLineF back(to, from);
  back.setLength(10);
  QLineF left = back, right = back;
  left.setAngle(back.angle() + 30);
  right.setAngle(back.angle() - 30);
  p.setPen(Qt::NoPen);
  p.setBrush(color);
  p.drawPolygon(QPolygonF({to, left.p2(), right.p2()}));
}

void DrawClock(QPainter& p, QPointF c, double r) {
  p.setPen(QPen(QColor(0x2B, 0x4A, 0x75), 3));
  p.setBrush(Qt::white);
  p.drawEllipse(c, r, r);
  p.setPen(QPen(QColor(0x2B, 0x4A, 0x75), 2));
  for (int h = 0; h < 12; ++h) {
    QLineF tick(c, c + QPointF(0, -r));
    tick.setAngle(90 - h * 30);
    QLineF outer(tick.pointAt(0.8), tick.p2());
    p.drawLine(outer);
  }
  QLineF hour(c, c + QPointF(0, -r * 0.5));
  hour.setAngle(90 - 300);  // ten o'clock
  p.setPen(QPen(QColor(0x1E, 0x32, 0x50), 4, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(hour);
  QLineF minute(c, c + QPointF(0, -r * 0.75));
  minute.setAngle(90);
  p.setPen(QPen(QColor(0x1E, 0x32, 0x50), 3, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(minute);
}

// Bitmap 149: the launcher page (786 x 557): title band, the listen and the
// automatic sections with their headings and pictures, the menu column.
QImage LauncherBackground() {
  QImage img(786, 557, QImage::Format_RGB32);
  img.fill(QColor(0xFF, 0xFB, 0xF0));
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);

  QLinearGradient band(0, 0, 786, 0);
  band.setColorAt(0, QColor(0x1E, 0x32, 0x50));
  band.setColorAt(1, QColor(0x2B, 0x4A, 0x75));
  p.fillRect(QRect(0, 0, 786, 32), band);
  p.setFont(ArtFont(16, true));
  p.setPen(Qt::white);
  p.drawText(QRect(16, 0, 400, 32), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("QK Data Transfer Software"));

  // Picture column and menu column.
  p.fillRect(QRect(0, 32, 184, 525), QColor(0xE6, 0xEE, 0xF5));
  p.fillRect(QRect(645, 32, 141, 525), QColor(0xEA, 0xF1, 0xF4));
  p.setPen(QPen(QColor(0xC5, 0xD3, 0xE0), 1));
  p.drawLine(184, 32, 184, 557);
  p.drawLine(645, 32, 645, 557);
  p.drawLine(200, 244, 630, 244);

  DrawHeading(p, QRectF(200, 58, 418, 24), QStringLiteral("待ち受け通信"), QColor(0x2E, 0x7D, 0xB5));
  DrawHeading(p, QRectF(200, 252, 418, 24), QStringLiteral("自動通信"), QColor(0x3C, 0x96, 0x5A));
  DrawHeading(p, QRectF(655, 78, 124, 24), QStringLiteral("メニュー"), QColor(0x5A, 0x6B, 0x80));

  // Listening: terminals call the PC.
  DrawPc(p, QRectF(52, 66, 80, 52));
  DrawTerminal(p, QRectF(22, 176, 32, 62));
  DrawTerminal(p, QRectF(130, 176, 32, 62));
  DrawArrow(p, QPointF(44, 168), QPointF(62, 150), QColor(0x2E, 0x7D, 0xB5));
  DrawArrow(p, QPointF(140, 168), QPointF(122, 150), QColor(0x2E, 0x7D, 0xB5));
  p.setFont(ArtFont(12, false));
  p.setPen(QColor(0x33, 0x40, 0x4F));
  p.drawText(QRect(0, 246, 184, 18), Qt::AlignCenter, QStringLiteral("端末からの接続を待ちます"));

  // Automatic: at the set time the PC calls the terminal.
  DrawClock(p, QPointF(92, 318), 30);
  DrawPc(p, QRectF(20, 372, 74, 52));
  DrawTerminal(p, QRectF(132, 372, 32, 62));
  DrawArrow(p, QPointF(102, 398), QPointF(126, 398), QColor(0x3C, 0x96, 0x5A));
  p.setPen(QColor(0x33, 0x40, 0x4F));
  p.drawText(QRect(0, 462, 184, 18), Qt::AlignCenter, QStringLiteral("指定時刻に自動で通信します"));
  p.end();
  return img;
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
    return 2;
  }
  QDir out(QString::fromLocal8Bit(argv[1]));
  if (!out.exists() && !out.mkpath(QStringLiteral("."))) {
    std::fprintf(stderr, "cannot create %s\n", argv[1]);
    return 1;
  }
  for (const Strip& s : kStrips) {
    QImage img(s.width * 4, s.height, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    for (int frame = 0; frame < 4; ++frame) DrawFrame(p, s, frame);
    p.end();
    QString path = out.filePath(QStringLiteral("%1.png").arg(s.id));
    if (!img.save(path)) {
      std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
      return 1;
    }
  }
  QString background = out.filePath(QStringLiteral("149.png"));
  if (!LauncherBackground().save(background)) {
    std::fprintf(stderr, "cannot write %s\n", qPrintable(background));
    return 1;
  }
  return 0;
}
