// Draws TesselDesk's button strips (PNG) into a folder. The PNGs are kept in
// tesseldesk/ui/res/bitmaps; run this again after changing a caption or a
// size and commit the result:  TesselDeskArtwork tesseldesk/ui/res/bitmaps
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
  return 0;
}
