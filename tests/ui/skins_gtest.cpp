// Skins in the program as it starts (run under xvfb-run): a board image and a piece set made
// here are imported through the settings window's import zones (the real file chooser),
// picked in its skin pickers and shown on the main window's board; the calibration dialog
// then moves its two anchors onto the grid drawn in the image, saves, and the image carries
// the calibration while the pieces stand on the drawn points. Screenshots go to
// build/artifacts/ui/.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <fstream>
#include <map>
#include <tuple>

#include "gui_page.h"
#include "gui_program.h"
#include "platform/gui_harness.h"
#include "skins/archive_fixtures.h"
#include "skins/board_config.h"
#include "skins/image_fixtures.h"

using namespace zentho;
using namespace zentho::platform::testing;
using zentho::testing::Bytes;
namespace fs = std::filesystem;

namespace {

// The grid drawn in the test board: the outermost points and the spacings, in image pixels.
// Neither the margins nor the spacings are those of an uncalibrated board (points at the
// centres of a 9 × 10 division of the image), so pieces placed without this calibration miss.
constexpr int kW = 900, kH = 1000;
// Eight spacings reach the last column: 110 + 8 · 82 = 766, which leaves 134 px on the right
// against 110 on the left. The script text in kHelpers repeats these numbers as X0, DX, Y0, DY, W
// and H, so the two sets must change together.
constexpr int kX0 = 110, kDx = 82;  // columns at 110 … 766
constexpr int kY0 = 80, kDy = 90;   // rows at 80 … 890
constexpr std::uint8_t kPaper[3] = {236, 218, 176};
constexpr std::uint8_t kInk[3] = {92, 52, 22};

using Rgb = std::array<int, 3>;
// One flat colour per piece, far from each other and from the board's paper and ink.
const std::map<std::string, Rgb> kColours = {
    {"ba", {200, 0, 200}}, {"bb", {0, 0, 255}},   {"bc", {0, 160, 160}}, {"bk", {0, 0, 0}},
    {"bn", {128, 0, 255}}, {"bp", {0, 90, 0}},    {"br", {40, 40, 120}}, {"wa", {255, 128, 0}},
    {"wb", {255, 0, 0}},   {"wc", {255, 0, 128}}, {"wk", {255, 255, 0}}, {"wn", {0, 255, 0}},
    {"wp", {0, 200, 255}}, {"wr", {190, 110, 255}},
};

// Builds the image row by row from the top left, four bytes RGBA per pixel and fully opaque. The
// test encodes the result as the skin to import and later compares the stored image with the same
// bytes.
std::vector<std::uint8_t> board_pixels() {
  std::vector<std::uint8_t> px(std::size_t(kW) * kH * 4);
  // Does no range check: the lines drawn below reach from 109 to 767 across and from 79 to 891
  // down, well inside 900 × 1000. Larger margins or spacings must keep that true.
  auto put = [&](int x, int y, const std::uint8_t* c) {
    std::uint8_t* p = &px[(std::size_t(y) * kW + x) * 4];
    p[0] = c[0], p[1] = c[1], p[2] = c[2], p[3] = 255;
  };
  // The paper goes first because it writes every pixel; the ink then replaces it.
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) put(x, y, kPaper);
  // The last column and row: 110 + 8 · 82 = 766 and 80 + 9 · 90 = 890.
  const int x1 = kX0 + 8 * kDx, y1 = kY0 + 9 * kDy;
  // A row runs one pixel past the outer columns on both sides, to match their 3 px thickness.
  // Without it the corner at (110, 80) would lack part of its 3 × 3 block, as the columns start at
  // y = 80 and not at 79.
  for (int r = 0; r < 10; ++r)  // rows, 3 px thick
    for (int x = kX0 - 1; x <= x1 + 1; ++x)
      for (int t = -1; t <= 1; ++t) put(x, kY0 + r * kDy + t, kInk);
  for (int c = 0; c < 9; ++c) {  // columns; the inner ones stop at the river
    const bool edge = c == 0 || c == 8;
    for (int y = kY0; y <= y1; ++y) {
      // Rows 4 and 5 lie at y = 440 and 530, so an inner column skips 441 to 529. The strict
      // comparisons let it still touch both banks.
      if (!edge && y > kY0 + 4 * kDy && y < kY0 + 5 * kDy) continue;
      for (int t = -1; t <= 1; ++t) put(kX0 + c * kDx + t, y, kInk);
    }
  }
  return px;
}

// A disc of one flat colour on a transparent square.
Bytes piece_png(const Rgb& c) {
  // The page script of step 2 checks for a natural width of 96 to tell that a piece loaded; change
  // both together.
  constexpr int n = 96;
  // Zero in the alpha byte too, so whatever the disc leaves out stays transparent and shows the
  // board.
  std::vector<std::uint8_t> px(std::size_t(n) * n * 4, 0);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      // Measured from the pixel's centre: with n = 96 the middle is 48.0, so pixels 47 and 48 lie
      // at -0.5 and +0.5 and the disc is symmetric. A radius of 44 leaves a 4 px transparent rim.
      const double dx = x + 0.5 - n / 2.0, dy = y + 0.5 - n / 2.0;
      if (dx * dx + dy * dy > 44.0 * 44.0) continue;
      std::uint8_t* p = &px[(std::size_t(y) * n + x) * 4];
      p[0] = std::uint8_t(c[0]), p[1] = std::uint8_t(c[1]), p[2] = std::uint8_t(c[2]), p[3] = 255;
    }
  return zentho::testing::encode_png(n, n, px);
}

// The temporary stream closes at the end of the statement, so the file is flushed before the
// caller goes on to import it.
void write_file(const fs::path& p, const Bytes& b) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// Takes a JSON string, not a number: std::stod reads the leading number and ignores what follows,
// so "7.67%" gives 7.67. A value of another JSON type throws.
double percent(const nlohmann::json& v) { return std::stod(v.get<std::string>()); }

// The expected point is a fraction of the board element's box, which takes the image to be
// stretched over that whole box: point 4,9 lies at (110 + 4 · 82) / 900 = 48.7 % across and 890 /
// 1000 = 89 % down. worstMiss needs pieces on the board, as Math.max of an empty list is
// -Infinity.
constexpr const char* kHelpers = R"JS(
  const messages = () => [...document.querySelectorAll('.el-message')].map((e) => e.textContent.trim());
  const W = 900, H = 1000, X0 = 110, DX = 82, Y0 = 80, DY = 90;
  // Each piece's centre on the screen and the centre of the drawn point it stands on.
  const placed = () => {
    const b = $('[data-testid="board"]').getBoundingClientRect();
    return [...document.querySelectorAll('[data-testid="board"] img.piece')].map((e) => {
      const r = e.getBoundingClientRect();
      const [x, y] = e.dataset.at.split(',').map(Number);
      return { at: e.dataset.at, code: e.dataset.piece, cx: r.left + r.width / 2, cy: r.top + r.height / 2,
               ex: b.left + ((X0 + x * DX) / W) * b.width, ey: b.top + ((Y0 + y * DY) / H) * b.height };
    });
  };
  const worstMiss = () => Math.max(...placed().map((p) => Math.hypot(p.cx - p.ex, p.cy - p.ey)));
)JS";
std::string script(const std::string& body) { return page_script(kHelpers, body); }

// Picks `file` in the file chooser the page opens next.
void choose_file(const fs::path& file) {
  GtkFileChooser* chooser = nullptr;
  // Waiting runs the main loop, which the page's click needs to bring the chooser up. ASSERT works
  // here because the function returns void; a failure leaves this function, not the test that
  // called it.
  ASSERT_TRUE(pump_until([&] { return (chooser = find_file_chooser()) != nullptr; }, std::chrono::seconds(10)));
  ASSERT_TRUE(gtk_file_chooser_select_filename(chooser, file.c_str()));
  // GTK applies the selection asynchronously while it loads the folder, so the chooser is polled
  // until it reports this very file. Answering sooner could hand the page no file. The returned
  // name is a fresh allocation, and g_free accepts null.
  ASSERT_TRUE(pump_until([&] {
    char* f = gtk_file_chooser_get_filename(chooser);
    const bool same = f && file == f;
    g_free(f);
    return same;
  }, std::chrono::seconds(5)));
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
}

}  // namespace

TEST(SkinsGui, ImportedBoardAndPiecesShowAndTheCalibrationPutsThePiecesOnTheDrawnPoints) {
  ASSERT_TRUE(platform::init_gtk()) << "no display (run under xvfb-run -a)";
  // One directory holds the config, data and resources, and the environment points there before
  // start_main runs, so the program starts on a state the test knows.
  const auto dir = fresh_dir("skins");
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("ZENTHO_RESOURCE_DIR", dir.c_str(), 1);
  // The imports of step 1 are expected to land in the first two.
  for (const char* f : {"棋盘", "棋子", "背景"}) fs::create_directories(dir / "resources" / f);

  // The skins, made where a user would keep them before importing.
  const fs::path made = dir / "made";
  // Kept outside resources, so a skin found there later must have come through the import.
  fs::create_directories(made);
  // Kept until step 4, which compares the stored image with it.
  const auto board_px = board_pixels();
  write_file(made / "网格棋盘.png", zentho::testing::encode_png(kW, kH, board_px));
  std::vector<zentho::testing::ArchiveItem> items;
  // The archive holds one folder with a PNG per piece code, such as 彩色棋子/wk.png. That folder name
  // reappears in the picker value, the install path and the image addresses checked below.
  for (const auto& [code, colour] : kColours) items.push_back({zentho::testing::ArchiveItem::File, "彩色棋子/" + code + ".png", piece_png(colour), ""});
  write_file(made / "彩色棋子.zip", zentho::testing::make_archive("zip", items));
  // What the picker items carry in data-value: the board's file name with its extension, and for
  // the pieces the folder name, three bars and the image extension.
  const std::string board_value = "网格棋盘.png", piece_value = "彩色棋子|||png";

  MainProgram program;
  ASSERT_EQ(start_main(program, {"zentho"}, dir.string()), "");
  platform::Window* main = program.main;

  // 1. The settings window's theme tab: import both through the zones, pick both.
  platform::Window* setting = open_settings_window(program.app, main);
  ASSERT_NE(setting, nullptr);
  // The third entry is the name the result line should show: the board keeps its .png, while the
  // set drops the .zip.
  for (const auto& [kind, file, name] : {std::tuple{"board", made / "网格棋盘.png", "网格棋盘.png"}, std::tuple{"piece", made / "彩色棋子.zip", "彩色棋子"}}) {
    SCOPED_TRACE(kind);
    // Put in front of the page script, so one script text finds the zone and the result line of
    // either kind.
    const std::string prelude = std::string("const kind = '") + kind + "';";
    ASSERT_TRUE(call_script(setting->web_view(), prelude + script(R"JS(
      await wait(() => $('[data-testid="tab-theme"]'));
      $('[data-testid="tab-theme"]').click();
      const zone = await wait(() => $(`[data-testid="import-${kind}"] .zone:not(.disabled)`));
      zone.click();
      return !!zone;
    )JS")).has_value());
    // The chooser exists only after the zone was clicked, and the result line read next appears
    // only after the file was accepted.
    choose_file(file);
    auto imported = call_script(setting->web_view(), prelude + script(R"JS(
      const line = () => $(`[data-testid="import-${kind}"] .results li`);
      await wait(line);
      return (line() || { innerText: '' }).innerText.replace(/\s+/g, ' ').trim();
    )JS"));
    ASSERT_TRUE(imported.has_value());
    EXPECT_NE(imported->find(std::string("已导入为「") + name + "」"), std::string::npos) << *imported;
  }
  EXPECT_TRUE(fs::is_regular_file(dir / "resources" / "棋盘" / "网格棋盘.png"));
  EXPECT_TRUE(fs::is_regular_file(dir / "resources" / "棋子" / "彩色棋子" / "wk.png"));
  const std::string values = "const BOARD = '" + board_value + "', PIECE = '" + piece_value + "';";
  // Items are looked up again at each poll instead of being held across the click. If one is
  // missing, the reply lists the values that were there, and the comparison below prints them.
  auto picked = call_script(setting->web_view(), values + script(R"JS(
    const item = (kind, v) => [...document.querySelectorAll(`[data-testid="picker-${kind}"] .skin-item`)].find((e) => e.dataset.value === v);
    const out = {};
    for (const [kind, v] of [['board', BOARD], ['piece', PIECE]]) {
      const it = await wait(() => item(kind, v));
      if (!it) return { missing: kind, items: [...document.querySelectorAll(`[data-testid="picker-${kind}"] .skin-item`)].map((e) => e.dataset.value) };
      it.click();
      out[kind] = !!(await wait(() => item(kind, v).classList.contains('selected')));
      // The picker's own thumbnail of the imported skin loads.
      out[kind + 'Thumb'] = !!(await wait(() => { const i = item(kind, v).querySelector('img'); return i && i.complete && i.naturalWidth > 0; }));
    }
    await sleep(300);
    return out;
  )JS"));
  ASSERT_TRUE(picked.has_value());
  // Compared as a whole object, so an early reply with "missing" fails here as well as a false
  // flag.
  EXPECT_EQ(nlohmann::json::parse(*picked), nlohmann::json({{"board", true}, {"boardThumb", true}, {"piece", true}, {"pieceThumb", true}}));
  snapshot(setting, "skins-settings-theme");
  setting->close();
  // From here on the test uses the main window alone; the pointer to the settings window must not
  // be used again.
  ASSERT_TRUE(pump_until([&] { return program.app.platform->find_window("setting") == nullptr; }, std::chrono::seconds(10)));

  // 2. The main window's board shows the imported image and pieces, loaded; without a
  //    calibration the pieces miss the drawn points.
  const std::string asset = "asset://localhost/";
  // A CSS background reveals no natural size, so the same address is loaded into an Image. A
  // failed decode is swallowed there and shows up below as a width that is not 900.
  auto shown = call_script(main->web_view(), script(R"JS(
    const board = $('[data-testid="board"]');
    const url = () => (/url\("?([^")]*)"?\)/.exec(getComputedStyle(board).backgroundImage) || [])[1] || '';
    await wait(() => decodeURIComponent(url()).endsWith('/棋盘/网格棋盘.png'));
    const img = new Image();
    img.src = url();
    await img.decode().catch(() => {});
    const pieces = () => [...document.querySelectorAll('[data-testid="board"] img.piece')];
    await wait(() => pieces().length === 32 && pieces().every((p) => p.src.includes(encodeURIComponent('/彩色棋子/')) && p.complete && p.naturalWidth > 0));
    await wait(() => messages().length === 0);  // start-up toasts, for a clean picture
    return { board: decodeURIComponent(url()), width: img.naturalWidth, height: img.naturalHeight,
             pieces: pieces().map((p) => ({ code: p.dataset.piece, src: decodeURIComponent(p.src), loaded: p.complete && p.naturalWidth === 96 })),
             miss: worstMiss() };
  )JS"));
  ASSERT_TRUE(shown.has_value());
  auto rs = nlohmann::json::parse(*shown);
  const std::string root = (dir / "resources").string();
  EXPECT_EQ(rs["board"], asset + root + "/棋盘/网格棋盘.png") << rs.dump();
  EXPECT_EQ(rs["width"], kW);
  EXPECT_EQ(rs["height"], kH);
  ASSERT_EQ(rs["pieces"].size(), 32u) << rs.dump();
  for (const auto& p : rs["pieces"]) {
    EXPECT_EQ(p["src"], asset + root + "/棋子/彩色棋子/" + p["code"].get<std::string>() + ".png") << p.dump();
    EXPECT_EQ(p["loaded"], true) << p.dump();
  }
  // In image pixels the last point would be at (850, 950) without calibration but is drawn at
  // (766, 890), about 103 px away. The bound is in screen pixels, where the board may be smaller.
  // This check keeps the later small miss from passing for a trivial reason.
  EXPECT_GT(rs["miss"].get<double>(), 15.0) << "the uncalibrated board already matches the drawn grid";
  snapshot(main, "skins-imported-board");

  // 3. Calibrate: drag each anchor onto the drawn corner point, nudge it with the arrow keys
  //    to the pixel, save.
  auto calibrated = call_script(main->web_view(), script(R"JS(
    $('[data-guide="tool-tool"]').click();
    (await wait(() => $('.tb-dropdown [data-action="open_page_config"]'))).click();
    const stage = await wait(() => $('[data-testid="anchor-last"]') && $('.board-calibration .stage'));
    await wait(() => $('.board-calibration .board-image').naturalWidth > 0);
    // The dialog slides in: wait until the stage stands still.
    const box = () => JSON.stringify(stage.getBoundingClientRect());
    await wait(async () => { const b = box(); await sleep(150); return b === box(); });
    const ev = (x, y, buttons) => ({ bubbles: true, cancelable: true, pointerId: 1, pointerType: 'mouse', isPrimary: true, button: 0, buttons, clientX: x, clientY: y });
    const at = (a) => { const r = stage.getBoundingClientRect(); return [r.left + (parseFloat(a.style.left) / 100) * r.width, r.top + (parseFloat(a.style.top) / 100) * r.height]; };
    const target = (fx, fy) => { const r = stage.getBoundingClientRect(); return [r.left + fx * r.width, r.top + fy * r.height]; };
    const moveAnchor = async (which, fx, fy) => {
      const a = $(`[data-testid="anchor-${which}"]`);
      const [sx, sy] = at(a).map(Math.round);
      const [tx, ty] = target(fx, fy).map(Math.round);
      a.dispatchEvent(new PointerEvent('pointerdown', ev(sx, sy, 1)));
      for (let i = 1; i <= 5; i++) {
        stage.dispatchEvent(new PointerEvent('pointermove', ev(sx + ((tx - sx) * i) / 5, sy + ((ty - sy) * i) / 5, 1)));
        await sleep(30);
      }
      stage.dispatchEvent(new PointerEvent('pointerup', ev(tx, ty, 0)));
      await sleep(50);
      a.focus();
      const nudge = (n, plus, minus) => { for (let i = 0; i < Math.abs(n); i++) a.dispatchEvent(new KeyboardEvent('keydown', { key: n > 0 ? plus : minus, bubbles: true, cancelable: true })); };
      const miss = () => { const [cx, cy] = at(a); const [ex, ey] = target(fx, fy); return { dx: cx - ex, dy: cy - ey }; };
      for (let round = 0; round < 5; round++) {
        const m = miss();
        if (Math.abs(m.dx) <= 0.5 && Math.abs(m.dy) <= 0.5) break;
        nudge(-Math.round(m.dx), 'ArrowRight', 'ArrowLeft');
        nudge(-Math.round(m.dy), 'ArrowDown', 'ArrowUp');
        await sleep(50);
      }
      return miss();
    };
    const out = { stage: stage.getBoundingClientRect().width };
    out.first = await moveAnchor('first', X0 / W, Y0 / H);
    out.last = await moveAnchor('last', (X0 + 8 * DX) / W, (Y0 + 9 * DY) / H);
    out.canSave = !$('[data-testid="calibration-save"]').disabled;
    return out;
  )JS"), std::chrono::seconds(30));
  ASSERT_TRUE(calibrated.has_value());
  auto rc = nlohmann::json::parse(*calibrated);
  // What is left after at most five rounds of arrow keys, in screen pixels. The script stops once
  // both axes are within 0.5, half of a one-pixel step; the bound of 0.75 leaves a little room.
  for (const char* a : {"first", "last"})
    for (const char* d : {"dx", "dy"}) EXPECT_LE(std::abs(rc[a][d].get<double>()), 0.75) << rc.dump();
  EXPECT_EQ(rc["canSave"], true) << rc.dump();
  // Taken before saving, which closes the dialog.
  snapshot(main, "skins-calibration-dialog");
  // The toast is read first because it goes away by itself. Positions are recorded once the pieces
  // have settled, in page coordinates together with the viewport size, for step 5 to find them in
  // the picture.
  auto saved = call_script(main->web_view(), script(R"JS(
    $('[data-testid="calibration-save"]').click();
    const out = {};
    out.message = await wait(() => messages().find((m) => m.startsWith('校准')));
    out.closed = !!(await wait(() => !$('[data-testid="board-calibration"]')));
    // The pieces glide to their new places.
    out.placed = !!(await wait(() => worstMiss() < 2.5));
    await sleep(400);
    out.miss = worstMiss();
    out.pieces = placed();
    out.view = { width: innerWidth, height: innerHeight };
    await wait(() => messages().length === 0);  // the toast would hide the top row
    return out;
  )JS"), std::chrono::seconds(30));
  ASSERT_TRUE(saved.has_value());
  auto rv = nlohmann::json::parse(*saved);
  EXPECT_EQ(rv["message"], "校准已保存，并写入皮肤图片") << rv.dump();
  EXPECT_EQ(rv["closed"], true);
  // The worst of all pieces on the board; step 5 samples just six of them.
  EXPECT_LT(rv["miss"].get<double>(), 2.5) << rv.dump();

  // 4. The image itself carries the calibration (read with the program's own reader), and
  //    it still decodes to the very pixels it had.
  auto stored = skins::board_image_config(dir, board_value);
  ASSERT_TRUE(stored.ok()) << stored.error();
  ASSERT_TRUE(stored->is_object()) << stored->dump();
  EXPECT_EQ((*stored)["width"], kW);
  EXPECT_EQ((*stored)["height"], kH);
  const double tolerance = 0.25;  // percent of the image: about two pixels
  // The margins end half a spacing outside the outer points, so that nine columns and ten rows
  // fill the rest. Left is 110 - 41 = 69 px or 7.67 %, right 900 - 766 - 41 = 93 px or 10.33 %,
  // top 80 - 45 = 35 px or 3.5 %, bottom 1000 - 890 - 45 = 65 px or 6.5 %. Check: 69 + 93 + 9 · 82
  // = 900.
  EXPECT_NEAR(percent((*stored)["left"]), 100.0 * (kX0 - kDx / 2.0) / kW, tolerance) << stored->dump();
  EXPECT_NEAR(percent((*stored)["right"]), 100.0 * (kW - kX0 - 8 * kDx - kDx / 2.0) / kW, tolerance) << stored->dump();
  EXPECT_NEAR(percent((*stored)["top"]), 100.0 * (kY0 - kDy / 2.0) / kH, tolerance) << stored->dump();
  EXPECT_NEAR(percent((*stored)["bottom"]), 100.0 * (kH - kY0 - 9 * kDy - kDy / 2.0) / kH, tolerance) << stored->dump();
  auto decoded = zentho::testing::decode_png(zentho::testing::file_bytes(dir / "resources" / "棋盘" / board_value));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->width, kW);
  EXPECT_EQ(decoded->height, kH);
  // Covers the alpha bytes too: writing the calibration may add data to the file but must not
  // scale or recolour the image.
  EXPECT_TRUE(decoded->rgba == board_px);

  // 5. In the window's picture each piece's colour is at its drawn point.
  const fs::path shot = fs::path(ZENTHO_BINARY_DIR) / "artifacts" / "ui" / "skins-calibrated-board.png";
  // The window must still look as it did when the positions were recorded; a move in between would
  // put the samples beside the pieces.
  snapshot(main, "skins-calibrated-board");
  auto picture = zentho::testing::decode_png(zentho::testing::file_bytes(shot));
  ASSERT_TRUE(picture.has_value());
  // Picture pixels per page pixel: 1 when the picture is as wide as the viewport, 2 when it is
  // twice as wide. The same factor serves both axes.
  const double scale = picture->width / rv["view"]["width"].get<double>();
  int checked = 0;
  for (const auto& p : rv["pieces"]) {
    const std::string at = p["at"];
    // Corners, centre file and points in between, all occupied in the starting position, so a
    // wrong offset as well as a wrong spacing shows.
    if (at != "0,0" && at != "4,0" && at != "7,2" && at != "4,6" && at != "4,9" && at != "8,9") continue;
    // Samples the drawn point (ex, ey), not the piece's own centre (cx, cy); a piece standing
    // elsewhere would leave paper or ink here.
    const int x = int(std::lround(p["ex"].get<double>() * scale)), y = int(std::lround(p["ey"].get<double>() * scale));
    // Guards the raw index into the pixels just below, hence ASSERT and not EXPECT.
    ASSERT_TRUE(x >= 0 && y >= 0 && x < picture->width && y < picture->height) << p.dump();
    const std::uint8_t* px = &picture->rgba[(std::size_t(y) * picture->width + x) * 4];
    const Rgb want = kColours.at(p["code"]);
    // The tolerance of 12 per channel allows for the scaling of the discs and is far smaller than
    // the distance between the colours.
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(int(px[c]), want[c], 12) << at << " " << p["code"] << " channel " << c;
    ++checked;
  }
  // Points not found are skipped silently in the loop, so the count makes sure that all six were
  // compared.
  EXPECT_EQ(checked, 6);

  // The program stops before the directory it works in is removed. The error_code overload does
  // not throw, so a failed clean-up does not fail the test.
  program.stop();
  std::error_code ec;
  fs::remove_all(dir, ec);
}
