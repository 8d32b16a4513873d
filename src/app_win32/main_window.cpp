#include "app_win32/main_window.h"

#include "app_win32/control_ids.h"

namespace tarnoset::win32 {

MainWindow::MainWindow(MainWindowOptions options) : options_(std::move(options)) {
  PictureTargets targets;
  targets.bar = &Bar();
  targets.grid = &Grid();
  targets.texts = [this]() -> WindowTexts& { return presenter_->Texts(); };
  targets.refresh = [this] { presenter_->Refresh(); };
  targets.owner = [this] { return Window(); };
  picture_ = std::make_unique<WindowPicture>(std::move(targets));
  runView_ = std::make_unique<WindowRunView>(Thread(), *picture_);
  onCommand = [this](int id, int code) { OnCommand(id, code); };
  onKey = [this](WindowKey key, bool control) { return presenter_ && presenter_->KeyPressed(key, control); };
  onAbout = [this] {
    if (presenter_) presenter_->ShowAbout();
  };
}

MainWindow::~MainWindow() {
  // The run reports to the controls: it ends while they all exist.
  if (presenter_) presenter_->Shutdown();
  presenter_.reset();
}

bool MainWindow::Create() {
  if (!CreateDialogWindow()) return false;
  messages_.SetOwner(Window());
  MainPresenterOptions p;
  p.programFolder = options_.programFolder;
  p.programBaseName = options_.programBaseName;
  p.showPortSearch = options_.showPortSearch;
  p.listPorts = options_.listPorts ? options_.listPorts : &ComPortsThatOpen;
  p.usbBackend = options_.usbBackend;
  MainView& drawn = *this;
  presenter_ = std::make_unique<MainPresenter>(drawn, *runView_, std::move(p));
  presenter_->Refresh();
  if (!presenter_->Initialise()) {
    presenter_.reset();
    return false;
  }
  return true;
}

void MainWindow::OnCommand(int id, int code) {
  if (!presenter_) return;
  const bool clicked = code == BN_CLICKED;
  switch (id) {
    case IDC_START:
      if (clicked) presenter_->Start();
      break;
    case IDC_STOP:
      if (clicked) presenter_->Stop();
      break;
    case IDC_CHOOSE:
      if (clicked) presenter_->SelectPtt();
      break;
    case IDC_MODE_LIST:
      if (code == CBN_SELCHANGE) presenter_->ModeChange();
      break;
    case IDC_RANGE_LIST:
      if (code == CBN_SELCHANGE) presenter_->RangeChange();
      break;
    case IDC_PORT_LIST:
      if (code == CBN_SELCHANGE) FocusStart();
      break;
    case IDOK:
    case IDCANCEL:
      // 退出, Enter, Esc and the close box.
      presenter_->Close([this] { DestroyWindow(Window()); });
      break;
    default: break;
  }
}

bool MainWindow::ChooseTable(std::string& path) {
  PartitionTable& table = presenter_->Table();
  table.tablePath = path;
  if (!ShowPartitionTableDialog(Window(), table, messages_)) return false;
  path = table.tablePath;
  return true;
}

}  // namespace tarnoset::win32
