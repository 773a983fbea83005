// Line channels, the dispatcher and the reader thread.
#include "engine/dispatcher.h"
#include "engine_test_util.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace zentho::engine {
namespace {

using namespace std::chrono_literals;

// Collects lines until recv_until reports something else: the end of the channel, or 5 seconds of
// silence. If the sender is still registered, the call takes those full 5 seconds.
std::vector<std::string> drain(LineReceiver& rx) {
  std::vector<std::string> out;
  std::string line;
  while (rx.recv_until(std::chrono::steady_clock::now() + 5s, line) == RecvStatus::Line) out.push_back(line);
  return out;
}

TEST(Dispatcher, BroadcastRegisterReplaceAndClose) {
  auto d = dispatcher_new();
  d->broadcast("nobody");  // nothing registered: nothing happens
  auto [s1, r1] = make_line_channel();
  auto [s2, r2] = make_line_channel();
  d->register_sender("a", std::move(s1));
  d->register_sender("b", std::move(s2));
  d->broadcast("one");
  // a second sender under "a" replaces the first; the first receiver sees the end after "one"
  auto [s3, r3] = make_line_channel();
  d->register_sender("a", std::move(s3));
  d->broadcast("two");
  EXPECT_EQ(drain(r1), std::vector<std::string>{"one"});
  std::string line;
  // Once drained, the channel must go on reporting its end, not a timeout.
  EXPECT_EQ(r1.recv_until(std::chrono::steady_clock::now() + 1s, line), RecvStatus::Disconnected);
  // a receiver that went away leaves its entry in place without error
  { auto gone = std::move(r2); }
  d->broadcast("three");
  EXPECT_EQ(d->size(), 2u);
  d->unregister("missing");
  d->close();
  // Closing does not discard lines already queued: the receiver gets both, then the end.
  EXPECT_EQ(drain(r3), (std::vector<std::string>{"two", "three"}));
  EXPECT_FALSE(r3.recv());
  // registering on a closed dispatcher disconnects at the first read
  auto [s4, r4] = make_line_channel();
  d->register_sender("late", std::move(s4));
  EXPECT_FALSE(r4.recv());
  EXPECT_EQ(d->size(), 0u);
}

TEST(Channel, TimeoutAndUnregister) {
  auto d = dispatcher_new();
  auto [s, r] = make_line_channel();
  d->register_sender("k", std::move(s));
  std::string line;
  EXPECT_EQ(r.recv_until(std::chrono::steady_clock::now() + 20ms, line), RecvStatus::Timeout);
  // A deadline already in the past must give Timeout, like one that runs out.
  EXPECT_EQ(r.recv_until(std::chrono::steady_clock::now() - 1s, line), RecvStatus::Timeout);
  d->unregister("k");
  EXPECT_EQ(r.recv_until(std::chrono::steady_clock::now() + 1s, line), RecvStatus::Disconnected);
}

TEST(Dispatcher, ReplacedRequestDoesNotRemoveItsSuccessor) {
  auto d = dispatcher_new();
  auto [s1, r1] = make_line_channel();
  // Taken before the move, because s1 no longer owns the channel afterwards.
  const void* first = s1.id();
  d->register_sender("req_x", std::move(s1));
  auto [s2, r2] = make_line_channel();
  d->register_sender("req_x", std::move(s2));
  d->unregister_if("req_x", first);  // the replaced request leaves
  d->broadcast("line");
  std::string got;
  EXPECT_EQ(r2.recv_until(std::chrono::steady_clock::now() + 5s, got), RecvStatus::Line);
  EXPECT_EQ(got, "line");
  EXPECT_EQ(d->size(), 1u);
}

TEST(ReaderLoop, LineEndingsInvalidTextLongLinesAndEnd) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto d = dispatcher_new();
  auto [s, r] = make_line_channel();
  d->register_sender("k", std::move(s));
  // The reader takes over the read end and must be running before the write below: a write larger
  // than the pipe's buffer would block for good with no one reading.
  ASSERT_TRUE(start_reader_thread(d, UniqueFd(fds[0]), nullptr).ok());
  std::string big(kMaxEngineLineBytes + 10, 'x');
  // Eight pieces go in and six come out: "a", the empty line, "c\r", "d", the 20000-byte line and
  // the unfinished "partial", which is handed over at the end of input. The line with bytes that
  // are not UTF-8 and the one 10 bytes over the limit are dropped.
  std::string data = "a\r\n\nb\xff\xfe\nc\r\r\n" + big + "\nd\n" + std::string(20000, 'y') + "\npartial";
  ASSERT_EQ(::write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fds[1]);
  auto lines = drain(r);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "a");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "c\r");  // only one "\r" before the line feed goes
  EXPECT_EQ(lines[3], "d");
  EXPECT_EQ(lines[4], std::string(20000, 'y'));
  EXPECT_EQ(lines[5], "partial");
  EXPECT_FALSE(r.recv());
  EXPECT_TRUE(testing::eventually([&] { return d->closed(); }));
}

TEST(Utf8, Validation) {
  EXPECT_TRUE(is_valid_utf8("炮二平五 abc"));
  // An overlong form of NUL, then an encoded surrogate (U+D800), then the first two bytes of a
  // three-byte character.
  EXPECT_FALSE(is_valid_utf8("\xC0\x80"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));
  EXPECT_FALSE(is_valid_utf8("\xE7\x82"));
}

}  // namespace
}  // namespace zentho::engine
