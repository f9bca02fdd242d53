/*
 * Shows a drive row's results in two modal dialogs, one for an analysis and one for a finished
 * run. Each constructor builds the widgets for both modes and hides those of the mode not in use;
 * SetDriveItem then fills in texts, pictures and lists, finding labels by their position, so the
 * order in which widgets are created matters. Once the dialog is shown, a short timer places it
 * and binds the grids again at their final width. The lists belong to the drive row, so the grids
 * let go of them before the dialog goes away.
 */
#include "tools/defrag/DefragReports.h"

#include <QCloseEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>

#include "components/talvoVirtualTreeView.h"
#include "helpers/talvoHelpHelper.h"
#include "helpers/talvoLocaleTools.h"
#include "helpers/talvoSystemInfo.h"
#include "helpers/talvoVisitWebsiteHelpers.h"
#include "helpers/talvoWindowTools.h"
#include "resources/tools_defrag.h"
#include "tools/defrag/DefragMap.h"
#include "tools/defrag/DefragReportItems.h"
#include "tools/defrag/DiskDefragCollections.h"

namespace nimbrel {

// ---- Pieces of both windows --------------------------------------------------------------------

namespace {

// The lowest byte is red: 0x00A15017 becomes red 0x17, green 0x50, blue 0xA1.
QColor ToQColor(TDefragColor c) {
  return QColor(static_cast<int>(c & 0xFF), static_cast<int>((c >> 8) & 0xFF),
                static_cast<int>((c >> 16) & 0xFF));
}

// The default of -1 matches no pixel, since a 0x00BBGGRR value has a zero top byte and is never
// negative as a signed number. An empty picture gives a null image.
QImage ToQImage(const TDefragPicture& picture, int32_t transparent = -1) {
  if (picture.Empty()) return {};
  QImage image(picture.Width, picture.Height, QImage::Format_ARGB32);
  for (int32_t y = 0; y < picture.Height; ++y)
    for (int32_t x = 0; x < picture.Width; ++x) {
      const TDefragColor c = picture.At(x, y);
      image.setPixel(
          x, y, static_cast<int32_t>(c) == transparent ? qRgba(0, 0, 0, 0) : ToQColor(c).rgb());
    }
  return image;
}

//! A bitmap of the theme library, magenta transparent.
QPixmap ThemeGlyph(std::string_view name) {
  // Stays empty when the resource is missing or does not load; the result is then a null pixmap
  // and the button shows no icon.
  TDefragPicture picture;
  if (const auto bytes = resources::tools_defrag().find("BITMAP", name))
    picture.LoadFromBmp(*bytes);
  return QPixmap::fromImage(ToQImage(picture, static_cast<int32_t>(defragcolor::Fuchsia)));
}

QLabel* Label(QWidget* parent, const QString& text = {}, bool bold = false) {
  auto* label = new QLabel(text, parent);
  if (bold) {
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
  }
  return label;
}

// Gives a label only the look of a link; the caller attaches the action with OnClick.
QLabel* Link(QWidget* parent, const QString& text) {
  auto* label = Label(parent, text);
  QPalette p = label->palette();
  p.setColor(QPalette::WindowText, QColor(0x17, 0x50, 0xA1));
  label->setPalette(p);
  QFont font = label->font();
  font.setUnderline(true);
  label->setFont(font);
  label->setCursor(Qt::PointingHandCursor);
  return label;
}

//! Runs a handler when a label is clicked.
class TClickFilter final : public QObject {
 public:
  TClickFilter(QObject* parent, std::function<void()> onClick)
      : QObject(parent), onClick_(std::move(onClick)) {}

 protected:
  // Reacts to the release of whichever mouse button. Returning true ends the event here, so a
  // click on a header text does not also reach the header behind it and toggle the section twice.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::MouseButtonRelease) {
      onClick_();
      return true;
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void()> onClick_;
};

// The filter is a child of the widget it watches and is deleted with it, so what the handler
// captures has to live as long as the widget.
void OnClick(QWidget* widget, std::function<void()> handler) {
  widget->installEventFilter(new TClickFilter(widget, std::move(handler)));
}

//! The four legend entries, in two columns of two.
QWidget* MakeLegend(QWidget* parent) {
  auto* legend = new QWidget(parent);
  auto* grid = new QGridLayout(legend);
  grid->setContentsMargins(0, 4, 0, 4);
  grid->setHorizontalSpacing(4);
  struct Entry {
    TDefragColor color;
    const char* text;
  };
  const Entry entries[] = {{defraglegend::FreeSpace, "Free Space"},
                           {defraglegend::Fragmented, "Fragmented Files"},
                           {defraglegend::SystemFiles, "System Files"},
                           {defraglegend::Continuous, "Continuous Space"}};
  // Swatches go to columns 0 and 2, texts to 1 and 3: entry 3 lands in row 1, columns 2 and 3.
  for (int i = 0; i < 4; ++i) {
    QPixmap swatch(10, 10);
    swatch.fill(ToQColor(entries[i].color));
    auto* box = Label(legend);
    box->setPixmap(swatch);
    grid->addWidget(box, i / 2, (i % 2) * 2);
    grid->addWidget(Label(legend, QString::fromUtf8(entries[i].text)), i / 2, (i % 2) * 2 + 1);
  }
  // The empty fifth column takes the spare width and keeps the entries together on the left.
  grid->setColumnStretch(4, 1);
  return legend;
}

// The size is fixed even without a picture, so the section keeps its shape. The pixmap is not
// scaled to the label.
void SetPicture(QLabel* label, const TDefragPicture& picture, int width, int height) {
  label->setFixedSize(width, height);
  if (picture.Empty())
    label->clear();
  else
    label->setPixmap(QPixmap::fromImage(ToQImage(picture)));
}

QPushButton* DialogButton(QWidget* parent, const char* text) {
  auto* b = new QPushButton(QString::fromUtf8(text), parent);
  b->setFixedSize(75, 25);
  return b;
}

// Also parks the form far off the screen, so it is not seen at a wrong place before PlaceForm
// moves it.
void WhiteForm(QDialog& form) {
  form.setFont(QFont(QStringLiteral("Tahoma"), 8));
  QPalette palette = form.palette();
  palette.setColor(QPalette::Window, Qt::white);
  form.setPalette(palette);
  form.setAutoFillBackground(true);
  form.move(-9999, -9999);
}

// Reads the minimum size, so that has to be set first. The placement is relative to the work area,
// whose own corner is added because a taskbar at the left or top shifts it.
void PlaceForm(QDialog& form) {
  TRect work;
  GetScreenRectExcludingTaskbar(work);
  const platform::Rect r = DefragReportPlacement(work, form.minimumWidth(), form.minimumHeight());
  form.resize(r.Width(), r.Height());
  form.move(work.left + r.left, work.top + r.top);
}

//! Binds a grid's list again, so its percentage columns follow the grid's width once the window
//! has its size.
void Rebind(TtalvoVirtualTree* grid) {
  TtalvoItemsFound* list = grid->talvoCollection();
  // A grid that was already unbound stays unbound.
  if (list == nullptr) return;
  grid->SettalvoCollection(nullptr);
  grid->SettalvoCollection(list);
}

void SortGrid(TtalvoVirtualTree* grid, int32_t column) {
  // The grid sorts a new column ascending and the same column again the other way.
  grid->SortTree(column);
  grid->update();
}

}  // namespace

// A section that folds: a header line with texts and a toggle button above a body that a click on
// any of them shows or hides. After construction the texts are added with AddHeaderText, then
// FinishHeader closes the line, and FillMapPanel fills the body.
class TDefragReportSection final : public QWidget {
 public:
  TDefragReportSection(QWidget* parent, bool mapShown) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 4, 0, 4);
    header = new QWidget(this);
    headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(0, 0, 0, 0);
    toggle = new QToolButton(header);
    toggle->setAutoRaise(true);  // no border
    toggle->setFixedSize(16, 16);
    toggle->setIconSize(QSize(16, 16));
    headerLayout->addWidget(toggle);
    layout->addWidget(header);
    map = new QWidget(this);
    mapLayout = new QVBoxLayout(map);
    mapLayout->setContentsMargins(20, 0, 0, 0);
    layout->addWidget(map);
    QObject::connect(toggle, &QToolButton::clicked, this, [this] { Toggle(); });
    // The filter covers the empty part of the header line; the texts get filters of their own in
    // AddHeaderText.
    OnClick(header, [this] { Toggle(); });
    // Comes last because it needs both the body and the button to exist.
    SetMapVisible(mapShown);
  }
  // Call it before FinishHeader. Until then the toggle button is the last layout item, and
  // inserting before it puts the first text at index 0 and the second at index 1, where
  // SetDriveItem looks for them.
  QLabel* AddHeaderText(bool bold = false) {
    QLabel* l = Label(header, {}, bold);
    headerLayout->insertWidget(headerLayout->count() - 1, l);
    OnClick(l, [this] { Toggle(); });
    return l;
  }
  void FinishHeader() { headerLayout->addStretch(1); }
  // Asks for visibility relative to the section, which is right even while the window or the
  // section itself is hidden.
  void Toggle() { SetMapVisible(!map->isVisibleTo(this)); }
  // The button's glyph shows what the next click does: less while the body is open, more while it
  // is closed.
  void SetMapVisible(bool shown) {
    map->setVisible(shown);
    toggle->setIcon(QIcon(ThemeGlyph(shown ? "SHOWLESSGLYPH16X16" : "SHOWMOREGLYPH16X16")));
    // Lets the parent take up the changed height; that is the dialog itself in the analysis report
    // and the scrolled content in the other.
    if (parentWidget() != nullptr) parentWidget()->adjustSize();
  }
  bool MapVisible() const { return map->isVisibleTo(const_cast<TDefragReportSection*>(this)); }

  QWidget* header = nullptr;
  QHBoxLayout* headerLayout = nullptr;
  QToolButton* toggle = nullptr;
  // The windows look up the picture and count labels among this widget's descendants, so what is
  // added to it, and in which order, is part of the contract.
  QWidget* map = nullptr;
  QVBoxLayout* mapLayout = nullptr;
};

namespace {

//! The map panel of a section: the drive picture (and in data mode the data picture beside it),
//! the count lines and the legend. Answers the count labels.
struct MapPanel {
  QLabel* drive = nullptr;
  // Null outside data mode, as is misaligned.
  QLabel* data = nullptr;
  QLabel* misaligned = nullptr;
  QLabel* fragmented = nullptr;
};

// The creation order is relied on by both SetDriveItem methods. The picture row comes first, so a
// search through all descendants meets the data picture (in data mode) and then the drive picture
// before the legend's swatches. Among the direct children the labels are just the count lines:
// misaligned first in data mode, then fragmented.
MapPanel FillMapPanel(TDefragReportSection* section, bool dataMode) {
  MapPanel p;
  auto* pictures = new QWidget(section->map);
  auto* row = new QHBoxLayout(pictures);
  row->setContentsMargins(0, 0, 0, 0);
  if (dataMode) {
    p.data = Label(pictures);
    // The fixed sizes here are the ones SetDriveItem passes to SetPicture, so the layout does not
    // jump when the pictures arrive.
    p.data->setFixedSize(336, 190);
    row->addWidget(p.data);
  }
  p.drive = Label(pictures);
  p.drive->setFixedSize(341, 208);
  row->addWidget(p.drive);
  row->addStretch(1);
  section->mapLayout->addWidget(pictures);
  if (dataMode) {
    p.misaligned = Label(section->map);
    section->mapLayout->addWidget(p.misaligned);
  }
  p.fragmented = Label(section->map);
  section->mapLayout->addWidget(p.fragmented);
  section->mapLayout->addWidget(MakeLegend(section->map));
  return p;
}

// Reads the bytes as UTF-8, so file and volume names have to come in that form.
QString Q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

// ---- The analysis report -----------------------------------------------------------------------

TfrmDefragAnalysisReport::TfrmDefragAnalysisReport(QWidget* owner, bool dataDefrag)
    : QDialog(owner), FDataDefrag(dataDefrag) {
  // Both map sections are built whatever the mode, and the unused one is hidden at the end; the
  // member pointers are therefore valid in either mode.
  WhiteForm(*this);
  resize(724, 835);
  setMinimumSize(740, 530);
  setModal(true);
  fLayout = new QVBoxLayout(this);
  fLayout->setContentsMargins(12, 12, 12, 12);
  lblTitle = Label(this, {}, true);
  fLayout->addWidget(lblTitle);

  pnlDataDefragMap = new TDefragReportSection(this, true);
  // Two header texts, for the entropy and the fragmentation; the plain section below has the
  // fragmentation alone.
  pnlDataDefragMap->AddHeaderText(true);
  pnlDataDefragMap->AddHeaderText(true);
  pnlDataDefragMap->FinishHeader();
  FillMapPanel(pnlDataDefragMap, true);
  fLayout->addWidget(pnlDataDefragMap);

  pnlFrag = new TDefragReportSection(this, true);
  pnlFrag->AddHeaderText(true);
  pnlFrag->FinishHeader();
  FillMapPanel(pnlFrag, false);
  fLayout->addWidget(pnlFrag);

  pnlFileList = new QWidget(this);
  auto* listLayout = new QVBoxLayout(pnlFileList);
  listLayout->setContentsMargins(0, 4, 0, 0);
  lblListTitle = Label(pnlFileList, {}, true);
  listLayout->addWidget(lblListTitle);
  vtReport = new TtalvoVirtualTree(pnlFileList);
  vtReport->setMinimumHeight(120);
  vtReport->OnHeaderClick = [this](TtalvoVirtualTree*, int32_t column) { HeaderClick(column); };
  listLayout->addWidget(vtReport, 1);
  fLayout->addWidget(pnlFileList, 1);
  pnlMisalignedList = new QWidget(this);
  pnlMisalignedList->hide();

  auto* buttons = new QHBoxLayout();
  btnHelp = DialogButton(this, "Help");
  btnClose = DialogButton(this, "Close");
  buttons->addWidget(btnHelp);
  buttons->addStretch(1);
  buttons->addWidget(btnClose);
  fLayout->addLayout(buttons);
  connect(btnHelp, &QPushButton::clicked, this,
          [this] { TtalvoHelpHelper::CallHelp(FDataDefrag ? 358 : 292); });
  connect(btnClose, &QPushButton::clicked, this, [this] { close(); });

  pnlFrag->setVisible(!FDataDefrag);
  pnlDataDefragMap->setVisible(FDataDefrag);
  // Fires once, shortly after each show, when the window exists with its real frame and layout.
  tmPlacement.setInterval(10);
  tmPlacement.setSingleShot(true);
  connect(&tmPlacement, &QTimer::timeout, this, [this] { tmPlacementTimer(); });
}

// Covers a dialog that ends without a close event; after closeEvent the call finds no list and
// does nothing. The grid is still alive here, because QWidget deletes its children after this
// body.
TfrmDefragAnalysisReport::~TfrmDefragAnalysisReport() { Unbind(); }

// Fills the dialog from the row and binds the grid to the row's own list, so the row has to
// outlive the binding. With null the texts and the grid stay as they are.
void TfrmDefragAnalysisReport::SetDriveItem(TDiskDefragDriveItem* row) {
  FDriveItem = row;
  if (row == nullptr) return;
  const std::string volume = row->FVolumeName;
  lblTitle->setText(
      Q((FDataDefrag ? "File System Entropy Report for " : "File Fragmentation Report for ") +
        volume));
  setWindowTitle(FDataDefrag ? QStringLiteral("Corvane File System Entropy Report")
                             : QStringLiteral("Corvane File Fragmentation Report"));
  const std::string fragmented =
      DefragCountSizeText("Fragmented files", row->FragFileCount, row->SizeFragFiles);
  TDefragReportSection* section = FDataDefrag ? pnlDataDefragMap : pnlFrag;
  // The index is a position in the header layout, which works because the texts stand before the
  // toggle button.
  auto headerText = [section](int i) {
    return qobject_cast<QLabel*>(section->headerLayout->itemAt(i)->widget());
  };
  // Direct children only, which leaves the count lines and skips the labels inside the picture row
  // and the legend.
  auto mapLabels = section->map->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly);
  // This search goes all the way down; only the front entries are used, which are the pictures.
  auto pictures = section->map->findChildren<QLabel*>();
  if (FDataDefrag) {
    headerText(0)->setText(Q("File system entropy: " + DefragPercentText(row->FileEntrPct())));
    headerText(1)->setText(Q("File fragmentation: " + DefragPercentText(row->FileFragPct())));
    mapLabels[0]->setText(
        Q(DefragCountSizeText("Misaligned files", row->DataFragFileCount, row->SizeDataFragFiles)));
    mapLabels[1]->setText(Q(fragmented));
    SetPicture(pictures[0], row->DefragDataMap(), 336, 190);
    SetPicture(pictures[1], row->DefragMap(), 341, 208);
  } else {
    headerText(0)->setText(Q("File fragmentation: " + DefragPercentText(row->FileFragPct())));
    mapLabels[0]->setText(Q(fragmented));
    SetPicture(pictures[0], row->DefragMap(), 341, 208);
  }
  TDefragReportItems& list = row->DefragReportItems();
  // The setting is stored in the list and not in the window, so it lasts after this dialog closes;
  // TfrmDefragReport sets it anew on the same list.
  list.SetShowCheckboxes(false);
  vtReport->SettalvoCollection(&list);
  lblListTitle->setText(Q(fragmented));
  const bool hasRows = list.Count() > 0;
  vtReport->setVisible(hasRows);
  // Without rows the grid is hidden and the panel gives up its stretch, so just the list title
  // keeps its place.
  fLayout->setStretchFactor(pnlFileList, hasRows ? 1 : 0);
  fLayout->activate();
}

void TfrmDefragAnalysisReport::HeaderClick(int32_t column) { SortGrid(vtReport, column); }

void TfrmDefragAnalysisReport::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  tmPlacement.start();
}

// The order matters: the form gets its size, the layout passes it on to the grid, and only then is
// the list bound again, because the first three columns are percentages of the grid's width.
void TfrmDefragAnalysisReport::tmPlacementTimer() {
  tmPlacement.stop();
  fLayout->activate();
  PlaceForm(*this);
  fLayout->activate();
  Rebind(vtReport);
}

// The list's events are cut before the list is taken away. A second call does nothing, so both
// closeEvent and the destructor can use it.
void TfrmDefragAnalysisReport::Unbind() {
  if (vtReport == nullptr || vtReport->talvoCollection() == nullptr) return;
  vtReport->DisableEventSupport(vtReport->talvoCollection());
  vtReport->SettalvoCollection(nullptr);
}

void TfrmDefragAnalysisReport::closeEvent(QCloseEvent* event) {
  Unbind();
  QDialog::closeEvent(event);
}

// ---- The defragmentation report ----------------------------------------------------------------

TfrmDefragReport::TfrmDefragReport(QWidget* owner, bool dataDefrag)
    : QDialog(owner), FDataDefrag(dataDefrag) {
  // The title, the summaries and all sections sit in one scrolled widget, while the Help and Close
  // buttons stay below it, always in reach. As in the analysis report, the panels of both modes
  // exist and one set is hidden.
  WhiteForm(*this);
  resize(779, 492);
  setMinimumSize(795, 530);
  setModal(true);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 8);
  sbReport = new QScrollArea(this);
  // The content follows the width of the scroll area, so scrolling is needed mainly for the
  // height.
  sbReport->setWidgetResizable(true);
  sbReport->setFrameShape(QFrame::NoFrame);
  fContent = new QWidget(sbReport);
  fContent->setAutoFillBackground(true);
  // The content paints its own background, so it is given the form's white palette explicitly.
  fContent->setPalette(palette());
  auto* layout = new QVBoxLayout(fContent);
  layout->setContentsMargins(12, 12, 12, 12);
  sbReport->setWidget(fContent);
  outer->addWidget(sbReport, 1);

  lblTitle = Label(fContent, {}, true);
  layout->addWidget(lblTitle);

  pnlHastewellTip = new QWidget(fContent);
  {
    auto* row = new QHBoxLayout(pnlHastewellTip);
    row->setContentsMargins(0, 4, 0, 4);
    row->addWidget(
        Label(pnlHastewellTip,
              QStringLiteral("Tips for improving Hastewell's effectiveness are available")));
    QLabel* link = Link(pnlHastewellTip, QStringLiteral("Click here"));
    OnClick(link,
            [] { TtalvoVisitWebsiteHelper::VisitWebSite("6E2030DF-3B33-4296-A0A6-8CE161D97FF3"); });
    row->addWidget(link);
    row->addStretch(1);
  }
  layout->addWidget(pnlHastewellTip);

  // The heading is the first label of the panel, so the result lines that SetDriveItem fills start
  // at index 1. Data mode has one more line, for the re-aligned files.
  auto summary = [&](bool dataMode) {
    auto* panel = new QWidget(fContent);
    auto* col = new QVBoxLayout(panel);
    col->setContentsMargins(0, 4, 0, 4);
    col->addWidget(Label(panel, QStringLiteral("Summary of actions performed"), true));
    const int lines = dataMode ? 4 : 3;
    for (int i = 0; i < lines; ++i) col->addWidget(Label(panel));
    layout->addWidget(panel);
    return panel;
  };
  pnlDefragSummary = summary(false);
  pnlDataDefragSummary = summary(true);

  auto section = [&](bool dataMode, bool shown) {
    auto* s = new TDefragReportSection(fContent, shown);
    s->AddHeaderText(true);
    if (dataMode) s->AddHeaderText(true);
    s->FinishHeader();
    FillMapPanel(s, dataMode);
    layout->addWidget(s);
    return s;
  };
  // The sections for the current state start open and those for the original state folded, so the
  // result is seen first and the comparison is one click away.
  pnlDataFrag = section(true, true);
  pnlOrigDataFrag = section(true, false);
  pnlFrag = section(false, true);
  pnlOrigFrag = section(false, false);

  // The label, link, panel, grid and button members are filled through reference parameters; they
  // have no value before this call.
  pnlBootDefrag = MakeListSection(fContent, lblBootDefrag, lnkBootDefrag, pnlBootDefragList,
                                  vtBootTimeDefrag, btnRemove, QStringLiteral("Remove"), false);
  layout->addWidget(pnlBootDefrag);
  pnlNotDefrag = MakeListSection(fContent, lblNotDefrag, lnkNotDefrag, pnlNotDefragList,
                                 vtNotFragmented, btnSchedule, QStringLiteral("Schedule"), true);
  layout->addWidget(pnlNotDefrag);
  layout->addStretch(1);

  auto* buttons = new QHBoxLayout();
  buttons->setContentsMargins(12, 0, 12, 0);
  btnHelp = DialogButton(this, "Help");
  btnClose = DialogButton(this, "Close");
  buttons->addWidget(btnHelp);
  buttons->addStretch(1);
  buttons->addWidget(btnClose);
  outer->addLayout(buttons);
  connect(btnHelp, &QPushButton::clicked, this,
          [this] { TtalvoHelpHelper::CallHelp(FDataDefrag ? 359 : 293); });
  connect(btnClose, &QPushButton::clicked, this, [this] { close(); });

  pnlDefragSummary->setVisible(!FDataDefrag);
  pnlFrag->setVisible(!FDataDefrag);
  pnlOrigFrag->setVisible(!FDataDefrag);
  pnlDataDefragSummary->setVisible(FDataDefrag);
  pnlDataFrag->setVisible(FDataDefrag);
  pnlOrigDataFrag->setVisible(FDataDefrag);
  pnlHastewellTip->hide();
  // RefreshHeaders brings this section and the next one back when the drive row has files for
  // them.
  pnlBootDefrag->hide();
  pnlNotDefrag->hide();
  tmPlacement.setInterval(250);
  tmPlacement.setSingleShot(true);
  connect(&tmPlacement, &QTimer::timeout, this, [this] { tmPlacementTimer(); });
}

TfrmDefragReport::~TfrmDefragReport() { Unbind(); }

// Builds one of the two foldable file lists: a header with a link, and below it a toolbar over a
// grid. scheduleList decides what the shared handlers do: true works on the files that were not
// defragmented, false on the boot-time list.
QWidget* TfrmDefragReport::MakeListSection(QWidget* parent, QLabel*& header, QLabel*& link,
                                           QWidget*& listPanel, TtalvoVirtualTree*& grid,
                                           QToolButton*& command, const QString& commandCaption,
                                           bool scheduleList) {
  auto* section = new QWidget(parent);
  auto* col = new QVBoxLayout(section);
  col->setContentsMargins(0, 6, 0, 6);
  auto* headerRow = new QHBoxLayout();
  header = Label(section, {}, true);
  headerRow->addWidget(header);
  headerRow->addSpacing(8);
  link = Link(section, QStringLiteral("Show files"));
  headerRow->addWidget(link);
  headerRow->addStretch(1);
  col->addLayout(headerRow);
  OnClick(link, [this, scheduleList] {
    if (scheduleList)
      ToggleNotDefragList();
    else
      ToggleBootTimeList();
  });

  listPanel = new QWidget(section);
  auto* listCol = new QVBoxLayout(listPanel);
  listCol->setContentsMargins(0, 2, 0, 0);
  auto* toolbar = new QWidget(listPanel);
  toolbar->setAutoFillBackground(true);
  QPalette tp = toolbar->palette();
  tp.setColor(QPalette::Window, QColor(0xE4, 0xEC, 0xF7));
  toolbar->setPalette(tp);
  auto* tools = new QHBoxLayout(toolbar);
  tools->setContentsMargins(4, 2, 4, 2);
  command = new QToolButton(toolbar);
  command->setText(commandCaption);
  // The button has no action of its own; a click opens the menu, which is filled just before it
  // appears.
  command->setPopupMode(QToolButton::InstantPopup);
  auto* commandMenu = new QMenu(command);
  command->setMenu(commandMenu);
  auto* edit = new QToolButton(toolbar);
  edit->setText(QStringLiteral("Edit"));
  edit->setPopupMode(QToolButton::InstantPopup);
  auto* editMenu = new QMenu(edit);
  edit->setMenu(editMenu);
  tools->addWidget(command);
  tools->addWidget(edit);
  tools->addStretch(1);
  listCol->addWidget(toolbar);
  grid = new TtalvoVirtualTree(listPanel);
  grid->setMinimumHeight(160);
  listCol->addWidget(grid);
  col->addWidget(listPanel);
  // Starts folded, in step with the link's first text, "Show files".
  listPanel->hide();

  TtalvoVirtualTree* g = grid;
  g->OnHeaderClick = [](TtalvoVirtualTree* sender, int32_t column) { SortGrid(sender, column); };
  connect(editMenu->addAction(QStringLiteral("Select All")), &QAction::triggered, this, [this, g] {
    // The grid has no list before SetDriveItem and after Unbind, so the pointer is tested.
    if (auto* list = g->talvoCollection()) list->CheckAll();
    g->update();
    // The command buttons depend on the checks, which have just changed.
    RefreshCommands();
  });
  connect(editMenu->addAction(QStringLiteral("Select None")), &QAction::triggered, this, [this, g] {
    if (auto* list = g->talvoCollection()) list->UnCheckAll();
    g->update();
    RefreshCommands();
  });
  connect(commandMenu, &QMenu::aboutToShow, this, [this, commandMenu, scheduleList] {
    // The menu is rebuilt on each opening because its captions name the selected row and count the
    // checked ones. Clearing deletes the menu's old actions and their connections with them.
    commandMenu->clear();
    const TDefragMenuCaptions c = scheduleList ? ScheduleMenuCaptions() : RemoveMenuCaptions();
    // An empty caption means the item does not apply, so no action is added for it.
    if (!c.First.empty())
      connect(commandMenu->addAction(Q(c.First)), &QAction::triggered, this, [this, scheduleList] {
        if (scheduleList)
          ScheduleFocused();
        else
          RemoveFocused();
      });
    if (!c.Second.empty())
      connect(commandMenu->addAction(Q(c.Second)), &QAction::triggered, this, [this, scheduleList] {
        if (scheduleList)
          ScheduleChecked();
        else
          RemoveChecked();
      });
  });
  return section;
}

// Fills the panels of the current mode and binds both grids to lists owned by the row, which
// therefore has to outlive the binding. The lookups rely on the creation order in FillMapPanel and
// in the summary panels.
void TfrmDefragReport::SetDriveItem(TDiskDefragDriveItem* row) {
  FDriveItem = row;
  if (row == nullptr) return;
  setWindowTitle(FDataDefrag ? QStringLiteral("Corvane Drive Optimization Report")
                             : QStringLiteral("Corvane Defragmentation Report"));
  lblTitle->setText(Q((FDataDefrag ? "Optimization Report for " : "Defragmentation Report for ") +
                      row->FVolumeName));
  RefreshHeaders();

  auto header = [](TDefragReportSection* s, int i) {
    return qobject_cast<QLabel*>(s->headerLayout->itemAt(i)->widget());
  };
  // Serves the map bodies, where index 0 is a count line, and the summaries, where index 0 is the
  // heading.
  auto texts = [](QWidget* w) {
    return w->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly);
  };
  auto pictures = [](TDefragReportSection* s) { return s->map->findChildren<QLabel*>(); };
  // One text is built for the state now and one for the state before the run; the current and the
  // original section each show theirs.
  const std::string fragNow =
      DefragCountSizeText("Fragmented files", row->FragFileCount, row->SizeFragFiles);
  const std::string fragOrig =
      DefragCountSizeText("Fragmented files", row->OrigFragFileCount, row->OriginalSizeFragFiles);
  const std::string defragged = DefragCountSizeText("Files defragmented", row->TotalFilesDefragged,
                                                    row->TotalSizeOfFilesDefragged);
  const std::string eliminated =
      "File fragments eliminated: " + FormatThousands(row->ExcessFileFragEliminated);
  const std::string moved = "Files moved: " + FormatThousands(row->TotalFilesMoved);
  if (FDataDefrag) {
    header(pnlDataFrag, 0)
        ->setText(Q("Current file system entropy: " + DefragPercentText(row->FileEntrPct())));
    header(pnlDataFrag, 1)
        ->setText(Q("Current file fragmentation: " + DefragPercentText(row->FileFragPct())));
    texts(pnlDataFrag->map)[0]->setText(
        Q(DefragCountSizeText("Misaligned files", row->DataFragFileCount, row->SizeDataFragFiles)));
    texts(pnlDataFrag->map)[1]->setText(Q(fragNow));
    header(pnlOrigDataFrag, 0)
        ->setText(Q("Original file system entropy: " + DefragPercentText(row->OrigFileEntrPct())));
    header(pnlOrigDataFrag, 1)
        ->setText(Q("Original file fragmentation: " + DefragPercentText(row->OrigFileFragPct())));
    texts(pnlOrigDataFrag->map)[0]->setText(Q(DefragCountSizeText(
        "Misaligned files", row->OrigDataFragFileCount, row->OriginalSizeDataFragFiles)));
    texts(pnlOrigDataFrag->map)[1]->setText(Q(fragOrig));
    const auto lines = texts(pnlDataDefragSummary);
    // Index 0, the heading, is left alone. The four result lines follow in the order in which they
    // are read.
    lines[1]->setText(Q(DefragCountSizeText("Files re-aligned", row->TotalFilesDataDefragged,
                                            row->TotalSizeOfFilesDataDefragged)));
    lines[2]->setText(Q(defragged));
    lines[3]->setText(Q(eliminated));
    lines[4]->setText(Q(moved));
    SetPicture(pictures(pnlDataFrag)[0], row->DefragDataMap(), 336, 190);
    SetPicture(pictures(pnlDataFrag)[1], row->DefragMap(), 341, 208);
    SetPicture(pictures(pnlOrigDataFrag)[0], row->OriginalDataMap(), 336, 190);
    SetPicture(pictures(pnlOrigDataFrag)[1], row->OriginalMap(), 341, 208);
  } else {
    header(pnlFrag, 0)
        ->setText(Q("Current file fragmentation: " + DefragPercentText(row->FileFragPct())));
    texts(pnlFrag->map)[0]->setText(Q(fragNow));
    header(pnlOrigFrag, 0)
        ->setText(Q("Original file fragmentation: " + DefragPercentText(row->OrigFileFragPct())));
    texts(pnlOrigFrag->map)[0]->setText(Q(fragOrig));
    const auto lines = texts(pnlDefragSummary);
    // One line fewer than in data mode, so the same texts sit one index lower.
    lines[1]->setText(Q(defragged));
    lines[2]->setText(Q(eliminated));
    lines[3]->setText(Q(moved));
    SetPicture(pictures(pnlFrag)[0], row->DefragMap(), 341, 208);
    SetPicture(pictures(pnlOrigFrag)[0], row->OriginalMap(), 341, 208);
  }
  // Sets the flag again on the list whose check boxes the analysis report hides; on Windows 2000
  // they stay off.
  row->DefragReportItems().SetShowCheckboxes(GetOSVersion() != TOSVersion::osWin2000);
  vtNotFragmented->SettalvoCollection(&row->NotDefragReportItems());
  vtBootTimeDefrag->SettalvoCollection(&row->BootItemReportItems());
  // The tips row appears only in data mode, after a run that was not cancelled and left an entropy
  // of at least 10 percent: 9.9 hides it, 10.0 shows it.
  pnlHastewellTip->setVisible(FDataDefrag && !row->FCanceled && row->FileEntrPct() >= 10.0);
}

// Works from the drive row's counters and not from the number of rows in the lists, so a command
// has to update the counters first. A section disappears when its counter falls to 0.
void TfrmDefragReport::RefreshHeaders() {
  if (FDriveItem == nullptr) return;
  const int32_t notDefrag = FDriveItem->FNotDefragCount;
  pnlNotDefrag->setVisible(notDefrag >= 1);
  lblNotDefrag->setText(Q(DefragCountHeader(notDefrag, "1 file was not defragmented",
                                            "%.0n files were not defragmented")));
  const int32_t boot = FDriveItem->FBootDefragCount;
  pnlBootDefrag->setVisible(boot >= 1);
  lblBootDefrag->setText(Q(DefragCountHeader(boot, "1 file will be defragmented after restart",
                                             "%.0n files will be defragmented after restart")));
}

// The state is asked relative to the section, so the link text is also right while the section or
// the whole window is hidden.
void TfrmDefragReport::RefreshLinks() {
  lnkNotDefrag->setText(pnlNotDefragList->isVisibleTo(pnlNotDefrag) ? QStringLiteral("Hide files")
                                                                    : QStringLiteral("Show files"));
  lnkBootDefrag->setText(pnlBootDefragList->isVisibleTo(pnlBootDefrag)
                             ? QStringLiteral("Hide files")
                             : QStringLiteral("Show files"));
}

void TfrmDefragReport::ToggleNotDefragList() {
  const bool show = !pnlNotDefragList->isVisibleTo(pnlNotDefrag);
  pnlNotDefragList->setVisible(show);
  RefreshLinks();
  // Scrolls only on opening, since the newly shown list may lie below the visible part.
  if (show) sbReport->ensureWidgetVisible(pnlNotDefragList);
}

void TfrmDefragReport::ToggleBootTimeList() {
  const bool show = !pnlBootDefragList->isVisibleTo(pnlBootDefrag);
  pnlBootDefragList->setVisible(show);
  RefreshLinks();
  if (show) sbReport->ensureWidgetVisible(pnlBootDefragList);
}

namespace {

// Takes the name and check state of the first selected row and the number of checked rows in the
// whole list. Without a list, or with nothing selected or checked, both captions come out empty.
TDefragMenuCaptions CaptionsOf(TtalvoItemsFound* list, bool schedule) {
  std::string name;
  bool checked = false;
  int32_t checkedCount = 0;
  if (list != nullptr) {
    checkedCount = list->CheckedCount();
    for (int32_t i = 0; i < list->Count(); ++i) {
      auto* row = dynamic_cast<TDefragReportItem*>(list->Items(i));
      if (row != nullptr && row->GetSelected()) {
        name = row->ShortFileName();
        checked = row->GetChecked();
        break;
      }
    }
  }
  return schedule ? DefragScheduleMenuCaptions(name, checked, checkedCount)
                  : DefragRemoveMenuCaptions(name, checked, checkedCount);
}

// Null when no row has the focus or the node's data is not a report row; the callers then do
// nothing.
TDefragReportItem* FocusedRow(TtalvoVirtualTree* grid) {
  TtalvoVirtualTree::Node* node = grid->FocusedNode();
  return node == nullptr ? nullptr : dynamic_cast<TDefragReportItem*>(grid->GetNodeData(node));
}

// The commands need at least one selected or one checked row; an unbound grid counts as having
// neither.
bool HasSelectionOrChecks(TtalvoItemsFound* list) {
  return list != nullptr && (list->SelectedCount() > 0 || list->CheckedCount() > 0);
}

}  // namespace

TDefragMenuCaptions TfrmDefragReport::ScheduleMenuCaptions() const {
  return CaptionsOf(vtNotFragmented->talvoCollection(), true);
}

TDefragMenuCaptions TfrmDefragReport::RemoveMenuCaptions() const {
  return CaptionsOf(vtBootTimeDefrag->talvoCollection(), false);
}

// Has to run after each change of the selection, the checks or the lists that this window makes
// itself, or the buttons keep their old state.
void TfrmDefragReport::RefreshCommands() {
  btnSchedule->setEnabled(HasSelectionOrChecks(vtNotFragmented->talvoCollection()));
  btnRemove->setEnabled(HasSelectionOrChecks(vtBootTimeDefrag->talvoCollection()));
}

// Moves the focused row to the boot-time list. The lists and counters are changed first, then the
// display is refreshed from them, and the result is saved last.
void TfrmDefragReport::ScheduleFocused() {
  TDefragReportItem* focused = FocusedRow(vtNotFragmented);
  if (FDriveItem == nullptr || focused == nullptr) return;
  // The row is copied before its node is deleted, and focused is not used after that.
  FDriveItem->BootItemReportItems().Add()->Assign(*focused);
  vtNotFragmented->DeleteNode(vtNotFragmented->FocusedNode());
  // The counters move together: 3 not defragmented and 2 for the restart become 2 and 3, which the
  // two headers then show.
  --FDriveItem->FNotDefragCount;
  ++FDriveItem->FBootDefragCount;
  RefreshHeaders();
  // Opens the target list so the moved row can be seen; the link text is refreshed after it for
  // that reason.
  pnlBootDefragList->show();
  RefreshLinks();
  RefreshCommands();
  FDriveItem->SaveBootTimeFiles();
}

// The drive row does the moving; the headers are read from its counters afterwards, and the
// boot-time files are saved at the end.
void TfrmDefragReport::ScheduleChecked() {
  if (FDriveItem == nullptr) return;
  FDriveItem->AddCheckedNotFragToBootTime();
  RefreshCommands();
  RefreshHeaders();
  FDriveItem->SaveBootTimeFiles();
}

// Takes the focused row off the boot-time list. As in ScheduleFocused, the copy is made before the
// node is deleted, and saving waits until the lists have changed.
void TfrmDefragReport::RemoveFocused() {
  TDefragReportItem* focused = FocusedRow(vtBootTimeDefrag);
  if (FDriveItem == nullptr || focused == nullptr) return;
  // The rows taken off the boot-time list go to the drive's report list, which the save reads.
  FDriveItem->DefragReportItems().Add()->Assign(*focused);
  vtBootTimeDefrag->DeleteNode(vtBootTimeDefrag->FocusedNode());
  ++FDriveItem->FNotDefragCount;
  --FDriveItem->FBootDefragCount;
  RefreshHeaders();
  pnlNotDefragList->show();
  RefreshLinks();
  RefreshCommands();
  FDriveItem->SaveBootTimeFiles();
}

// Like ScheduleChecked, leaves the work on the lists to the drive row and then refreshes and
// saves.
void TfrmDefragReport::RemoveChecked() {
  if (FDriveItem == nullptr) return;
  FDriveItem->RemoveCheckedBootTime();
  RefreshCommands();
  RefreshHeaders();
  FDriveItem->SaveBootTimeFiles();
}

// Links and buttons are set here because they depend on the lists bound by SetDriveItem. The view
// starts at the top, and the timer then places the window.
void TfrmDefragReport::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  RefreshLinks();
  RefreshCommands();
  sbReport->verticalScrollBar()->setValue(0);
  tmPlacement.start();
}

void TfrmDefragReport::tmPlacementTimer() {
  tmPlacement.stop();
  PlaceForm(*this);
  layout()->activate();
  // The scrolled content has a layout of its own, which is settled as well so the grids have their
  // final width before their lists are bound again.
  fContent->layout()->activate();
  Rebind(vtNotFragmented);
  Rebind(vtBootTimeDefrag);
}

// Treats each grid by itself, since one may have a list while the other has none. Events are cut
// before the list is released, and repeated calls do nothing.
void TfrmDefragReport::Unbind() {
  for (TtalvoVirtualTree* grid : {vtNotFragmented, vtBootTimeDefrag}) {
    if (grid == nullptr || grid->talvoCollection() == nullptr) continue;
    grid->DisableEventSupport(grid->talvoCollection());
    grid->SettalvoCollection(nullptr);
  }
}

void TfrmDefragReport::closeEvent(QCloseEvent* event) {
  Unbind();
  QDialog::closeEvent(event);
}

// reportingMode picks the report of a finished run, otherwise the analysis report. The dialog
// lives on the stack and exec blocks until it closes, so row is needed only until this returns; a
// form used this way must not delete itself on close.
void OpenDefragReport(TDiskDefragDriveItem& row, bool reportingMode, bool dataDefrag) {
  if (reportingMode) {
    TfrmDefragReport form(nullptr, dataDefrag);
    form.SetDriveItem(&row);
    form.exec();
  } else {
    TfrmDefragAnalysisReport form(nullptr, dataDefrag);
    form.SetDriveItem(&row);
    form.exec();
  }
}

}  // namespace nimbrel
