#include "app/app_look.h"

#include <QApplication>
#include <QIcon>
#include <QPalette>

#include "app/dialog_units.h"

// The icon lives in a static library: its resources must be registered by hand.
static void InitAppResources() { Q_INIT_RESOURCE(app_resources); }

namespace tarnoset {

void ApplyApplicationLook(QApplication& app) {
  InitAppResources();
  app.setFont(DialogFont());
  QPalette palette = app.palette();
  // Only the dialog surface and its text change: buttons, edits and lists
  // keep the system's colours, as with the dialog background of the
  // original framework.
  for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    palette.setColor(group, QPalette::Window, kDialogBackground);
  }
  palette.setColor(QPalette::Active, QPalette::WindowText, Qt::black);
  palette.setColor(QPalette::Inactive, QPalette::WindowText, Qt::black);
  app.setPalette(palette);
  app.setWindowIcon(QIcon(QStringLiteral(":/tarnoset/icon.png")));
}

}  // namespace tarnoset
