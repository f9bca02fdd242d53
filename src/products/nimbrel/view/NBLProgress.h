// The download progress window: a small borderless white window, centred on the screen, that
// shows how far the update download has come with a background picture, an image progress bar
// (the 20-pixel picture set) and a percentage caption. The main form opens it through the
// window factory when the download starts, hands it every progress report and frees it when the
// download ends. It takes its reports through the core's progress interface; every method but
// ShowView, RequestClose and SetOverallProgress does nothing or answers its empty default.
#pragma once

#include <QImage>
#include <QWidget>
#include <string>

#include "helpers/NBLDefinitions.h"

class QLabel;

namespace nimbrel {

class TImageProgressBar;

//! The caption of a progress report: Position / Total x 100 rounded to the nearest whole number
//! (halves to the even neighbour), followed by "%". A Total that is not positive (the size is not
//! known yet) gives "0%"; the value is kept within 0..100, as the bar keeps its position.
std::string NBLProgressCaption(int position, int total);

//! The window's 385 x 290 background picture.
QImage NBLProgressBackground();

class TfrmNBLProgress final : public QWidget, public INBLProgressIntf {
 public:
  explicit TfrmNBLProgress(QWidget* parent = nullptr);
  ~TfrmNBLProgress() override;
  TfrmNBLProgress(const TfrmNBLProgress&) = delete;
  TfrmNBLProgress& operator=(const TfrmNBLProgress&) = delete;

  //! The open progress window, or nullptr (set on creation, cleared when it is freed).
  static TfrmNBLProgress* Current();

  // ---- INBLProgressIntf
  //! Shows the window.
  void ShowView() override;
  //! Closes the window (the main form frees it afterwards).
  void RequestClose() override;
  //! The bar runs from 0 to Total and stands at Position; the caption shows the percentage;
  //! pending window messages are processed.
  void SetOverallProgress(int position, int total) override;
  void SetToolProgress(TtalvoNBLToolType, int, int) override {}
  void ToolBegin(TtalvoNBLToolType, const std::string&) override {}
  void NextToolStep() override {}
  void ToolEnd(TtalvoNBLToolType, const nlohmann::json&, bool, bool) override {}
  bool IsCancelled() override { return false; }
  void SkipTool() override {}
  void Shutdown() override {}
  void DismissPermanently() override {}
  void PageReady() override {}
  void SendToView(const nlohmann::json&) override {}
  std::string GetLanguage() override { return {}; }
  std::string GetViewPagePath() override { return {}; }
  int GetShowIps() override { return 0; }
  std::string GetOfferUrl() override { return {}; }
  bool GetUseEmbeddedBrowser() override { return false; }
  void StartPageInit() override {}
  void ResultsPosted() override {}
  std::string GetAppVersion() override { return {}; }

  //! The caption's text ("0%" after creation).
  std::string Caption() const;
  //! True once the window has closed.
  bool Closed() const { return fClosed; }

  // The form's controls (children of the window, which owns them).
  QLabel* Image1 = nullptr;
  TImageProgressBar* pbProgress = nullptr;
  QLabel* lblProgress = nullptr;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void FormCreate();
  void ProcessMessages();

  bool fClosed = false;
};

}  // namespace nimbrel
