// The two commands behind the dispatcher: their arguments, states and answers.
#include "app/app_states.h"
#include "files/folder_tree.h"
#include "files/game_index.h"
#include "recognition/model_runtime.h"
#include "recognition_fixtures.h"
#include "support/command_harness.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

namespace zentho::app {
namespace {

namespace fs = std::filesystem;

// The steps share one harness and one folder, and each builds on what earlier ones registered or
// wrote. A missing state is probed before it is managed, so moving a manage call up would change
// the expected answer.
TEST(RecognitionCommands, StatesArgumentsAndAnswers) {
  CommandHarness h(register_recognition_commands);
  auto none = h.call("parse_img", Json::object());
  ASSERT_EQ(none.kind, Reply::Kind::Error);
  EXPECT_EQ(none.error, "state not managed for field `state` on command `parse_img`. You must call `.manage()` before using this command");

  auto dir = testing::fresh_test_dir("recognition-commands", "res");
  testing::install_e2e_models(dir);
  auto resources = std::make_shared<files::ResourceDir>();
  resources->base = dir;
  h.app.states.manage(resources);
  // The resource folder has to be managed by now: the recogniser's model folder is checked below
  // to lie under its base.
  register_recognizer_state(h.app);
  auto state = h.app.states.get<recognition::RecognizerState>();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->model_folder(), dir / "resources" / "onnx");
  register_recognizer_state(h.app);  // the registered instance stays
  // Compares pointers, so a second, equal instance would not pass.
  EXPECT_EQ(h.app.states.get<recognition::RecognizerState>(), state);

  // Headless: no clipboard at all.
  auto empty = h.call("parse_img", Json::object());
  ASSERT_EQ(empty.kind, Reply::Kind::Error);
  EXPECT_EQ(empty.error, "粘贴板中没有图片，请检查！");

  auto gif = dir / "a.gif";
  testing::write_bytes(gif, testing::gif_bytes(640, 640, {0, 255}));
  auto no_index = h.call("gif_to_chess", Json{{"files", {gif.string()}}, {"targetType", "zt"}});
  ASSERT_EQ(no_index.kind, Reply::Kind::Error);
  EXPECT_EQ(no_index.error, "state not managed for field `indexes` on command `gif_to_chess`. You must call `.manage()` before using this command");
  // The template argument registers the null index as a GameIndex instead of under the type
  // deduced from the pointer.
  h.app.states.manage<files::GameIndex>(std::make_shared<files::NullGameIndex>());
  // Without the inner braces `files` is a plain string, not a list of one path. The index is
  // managed by now, so the error has to come from the argument and name it.
  auto bad = h.call("gif_to_chess", Json{{"files", gif.string()}, {"targetType", "zt"}});
  ASSERT_EQ(bad.kind, Reply::Kind::Error);
  EXPECT_NE(bad.error.find("`files`"), std::string::npos) << bad.error;
  auto done = h.call("gif_to_chess", Json{{"files", {gif.string()}}, {"targetType", "zt"}});
  ASSERT_EQ(done.kind, Reply::Kind::Json) << done.error;
  EXPECT_TRUE(done.json.is_null());
  EXPECT_TRUE(fs::exists(dir / "a.zt"));
  // The window's cancel answers at once; a conversion started after it runs to its end.
  auto cancel = h.call("gif_to_chess_cancel", Json::object());
  ASSERT_EQ(cancel.kind, Reply::Kind::Json) << cancel.error;
  EXPECT_TRUE(cancel.json.is_null());
  auto again = h.call("gif_to_chess", Json{{"files", {gif.string()}}, {"targetType", "zt"}});
  ASSERT_EQ(again.kind, Reply::Kind::Json) << again.error;
  // a.zt still stands from the first conversion, so this one takes a numbered name beside it; the
  // file can only come from the run after the cancel.
  EXPECT_TRUE(fs::exists(dir / "a (1).zt"));
}

}  // namespace
}  // namespace zentho::app
