// Pictures of the defragmenter's windows and drawings, saved under artifacts/defrag/ of the
// build folder: the analysis progress window, the step rows in their four states, the cluster
// map after an analysis and during a move, and the histogram. The checks make sure each picture
// shows what it is meant to; the other suites check the numbers.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QImage>
#include <QPainter>
#include <QTimer>
#include <filesystem>
#include <string>

#include "components/components_test_support.h"
#include "components/talvoVirtualTreeView.h"
#include "support/test_support.h"
#include "tools/defrag/DefragAnalyzeProgress.h"
#include "tools/defrag/DefragHistogram.h"
#include "tools/defrag/DefragMap.h"
#include "tools/defrag/GenericTaskStatusItems.h"

namespace nimbrel {
namespace {

// Creates the folder when it is not there; an existing one is no error, so every picture can call
// this.
std::filesystem::path ArtifactPath(const std::string& name) {
  const std::filesystem::path dir = test::binaryDir() / "artifacts" / "defrag";
  std::filesystem::create_directories(dir);
  return dir / (name + ".png");
}

// TDefragColor keeps red in its lowest byte, while a QRgb has blue there, so the channels are
// taken apart and put together again: 0x0000FF comes out as pure red.
QImage ToQImage(const TDefragPicture& p) {
  QImage image(p.Width, p.Height, QImage::Format_RGB32);
  for (int y = 0; y < p.Height; ++y)
    for (int x = 0; x < p.Width; ++x) {
      const TDefragColor c = p.At(x, y);
      image.setPixel(x, y,
                     qRgb(static_cast<int>(c & 0xFF), static_cast<int>((c >> 8) & 0xFF),
                          static_cast<int>((c >> 16) & 0xFF)));
    }
  return image;
}

// A failed ASSERT leaves only this function; the test that called it is marked as failed but goes
// on.
void Save(const QImage& image, const std::string& name) {
  ASSERT_TRUE(image.save(QString::fromStdString(ArtifactPath(name).string()))) << name;
}

// Runs a real event loop for the given time, so that posted events, timers and repaints get their
// turn before a picture is taken.
void Pump(int ms = 30) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

// The mask drops the alpha byte, so only red, green and blue are compared. The match is exact:
// blended pixels at the edge of a text or shape do not count.
int CountColour(const QImage& image, QRgb colour) {
  int n = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      n += (image.pixel(x, y) & 0xFFFFFF) == (colour & 0xFFFFFF);
  return n;
}

class DefragPictures : public ::testing::Test {
 protected:
  // Widgets and fonts need a Qt application, so it has to exist before the first test body runs.
  void SetUp() override { test::qtApp(); }
};

TEST_F(DefragPictures, ProgressWindow) {
  IAnalyzeVolumeProgressIntf* intf =
      TfrmDefragAnalyzeProgress::ShowAnalyzeDefragDialog("(C:) System", false);
  Pump();
  intf->SetAnalyzeProgress(45);
  TfrmDefragAnalyzeProgress* w = TfrmDefragAnalyzeProgress::Instance();
  const QImage shot = w->grab().toImage();
  EXPECT_EQ(shot.size(), QSize(307, 129));
  Save(shot, "progress_window");
  // The pump after this lets whatever the end has queued run before the next test starts.
  intf->EndAnalyzeProgress();
  Pump();
}

TEST_F(DefragPictures, StepRowsInTheirFourStates) {
  InstallDefragWindows();
  TGenericTaskStatusItems steps;
  struct Row {
    const char* caption;
    TGenericTaskStatus status;
    const char* desc;
    const char* desc2;
    int position;
  };
  const Row rows[] = {
      {"Deleting junk files", TGenericTaskStatus::tsComplete, "Complete", "", 0},
      {"Analyze (C:) System", TGenericTaskStatus::tsCanceled, "Canceled", "", 0},
      {"Defragment (C:) System", TGenericTaskStatus::tsProgress, "Defragmenting...",
       "C:\\Users\\Someone\\Documents\\Projects\\2026\\Budget and plans\\budget.xlsx", 45},
      {"Defragment (D:) Data", TGenericTaskStatus::tsPending, "Pending", "", 25}};
  for (const Row& r : rows) {
    TGenericTaskStatusItem* step = steps.Add();
    step->Caption = r.caption;
    step->StatusDesc = r.desc;
    step->SetStatusDesc2(r.desc2);
    step->SetPosition(r.position);
    step->SetStatus(r.status);
    // The \r splits the summary into two lines.
    if (r.status == TGenericTaskStatus::tsProgress)
      step->Summary =
          "File fragmentation: 12.40% [before defrag]\rFragmented files: 1,204  (1.20 GB)";
    if (r.status == TGenericTaskStatus::tsPending || r.status == TGenericTaskStatus::tsProgress)
      step->PETA = "Estimated time remaining: 2 minutes";
  }
  TtalvoVirtualTree grid;
  grid.resize(640, 320);
  grid.SettalvoCollection(&steps);
  grid.show();
  Pump();
  // The first grab makes the rows paint and report their heights, and the pump lets the grid take
  // them in; its picture is replaced by the second one.
  QImage shot = grid.grab().toImage();
  Pump();
  shot = grid.grab().toImage();  // after the rows reported their measured heights
  Save(shot, "task_rows");
  // Each state's gradient end shows somewhere in the picture.
  EXPECT_GT(CountColour(shot, qRgb(240, 247, 231)), 0);  // complete
  EXPECT_GT(CountColour(shot, qRgb(254, 235, 229)), 0);  // canceled
  EXPECT_GT(CountColour(shot, qRgb(255, 239, 190)), 0);  // in progress
  EXPECT_GT(CountColour(shot, qRgb(236, 236, 239)), 0);  // pending
  // The grid holds a pointer to the local collection, so it is detached while both still exist.
  grid.SettalvoCollection(nullptr);
}

// A map text as the engine gives it: system files at the start, fragmented and contiguous files,
// free space.
std::u16string SampleMapText() {
  // The order of the tests matters: cells 0 to 19 are M, then the multiples of 7 from 21 to 294
  // are F (40 cells), the others up to 259 are f (205 cells), and from 264 on the multiples of 11
  // are d. What is left stays o.
  std::u16string text;
  for (int i = 0; i < kDefragMapCells; ++i) {
    char16_t c = u'o';
    if (i < 20)
      c = u'M';
    else if (i % 7 == 0 && i < 300)
      c = u'F';
    else if (i < 260)
      c = u'f';
    else if (i % 11 == 0)
      c = u'd';
    text += c;
  }
  return text;
}

TEST_F(DefragPictures, MapAfterAnalysisAndDuringAMove) {
  int owner = 0;
  TDefragMap map(&owner);
  TDefragPicture image;
  map.SetImage(&image);
  const std::u16string text = SampleMapText();
  // Marks all cells with false as the last argument and draws them together with the one Refresh
  // after the loop.
  for (int i = 0; i < kDefragMapCells; ++i)
    map.MarkCluster(i, ClusterTypeOfMapChar(text[static_cast<size_t>(i)]), false);
  map.Refresh();
  const QImage analysed = ToQImage(image);
  Save(analysed, "map_analysis");
  // The limits are lower bounds well apart from zero, not exact areas, so they hold as long as
  // each kind of cell is clearly visible.
  EXPECT_GT(CountColour(analysed, qRgb(255, 0, 0)), 500);    // fragmented
  EXPECT_GT(CountColour(analysed, qRgb(0, 0, 255)), 5000);   // contiguous
  EXPECT_GT(CountColour(analysed, qRgb(255, 255, 0)), 500);  // system
  EXPECT_GT(CountColour(analysed, qRgb(0, 255, 0)), 1000);   // free

  // Both colours are black, so one count covers the cell read and the cell written. It is compared
  // with the count before the move, as the map may hold black pixels of its own.
  map.ReadColor = DefragRGB(0, 0, 0);
  map.WriteColor = DefragRGB(0, 0, 0);
  // In the sample text cell 35 is a multiple of 7 and so fragmented, and cell 300 is free: the
  // move goes from a file into free space.
  map.MarkCluster(35, TClusterType::ctRead, false);
  map.MarkCluster(300, TClusterType::ctWrite, true);
  const QImage moving = ToQImage(image);
  Save(moving, "map_move");
  EXPECT_GT(CountColour(moving, qRgb(0, 0, 0)), CountColour(analysed, qRgb(0, 0, 0)) + 50);
}

TEST_F(DefragPictures, Histogram) {
  THistogramImage histogram;
  // Only one of the two terms counts for a cell. Below 200 the values spread over 0 to 100, for
  // example 3 * 37 % 101 = 10; from 200 on they stay within 0 to 22, for example 200 % 23 = 16.
  TDefragDataBitmap values{};
  for (int i = 0; i < kDefragMapCells; ++i)
    values[static_cast<size_t>(i)] = (i * 37 % 101) * (i < 200 ? 1 : 0) + (i >= 200 ? i % 23 : 0);
  TDefragPicture background;
  background.SetSize(THistogramImage::kWidth, THistogramImage::kHeight, DefragRGB(240, 240, 240));
  background.FillRect(kHistogramLeft, kHistogramTop, kHistogramRight, kHistogramBottom,
                      DefragRGB(255, 255, 255));
  TDefragHistogramStyle style;
  // The style keeps only a pointer, so the background has to live until the histogram is painted.
  style.Background = &background;
  style.DrawShadow = true;
  // QPainter cannot draw on a TDefragPicture, so the picture is copied to a QImage, the caption is
  // drawn there centred on cx and cy, and all pixels are copied back.
  style.CaptionPainter = [](TDefragPicture& picture, const std::string& caption, int32_t cx,
                            int32_t cy) {
    QImage image = ToQImage(picture);
    {
      // The inner block ends the painter before the pixels of its image are read.
      QPainter p(&image);
      QFont font(QStringLiteral("Tahoma"));
      font.setPointSize(7);
      p.setFont(font);
      const QString text = QString::fromStdString(caption);
      const QRect box = p.fontMetrics().boundingRect(text);
      const QRect at(cx - box.width() / 2, cy - box.height() / 2, box.width(), box.height());
      p.fillRect(at, QColor(90, 90, 90));
      p.setPen(Qt::white);
      p.drawText(at, Qt::AlignCenter, text);
    }
    for (int y = 0; y < picture.Height; ++y)
      for (int x = 0; x < picture.Width; ++x) {
        const QRgb c = image.pixel(x, y);
        picture.SetPixel(x, y,
                         DefragRGB(static_cast<uint8_t>(qRed(c)), static_cast<uint8_t>(qGreen(c)),
                                   static_cast<uint8_t>(qBlue(c))));
      }
  };
  // The shift is done in 64 bits: 40 << 30 is 42949672960, which does not fit an int.
  PaintDefragHistogram(histogram.Picture, values, 'C', int64_t{40} << 30, style);
  const QImage shot = ToQImage(histogram.Picture);
  Save(shot, "histogram");
  EXPECT_GT(CountColour(shot, qRgb(41, 204, 41)), 2000);  // bars
  // The white text covers part of the box, so only the pixels left in its plain fill colour are
  // counted.
  EXPECT_GT(CountColour(shot, qRgb(90, 90, 90)), 50);     // the caption's box
}

}  // namespace
}  // namespace nimbrel
