// What a device wait reports on POSIX descriptors: readable, writable, the
// far end gone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/stop_signal.h"
#include "platform/waits.h"

namespace tarnoset::platform {
namespace {

class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe2(fds_, O_CLOEXEC | O_NONBLOCK), 0); }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  int Read() const { return fds_[0]; }
  int Write() const { return fds_[1]; }
  void CloseRead() { Close(0); }
  void CloseWrite() { Close(1); }

 private:
  void Close(int i) {
    if (fds_[i] >= 0) ::close(fds_[i]);
    fds_[i] = -1;
  }
  int fds_[2] = {-1, -1};
};

TEST(DeviceWaits, ReportWhatEachDescriptorIsReadyFor) {
  Pipe empty;
  Pipe full;
  ASSERT_EQ(::write(full.Write(), "x", 1), 1);
  StopSignal stop;
  WaitItem items[4] = {{empty.Read()}, {full.Read()}, {empty.Write(), WaitItem::kWritable}, {stop.Ready()}};
  ASSERT_EQ(WaitForItems(items, 4, 0), 1);
  EXPECT_EQ(items[0].got, 0);
  EXPECT_EQ(items[1].got, WaitItem::kReadable);
  EXPECT_EQ(items[2].got, WaitItem::kWritable);
  EXPECT_EQ(items[3].got, 0);
}

TEST(DeviceWaits, AFarEndThatClosedEndsTheWaitAsAHangUp) {
  // A wait for input on a device whose other side went away must not block
  // for ever: the hang-up is reported whatever was wanted.
  Pipe reader;
  reader.CloseWrite();
  Pipe writer;
  writer.CloseRead();
  WaitItem items[2] = {{reader.Read()}, {writer.Write(), WaitItem::kWritable}};
  ASSERT_EQ(WaitForItems(items, 2, -1), 1);
  EXPECT_NE(items[0].got & WaitItem::kHungUp, 0);
  EXPECT_EQ(items[0].got & WaitItem::kReadable, 0);
  EXPECT_NE(items[1].got & WaitItem::kFailed, 0);
}

TEST(DeviceWaits, ADescriptorIsAWaitableForWaitForAny) {
  Pipe p;
  const Waitable item = p.Read();
  bool ready = true;
  EXPECT_FALSE(WaitForAny(&item, 1, 0, &ready));
  EXPECT_FALSE(ready);
  ASSERT_EQ(::write(p.Write(), "x", 1), 1);
  EXPECT_TRUE(WaitForAny(&item, 1, 0, &ready));
  EXPECT_TRUE(ready);
  EXPECT_TRUE(IsReady(item));
}

}  // namespace
}  // namespace tarnoset::platform
