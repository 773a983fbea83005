// Records written beside GIF animations below the record root while a folder on the way is
// swapped for a link to an outside folder: no record may land outside; and the record's name.
#include "recognition/gif_to_chess.h"
#include "recognition_fixtures.h"
#include "support/swap_race.h"

#include <gtest/gtest.h>

namespace zentho::recognition {
namespace {

TEST(GifRace, NoRecordIsWrittenOutsideTheRootWhileAFolderIsSwappedForALink) {
  auto folder = testing::make_model_folder("gif-race", "", "", "yolo_red_moves");
  auto state = folder.state();
  files::NullGameIndex index;
  testing::SwapRace race;
  const auto bytes = testing::gif_bytes(640, 640, {0, 255});
  const std::filesystem::path source = race.tmp() / "g.gif";
  testing::write_bytes(source, bytes);
  ::testing::internal::CaptureStderr();
  const int escapes = race.run([&] { race.put(source, "g.gif"); },
                               [&] { return bool(gif_to_chess({race.in("g.gif")}, "zt", *state, index)); });
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(escapes, 0) << "of " << race.kTries;
}

TEST(GifRace, TheRecordNameFollowsTheNameRule) {
  // A GIF whose name would give a hidden record with a line break in its name.
  auto folder = testing::make_model_folder("gif-name", "", "", "yolo_red_moves");
  auto state = folder.state();
  files::NullGameIndex index;
  testing::SwapRace race;
  const std::filesystem::path gif = race.tmp() / ".a\nb.gif";
  testing::write_bytes(gif, testing::gif_bytes(640, 640, {0, 255}));
  ::testing::internal::CaptureStderr();
  auto st = gif_to_chess({gif.string()}, "zt", *state, index);
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(st) << st.error();
  EXPECT_TRUE(std::filesystem::exists(race.tmp() / "_a_b.zt"));
}

}  // namespace
}  // namespace zentho::recognition
