#include "products/nimbrel/view/NBLProgress.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>
#include <algorithm>
#include <cmath>

#include "components/ImageProgressBar.h"
#include "components/talvoCanvas.h"
#include "platform/main_loop.h"

namespace nimbrel {

namespace {

constexpr int kClientWidth = 385;
constexpr int kClientHeight = 290;

TfrmNBLProgress* gNBLProgress = nullptr;

}  // namespace

std::string NBLProgressCaption(int position, int total) {
  if (total <= 0) return "0%";
  // The default floating-point rounding takes halves to the even neighbour (12.5 gives 12).
  const double percent = std::nearbyint(static_cast<double>(position) / total * 100.0);
  return std::to_string(static_cast<int>(std::clamp(percent, 0.0, 100.0))) + "%";
}

QImage NBLProgressBackground() {
  EnsureComponentFonts();
  QImage image(kClientWidth, kClientHeight, QImage::Format_RGB32);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  // A deep blue-green ground, lighter at the top; the bar and the white caption sit on its dark
  // lower part.
  QLinearGradient ground(0, 0, 0, kClientHeight);
  ground.setColorAt(0.0, QColor(0x12, 0x7F, 0x9C));
  ground.setColorAt(0.55, QColor(0x0A, 0x55, 0x6E));
  ground.setColorAt(1.0, QColor(0x06, 0x33, 0x45));
  p.fillRect(image.rect(), ground);
  // A thin white frame stands in for the window border the form has not got.
  p.setPen(QColor(0xFF, 0xFF, 0xFF, 0x60));
  p.drawRect(0, 0, kClientWidth - 1, kClientHeight - 1);

  // The program's name.
  QFont title = TFont("Tahoma", 16, fsBold, clWhite).ToQFont();
  p.setFont(title);
  p.setPen(Qt::white);
  p.drawText(QRect(0, 22, kClientWidth, 34), Qt::AlignHCenter | Qt::AlignVCenter,
             QStringLiteral("talvo Nimbrel"));

  // A download sign: a round badge with an arrow pointing down onto a tray.
  const QPointF centre(kClientWidth / 2.0, 132.0);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0xFF, 0xFF, 0xFF, 0x28));
  p.drawEllipse(centre, 62.0, 62.0);
  p.setBrush(QColor(0xFF, 0xFF, 0xFF, 0x38));
  p.drawEllipse(centre, 48.0, 48.0);
  QPainterPath arrow;
  arrow.moveTo(centre.x() - 9, centre.y() - 34);
  arrow.lineTo(centre.x() + 9, centre.y() - 34);
  arrow.lineTo(centre.x() + 9, centre.y() - 2);
  arrow.lineTo(centre.x() + 24, centre.y() - 2);
  arrow.lineTo(centre.x(), centre.y() + 22);
  arrow.lineTo(centre.x() - 24, centre.y() - 2);
  arrow.lineTo(centre.x() - 9, centre.y() - 2);
  arrow.closeSubpath();
  p.setBrush(Qt::white);
  p.drawPath(arrow);
  p.fillRect(QRectF(centre.x() - 30, centre.y() + 28, 60, 6), Qt::white);

  // A dark band behind the bar and the caption.
  p.fillRect(QRect(12, 209, kClientWidth - 24, 72), QColor(0x00, 0x00, 0x00, 0x30));
  p.end();
  return image;
}

TfrmNBLProgress* TfrmNBLProgress::Current() { return gNBLProgress; }

TfrmNBLProgress::TfrmNBLProgress(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint) {
  gNBLProgress = this;
  FormCreate();
}

TfrmNBLProgress::~TfrmNBLProgress() {
  if (gNBLProgress == this) gNBLProgress = nullptr;
}

void TfrmNBLProgress::FormCreate() {
  // A white window of its fixed size, centred on the screen.
  SetUpWhiteFixedForm(*this, "talvo Nimbrel", kClientWidth, kClientHeight);

  Image1 = new QLabel(this);
  Image1->setGeometry(0, 0, kClientWidth, kClientHeight);
  Image1->setPixmap(QPixmap::fromImage(NBLProgressBackground()));

  pbProgress = new TImageProgressBar(this);
  pbProgress->SetBounds(24, 221, 337, 22);
  pbProgress->SetMin(0);
  pbProgress->SetMax(100);
  pbProgress->SetPosition(0);
  pbProgress->SetStep(10);
  pbProgress->SetTickWidth(40);
  pbProgress->SetFakeProgress(false);
  LoadProgressBarPictures20(pbProgress);

  lblProgress = new QLabel(this);
  lblProgress->setGeometry(59, 254, 273, 23);
  lblProgress->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  lblProgress->setFont(TFont("Tahoma", 10, 0, clWhite).ToQFont());
  QPalette text = lblProgress->palette();
  text.setColor(QPalette::WindowText, Qt::white);
  lblProgress->setPalette(text);
  lblProgress->setText(QStringLiteral("0%"));
}

void TfrmNBLProgress::ProcessMessages() {
  if (QCoreApplication::instance() != nullptr) QCoreApplication::processEvents();
  platform::mainLoop().processPending();
}

void TfrmNBLProgress::closeEvent(QCloseEvent* event) {
  fClosed = true;
  event->accept();
}

// ---- INBLProgressIntf ------------------------------------------------------------------------

// The program keeps no window of its own on the task bar, so showing this window hides nothing.
void TfrmNBLProgress::ShowView() {
  fClosed = false;
  show();
  raise();
}

void TfrmNBLProgress::RequestClose() {
  if (!fClosed) close();
}

void TfrmNBLProgress::SetOverallProgress(int position, int total) {
  pbProgress->SetMin(0);
  // A size that is not known yet (0, or a count that did not fit) leaves the bar empty rather
  // than pulling its lower end below 0.
  pbProgress->SetMax(std::max(total, 0));
  pbProgress->SetPosition(position);
  lblProgress->setText(QString::fromStdString(NBLProgressCaption(position, total)));
  ProcessMessages();
}

std::string TfrmNBLProgress::Caption() const { return lblProgress->text().toStdString(); }

}  // namespace nimbrel
