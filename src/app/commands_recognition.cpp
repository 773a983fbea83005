// Board recognition: the clipboard picture to a position, GIF animations to records. The
// bodies live in src/recognition; here they get their arguments, states and threads.
#include "app/commands.h"
#include "app/record_commands.h"
#include "files/game_index.h"
#include "recognition/board_recognition.h"
#include "recognition/gif_to_chess.h"
#include "recognition/model_runtime.h"

#include <exception>

namespace zentho::app {

void register_recognition_commands(CommandTable& table) {
  table.add({"parse_img", Mode::Task, [](CommandContext& c) {
               ZENTHO_ARG(state, c.args.state<recognition::RecognizerState>("state"));
               Clipboard* clipboard = c.app.clipboard;
               return run_blocking(c, [state, clipboard]() -> Reply {
                 try {
                   auto fen = recognition::recognize_clipboard_board(*state, clipboard,
                                                                     recognition::configured_online_service());
                   if (!fen) return Reply::fail(fen.error());
                   return Reply::ok(*fen);
                 } catch (const std::exception& e) {
                   return Reply::fail(std::string("棋图识别任务失败：") + e.what());
                 } catch (...) {
                   return Reply::fail("棋图识别任务失败：unknown error");
                 }
               });
             }});
  // Decoding and recognition stay inside the command's own task.
  table.add({"gif_to_chess", Mode::Task, [](CommandContext& c) {
               ZENTHO_ARG(files, c.args.required<std::vector<std::string>>("files"));
               ZENTHO_ARG(target, c.args.required<std::string>("targetType"));
               ZENTHO_ARG(state, c.args.state<recognition::RecognizerState>("state"));
               ZENTHO_ARG(indexes, c.args.state<files::GameIndex>("indexes"));
               return status_reply(recognition::gif_to_chess(files, target, *state, *indexes));
             }});
  // The conversion window's cancel: the running conversions stop before their next frame.
  table.add({"gif_to_chess_cancel", Mode::Main, [](CommandContext&) {
               recognition::cancel_gif_conversions();
               return Reply::ok();
             }});
}

}  // namespace zentho::app
