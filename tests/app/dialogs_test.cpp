// The range dialog's check, and the partition table dialog's parse and text.

#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <filesystem>

#include "app/app_test_support.h"
#include "app/partition_table_dialog.h"
#include "app/range_dialog.h"
#include "support/temp_dir.h"

namespace tarnoset::test {
namespace {

// Runs two modal dialogs without a user. A test queues actions on a ModalDriver and calls exec(),
// which blocks while the driver's action finds the child widgets by object name, fills them in and
// clicks. An action can queue another for a box that its own click opens, and that one runs in the
// nested event loop before the click returns. What the actions capture is mostly checked after
// exec() has returned. The table tests write their tables and partition files to a temporary
// folder and pass the dialog a sink that keeps message texts.
class RecordingSink : public MessageSink {
 public:
  void Show(const std::string& text, const std::string&, MessageIcon) override { texts.push_back(text); }
  std::vector<std::string> texts;
};

class DialogsTest : public ::testing::Test {
 protected:
  DialogsTest() { EnsureApplication(); }
};

TEST_F(DialogsTest, RangeDialogRefusesAnEndBelowTheStart) {
  struct Case {
    QString start;
    QString end;
    bool accepted;
    uint32_t startValue;
    uint32_t endValue;
  };
  // Input is read as bare hex digits in either case. An empty box, a 0x prefix or nine digits all
  // come out as 0, so "0x1000" to "ffff" is accepted with start 0. Equal bounds are accepted too.
  const Case cases[] = {
      {"", "", true, 0, 0},
      {"10000000", "0FFFFFFF", false, 0, 0},
      {"1000", "1000", true, 0x1000, 0x1000},
      {"0x1000", "ffff", true, 0, 0xFFFF},
      {"100000000", "FFFF", true, 0, 0xFFFF},
      {"FFFFFFFF", "fffffffe", false, 0, 0},
  };
  // Dialog and driver are new for each case, so no typed text carries over, and the driver's
  // destructor checks at the end of each pass that the expected dialogs opened.
  for (const Case& c : cases) {
    RangeDialog dialog;
    ModalDriver modals;
    bool refused = false;
    QString boxText;
    QString boxTitle;
    modals.Expect([&](QWidget* modal) {
      auto* startEdit = modal->findChild<QLineEdit*>(QStringLiteral("startEdit"));
      auto* endEdit = modal->findChild<QLineEdit*>(QStringLiteral("endEdit"));
      EXPECT_TRUE(startEdit->text().isEmpty());  // the boxes open empty
      EXPECT_TRUE(modal->findChild<QRadioButton*>(QStringLiteral("addressRadio"))->isChecked());
      EXPECT_FALSE(modal->findChild<QRadioButton*>(QStringLiteral("blockRadio"))->isEnabled());
      startEdit->setText(c.start);
      endEdit->setText(c.end);
      // The error box must be queued before OK is clicked: it opens inside that click, and the
      // click does not return until the box is closed.
      if (!c.accepted) {
        modals.Expect([&](QWidget* box) {
          boxText = qobject_cast<QMessageBox*>(box)->text();
          boxTitle = box->windowTitle();
          ModalDriver::AcceptBox(box);
        });
      }
      ModalDriver::Click(modal, "okButton");
      // Still visible after OK means the input was refused. The dialog then has to be cancelled
      // here, or exec() would never return.
      if (modal->isVisible()) {
        refused = true;
        // The typed values stay; the user can still cancel.
        EXPECT_EQ(startEdit->text(), c.start);
        ModalDriver::Click(modal, "cancelButton");
      }
    });
    // A start set beforehand must not show in the box, and OK must replace it: the case with empty
    // input expects 0, not 0x55.
    dialog.SetStart(0x55);
    const int result = dialog.exec();
    EXPECT_EQ(result == QDialog::Accepted, c.accepted) << c.start.toStdString();
    EXPECT_EQ(refused, !c.accepted) << c.start.toStdString();
    if (c.accepted) {
      EXPECT_EQ(dialog.Start(), c.startValue) << c.start.toStdString();
      EXPECT_EQ(dialog.End(), c.endValue) << c.end.toStdString();
    } else {
      EXPECT_EQ(boxText, QStringLiteral("输入参数错误，结束地址小于开始地址！"));
      EXPECT_EQ(boxTitle, QStringLiteral("错误"));
    }
  }
}

class TableDialogTest : public DialogsTest {
 protected:
  // Writes a table with its boot and partition files and returns the table's path. Partition 2,
  // for example, gets p2.bin with 0x400 bytes, id 0x2 and offset 0x20000. The section number is a
  // fixed 0 followed by the index, so the two-digit form holds for 1 to 9 partitions.
  std::string WriteTable(int partitions) {
    dir_.Write("boot.bin", std::string(0x100, '\x11'));
    std::string ptt = "[partition_table_config_start]\r\nnumber_of_partition=" + std::to_string(partitions) +
                      "\r\nBootNand=boot.bin\r\n";
    for (int i = 1; i <= partitions; ++i) {
      const std::string file = "p" + std::to_string(i) + ".bin";
      dir_.Write(file, std::string(0x200 * i, 'x'));
      ptt += "[partition#0" + std::to_string(i) + "]\r\npartition_id=0x" + std::to_string(i) +
             "\r\npartition_name=part" + std::to_string(i) + "\r\npartition_path=" + file +
             "\r\npartition_size=0x4000\r\npartition_offset=0x" + std::to_string(i) +
             "0000\r\npartition_protected=0\r\n";
    }
    dir_.Write("t.ptt", ptt);
    return dir_.File("t.ptt");
  }
  // Finds the text by object name, so it shows what a user would see and not the parsed table
  // behind it.
  QString ShownText(PartitionTableDialog& dialog) {
    return dialog.findChild<QPlainTextEdit*>(QStringLiteral("tableText"))->toPlainText();
  }
  QString ShownPath(PartitionTableDialog& dialog) {
    return dialog.findChild<QLabel*>(QStringLiteral("tablePath"))->text();
  }
  TempDir dir_;
  RecordingSink sink_;
};

TEST_F(TableDialogTest, OpeningParsesThePathAndShowsTheTable) {
  PartitionTableDialog dialog(sink_);
  dialog.SetTablePath(WriteTable(3));
  ModalDriver modals;
  QString text;
  modals.Expect([&](QWidget* modal) {
    // Read while the dialog is open and before OK, so it is the text produced by opening it.
    text = ShownText(dialog);
    ModalDriver::Click(modal, "okButton");
  });
  EXPECT_EQ(dialog.exec(), QDialog::Accepted);
  EXPECT_EQ(text.count(QStringLiteral("Partition#")), 3);
  EXPECT_TRUE(text.contains(QStringLiteral("Partition#01\n")));
  EXPECT_TRUE(text.contains(QStringLiteral("Partition#03\n")));
  EXPECT_TRUE(text.contains(QStringLiteral("name               = part2\n")));
  EXPECT_EQ(dialog.Table().count, 3);

  // An empty path keeps what the earlier use left.
  dialog.SetTablePath("");
  // The path label is empty, but the text still lists the three partitions of the first use.
  modals.Expect([&](QWidget* modal) {
    EXPECT_EQ(ShownPath(dialog), QString());
    text = ShownText(dialog);
    ModalDriver::Click(modal, "cancelButton");
  });
  EXPECT_EQ(dialog.exec(), QDialog::Rejected);
  EXPECT_EQ(text.count(QStringLiteral("Partition#")), 3);

  // A table that does not parse empties the text, and OK still closes.
  dir_.Write("bad.ptt", "[partition_table_config_start]\r\n");
  // This table has no partition count, so parsing fails when the dialog opens and the old text
  // must go.
  dialog.SetTablePath(dir_.File("bad.ptt"));
  modals.Expect([&](QWidget* modal) {
    text = ShownText(dialog);
    ModalDriver::Click(modal, "okButton");
  });
  EXPECT_EQ(dialog.exec(), QDialog::Accepted);
  EXPECT_TRUE(text.isEmpty());
}

// A failure after browsing is treated differently from one at opening: the old table text stays,
// while the path label already names the new file.
TEST_F(TableDialogTest, ChosenFileThatFailsKeepsThePreviousText) {
  PartitionTableDialog dialog(sink_);
  dialog.SetTablePath(WriteTable(2));
  // Announces one partition but has no section for it, which makes the parse fail.
  dir_.Write("bad.ptt", "[partition_table_config_start]\r\nnumber_of_partition=1\r\n");
  ModalDriver modals;
  QString before;
  QString after;
  modals.Expect([&](QWidget* modal) {
    before = ShownText(dialog);
    // Queued from within the first action, as the file chooser opens inside the click on the
    // browse button.
    modals.Expect([&](QWidget* chooser) {
      auto* files = qobject_cast<QFileDialog*>(chooser);
      ASSERT_NE(files, nullptr);
      EXPECT_EQ(files->nameFilters().front(), QStringLiteral("Partition Table Files (*.ptt)"));
      files->selectFile(QString::fromStdString(dir_.File("bad.ptt")));
      // accept() is protected in QFileDialog, so it is invoked by name through the meta-object.
      QMetaObject::invokeMethod(files, "accept");
    });
    ModalDriver::Click(modal, "browseButton");
    // The click has returned, so the chooser is closed and the failed parse is over.
    after = ShownText(dialog);
    EXPECT_EQ(ShownPath(dialog).toStdString(), dir_.File("bad.ptt"));
    ModalDriver::Click(modal, "cancelButton");
  });
  dialog.exec();
  EXPECT_EQ(before.count(QStringLiteral("Partition#")), 2);
  EXPECT_EQ(after, before);
  // The chosen path stays with the dialog after Cancel.
  EXPECT_EQ(dialog.TablePath(), dir_.File("bad.ptt"));
}

}  // namespace
}  // namespace tarnoset::test
