// Draws TesselDesk's artwork (PNG) into a folder: the button strips and the
// page backgrounds into <folder>, the program icon into <folder>/../icons.
// The PNGs are kept in tesseldesk/ui/res; run this again after changing a
// caption or a size and commit the result:
//   TesselDeskArtwork tesseldesk/ui/res/bitmaps
#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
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

// ---- page backgrounds: 786 x 557, the size of every page ----

constexpr int kPageWidth = 786;
constexpr int kPageHeight = 557;
constexpr int kBandHeight = 32;  // the launcher's version line fills its right end
const QColor kCream(0xFF, 0xFB, 0xF0);  // the pages' colour 0xF0FBFF
const QColor kPanel(0xF6, 0xEE, 0xDC);
const QColor kPanelEdge(0xDF, 0xCF, 0xAE);
const QColor kAccent(0x24, 0x64, 0xAE);

QFont Face(int pixels, bool bold) {
  QFont f(QStringLiteral("IPAPGothic"));
  f.setPixelSize(pixels);
  f.setBold(bold);
  return f;
}

// The black title band with the page's name and an accent line under it.
void DrawBand(QPainter& p, const char* title) {
  p.fillRect(0, 0, kPageWidth, kBandHeight, Qt::black);
  QLinearGradient g(0, kBandHeight, 0, kBandHeight + 4);
  g.setColorAt(0, kAccent);
  g.setColorAt(1, kAccent.lighter(160));
  p.fillRect(0, kBandHeight, kPageWidth, 4, g);
  // A small emblem: two overlapping tiles.
  p.setPen(Qt::NoPen);
  p.setBrush(kAccent.lighter(130));
  p.drawRoundedRect(QRectF(12, 8, 12, 16), 2, 2);
  p.setBrush(QColor(0xF5, 0xA6, 0x23));
  p.drawRoundedRect(QRectF(19, 11, 12, 16), 2, 2);
  p.setPen(Qt::white);
  p.setFont(Face(15, true));
  p.drawText(QRectF(40, 0, 270, kBandHeight), Qt::AlignVCenter | Qt::AlignLeft, QString::fromUtf8(title));
}

void DrawPanel(QPainter& p, const QRectF& r, const QColor& fill = kPanel) {
  p.setPen(QPen(kPanelEdge, 1));
  p.setBrush(fill);
  p.drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
}

struct PageArt {
  int id;
  const char* title;
  QRectF panel;  // the right-hand panel behind the state picture and buttons; empty: none
};

const PageArt kPageArt[] = {
    {150, "システム設定", {}},
    {151, "端末の個別設定", {650, 48, 130, 200}},
    {152, "手動通信", {650, 48, 130, 196}},
    {153, "待ち受け", {650, 48, 130, 156}},
    {154, "自動通信 設定1", {650, 48, 130, 156}},
    {155, "自動通信 設定2", {650, 48, 130, 156}},
    {175, "通信ログ", {684, 48, 96, 70}},
};

QImage NewPage() {
  QImage img(kPageWidth, kPageHeight, QImage::Format_RGB32);
  img.fill(kCream);
  return img;
}

QImage DrawPage(const PageArt& art) {
  QImage img = NewPage();
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  DrawBand(p, art.title);
  if (!art.panel.isEmpty()) DrawPanel(p, art.panel);
  return img;
}

// A terminal standing in its cradle, with radio waves: the listen area.
void DrawCradle(QPainter& p, QPointF at) {
  p.setPen(QPen(QColor(0x1A, 0x4A, 0x82), 2));
  p.setBrush(QColor(0xD8, 0xE6, 0xF5));
  p.drawRoundedRect(QRectF(at.x(), at.y() + 64, 84, 26), 6, 6);  // cradle
  p.setBrush(QColor(0x4C, 0x93, 0xD6));
  p.drawRoundedRect(QRectF(at.x() + 24, at.y() + 8, 36, 70), 6, 6);  // terminal
  p.setBrush(QColor(0xEA, 0xF4, 0xFF));
  p.drawRect(QRectF(at.x() + 30, at.y() + 16, 24, 20));  // screen
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(QColor(0xF5, 0xA6, 0x23), 3, Qt::SolidLine, Qt::RoundCap));
  for (int i = 0; i < 3; ++i) {
    const double r = 10 + i * 9;
    p.drawArc(QRectF(at.x() + 70 - r, at.y() + 14 - r, 2 * r, 2 * r), 300 * 16 / 10, 90 * 16);
  }
}

// A clock with a calendar sheet: the automatic area.
void DrawClock(QPainter& p, QPointF c) {
  p.setPen(QPen(QColor(0x1A, 0x4A, 0x82), 2));
  p.setBrush(QColor(0xF8, 0xF1, 0xE2));
  p.drawRoundedRect(QRectF(c.x() - 10, c.y() + 6, 56, 50), 5, 5);  // calendar
  p.setBrush(QColor(0xC2, 0x4B, 0x2E));
  p.drawRect(QRectF(c.x() - 10, c.y() + 6, 56, 12));
  p.setBrush(Qt::white);
  p.drawEllipse(QPointF(c.x() - 20, c.y() + 10), 30, 30);  // clock face
  p.setPen(QPen(QColor(0x1A, 0x4A, 0x82), 3, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(c.x() - 20, c.y() + 10), QPointF(c.x() - 20, c.y() - 10));
  p.drawLine(QPointF(c.x() - 20, c.y() + 10), QPointF(c.x() - 6, c.y() + 18));
}

void DrawHeading(QPainter& p, const QRectF& r, const char* text) {
  p.setPen(QColor(0x1A, 0x4A, 0x82));
  p.setFont(Face(16, true));
  p.drawText(r, Qt::AlignLeft | Qt::AlignTop, QString::fromUtf8(text));
}

QImage DrawLauncher() {
  QImage img = NewPage();
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  DrawBand(p, "データ転送");
  // The listen area (state 200,108 and its button 548,222) and the
  // automatic area (two states and their buttons down to 495).
  DrawPanel(p, QRectF(14, 76, 620, 188), QColor(0xFD, 0xF6, 0xE6));
  DrawPanel(p, QRectF(14, 274, 620, 230), QColor(0xFD, 0xF6, 0xE6));
  DrawHeading(p, QRectF(28, 88, 160, 24), "待ち受け");
  DrawHeading(p, QRectF(28, 286, 160, 24), "自動通信");
  DrawCradle(p, QPointF(46, 130));
  DrawClock(p, QPointF(106, 380));
  // The menu column of the page buttons.
  DrawPanel(p, QRectF(650, 92, 130, 456));
  p.setPen(QColor(0x5A, 0x4A, 0x2A));
  p.setFont(Face(12, true));
  p.drawText(QRectF(660, 94, 110, 14), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("メニュー"));
  return img;
}

// ---- communication-state pictures: 112 x 94 ----

struct StateArt {
  int id;
  const char* caption;
  QColor tone;   // the panel's edge and the caption
  int arrows;    // 0 none, 1 one way, 2 both ways
  bool waves;    // the PC waits for the terminal
};

const StateArt kStateArt[] = {
    {170, "待機中", QColor(0x7A, 0x86, 0x94), 0, false},
    {171, "通信中", QColor(0x2E, 0x8B, 0x3E), 2, false},
    {172, "開始中", QColor(0xC7, 0x7C, 0x12), 1, false},
    {173, "終了中", QColor(0xC2, 0x4B, 0x2E), 1, false},
    {174, "待ち受け中", QColor(0x24, 0x64, 0xAE), 0, true},
};

QImage DrawStatePicture(const StateArt& s) {
  QImage img(112, 94, QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  p.setPen(QPen(s.tone, 2));
  p.setBrush(Qt::white);
  p.drawRoundedRect(QRectF(1, 1, 110, 92), 8, 8);
  // A terminal on the left, a PC on the right.
  p.setPen(QPen(QColor(0x1A, 0x4A, 0x82), 1.5));
  p.setBrush(QColor(0x4C, 0x93, 0xD6));
  p.drawRoundedRect(QRectF(14, 12, 22, 44), 4, 4);
  p.setBrush(QColor(0xEA, 0xF4, 0xFF));
  p.drawRect(QRectF(18, 17, 14, 12));
  p.drawRoundedRect(QRectF(70, 14, 30, 24), 3, 3);
  p.setBrush(QColor(0x4C, 0x93, 0xD6));
  p.drawRect(QRectF(81, 38, 8, 6));
  p.drawRect(QRectF(75, 44, 20, 4));
  p.setPen(QPen(s.tone, 3, Qt::SolidLine, Qt::RoundCap));
  if (s.arrows >= 1) {
    p.drawLine(QPointF(42, 28), QPointF(64, 28));
    p.drawLine(QPointF(58, 23), QPointF(64, 28));
    p.drawLine(QPointF(58, 33), QPointF(64, 28));
  }
  if (s.arrows == 2) {
    p.drawLine(QPointF(42, 40), QPointF(64, 40));
    p.drawLine(QPointF(48, 35), QPointF(42, 40));
    p.drawLine(QPointF(48, 45), QPointF(42, 40));
  }
  if (s.waves) {
    p.setBrush(Qt::NoBrush);
    for (int i = 0; i < 3; ++i) {
      const double r = 6 + i * 6;
      p.drawArc(QRectF(66 - r, 32 - r, 2 * r, 2 * r), 150 * 16, 60 * 16);
    }
  }
  p.setPen(s.tone.darker(120));
  p.setFont(Face(14, true));
  p.drawText(QRectF(4, 60, 104, 28), Qt::AlignCenter, QString::fromUtf8(s.caption));
  return img;
}

// The icon of "send to a terminal folder": a folder with an arrow into it.
QImage DrawSendToFolderIcon(int size) {
  QImage img(size, size, QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(size / 32.0, size / 32.0);
  p.setPen(QPen(QColor(0x8E, 0x6A, 0x1E), 1.2));
  p.setBrush(QColor(0xF5, 0xC8, 0x5A));
  QPainterPath folder;
  folder.moveTo(3, 10);
  folder.lineTo(12, 10);
  folder.lineTo(14, 13);
  folder.lineTo(29, 13);
  folder.lineTo(29, 28);
  folder.lineTo(3, 28);
  folder.closeSubpath();
  p.drawPath(folder);
  p.setPen(QPen(kAccent, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.drawLine(QPointF(16, 3), QPointF(16, 22));
  p.drawLine(QPointF(16, 22), QPointF(11, 17));
  p.drawLine(QPointF(16, 22), QPointF(21, 17));
  return img;
}

// The program icon: a terminal and a PC exchanging files.
QImage DrawIcon(int size) {
  QImage img(size, size, QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(size / 64.0, size / 64.0);
  QLinearGradient g(0, 0, 0, 64);
  g.setColorAt(0, QColor(0x4C, 0x93, 0xD6));
  g.setColorAt(1, QColor(0x24, 0x64, 0xAE));
  p.setPen(QPen(QColor(0x1A, 0x4A, 0x82), 2));
  p.setBrush(g);
  p.drawRoundedRect(QRectF(2, 2, 60, 60), 12, 12);
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  p.drawRoundedRect(QRectF(12, 14, 16, 34), 3, 3);  // terminal
  p.setBrush(QColor(0x24, 0x64, 0xAE));
  p.drawRect(QRectF(15, 18, 10, 9));
  p.setBrush(Qt::white);
  p.drawRoundedRect(QRectF(34, 16, 20, 15), 2, 2);  // PC screen
  p.drawRect(QRectF(41, 31, 6, 5));
  p.drawRect(QRectF(37, 36, 14, 3));
  p.setPen(QPen(QColor(0xF5, 0xA6, 0x23), 3, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(30, 44), QPointF(50, 44));
  p.drawLine(QPointF(45, 40), QPointF(50, 44));
  p.drawLine(QPointF(45, 48), QPointF(50, 44));
  return img;
}

bool SavePng(const QImage& img, const QString& path) {
  if (img.save(path)) return true;
  std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
  return false;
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
    if (!SavePng(img, out.filePath(QStringLiteral("%1.png").arg(s.id)))) return 1;
  }
  if (!SavePng(DrawLauncher(), out.filePath(QStringLiteral("149.png")))) return 1;
  for (const PageArt& art : kPageArt) {
    if (!SavePng(DrawPage(art), out.filePath(QStringLiteral("%1.png").arg(art.id)))) return 1;
  }
  for (const StateArt& art : kStateArt) {
    if (!SavePng(DrawStatePicture(art), out.filePath(QStringLiteral("%1.png").arg(art.id)))) return 1;
  }
  QDir icons(out.filePath(QStringLiteral("../icons")));
  if (!icons.exists() && !icons.mkpath(QStringLiteral("."))) {
    std::fprintf(stderr, "cannot create %s\n", qPrintable(icons.path()));
    return 1;
  }
  if (!SavePng(DrawIcon(64), icons.filePath(QStringLiteral("128.png")))) return 1;
  if (!SavePng(DrawSendToFolderIcon(32), icons.filePath(QStringLiteral("188.png")))) return 1;
  return 0;
}
