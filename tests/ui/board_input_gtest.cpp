// The board page under a user's hand, in the program as it starts (run under xvfb-run):
// openbox manages the window, the pointer and the keyboard are driven through XTest, so GTK
// shows its real tooltips and WebKit places the caret where the button went down. With the
// CJK fonts of tools/apt-packages.txt installed, every control draws with the page's font.
// Screenshots go to build/artifacts/ui/.

#include <gtest/gtest.h>

#include <fstream>

#include "gui_program.h"
#include "platform/gui_harness.h"
#include "real_input.h"

using namespace zentho;
using namespace zentho::platform::testing;
namespace fs = std::filesystem;

namespace {

class BoardInputGui : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::init_gtk()) << "no display (run under xvfb-run -a)";
    ASSERT_TRUE(wm_.started()) << "openbox is missing (tools/apt-packages.txt)";
    dir_ = fresh_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A record folder for the manager: a folder and a game.
    ::setenv("ZENTHO_RESOURCE_DIR", dir_.c_str(), 1);
    const fs::path root = dir_ / "resources" / "棋谱";
    fs::create_directories(root / "甲组");
    std::ofstream(root / "散局.pgn") << "[Event \"练习\"]\n[Format \"ICCS\"]\n\n1. h2e2 h9g7 *\n";
    ASSERT_EQ(start_main(p_, {"zentho"}, dir_.string()), "");
    ASSERT_TRUE(xtest_available()) << "the display has no XTest";
    view_ = p_.main->web_view();
    GtkWindow* top = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view_)));
    gtk_window_present(top);
    // The window has the keyboard before anything opens, as a user's window does: a dialog that
    // focuses its first field then gets no second focus event from the click into that field.
    focus_window(view_);
    // The board's toolbar is drawn and the page has taken its place on the screen.
    ASSERT_TRUE(element_rect(view_, "[data-guide=\"tool-tool\"]").has_value());
    pump_for(std::chrono::milliseconds(500));
  }
  void TearDown() override { p_.stop(); }

  std::optional<std::string> script(const std::string& body) { return call_script(view_, page_script("", body)); }
  Rect rect(const std::string& selector) {
    auto r = element_rect(view_, selector);
    EXPECT_TRUE(r.has_value()) << "no " << selector;
    return r.value_or(Rect{});
  }
  // Rests the pointer where it is for longer than GTK waits before it shows a tooltip.
  std::vector<std::string> rest_and_read_tooltips() {
    pump_for(std::chrono::milliseconds(1500));
    return visible_tooltips();
  }

  WindowManager wm_;
  fs::path dir_;
  MainProgram p_;
  WebKitWebView* view_ = nullptr;
};

// A toolbar menu opened by a click shows its entries with no tooltip over them: none that GTK
// draws for WebKit (it drew the opener's, chosen at the pointer's last move, over the first
// entry when the pointer rested after a quick click) and none of the page's own.
TEST_F(BoardInputGui, NoTooltipCoversAnOpenMenu) {
  const Rect bar = rect(".board-toolbar");
  const auto close_menu = [&] {
    click_at(view_, bar.x + bar.w - 6, bar.y + bar.h + 300);
    return pump_until([&] { return script("return !document.querySelector('.tb-dropdown');") == "true"; });
  };
  const auto page_tip = [&] { return script("const t = document.querySelector('.zt-tip'); return t && t.style.display === 'block' ? t.textContent : '';"); };
  const std::vector<std::string> none;
  for (const std::string menu : {"tool", "help"}) {
    SCOPED_TRACE(menu);
    const Rect b = rect("[data-guide=\"tool-" + menu + "\"]");
    // A quick click: the pointer arrives and presses at once.
    click_at(view_, b.cx(), b.cy());
    const Rect first = rect(".tb-dropdown .tb-item");
    ASSERT_GT(first.w, 0);
    EXPECT_EQ(rest_and_read_tooltips(), none) << "after a quick click, the pointer on the button";
    EXPECT_EQ(page_tip(), "\"\"");
    snapshot(p_.main, "board-input-menu-" + menu);
    pointer_to(view_, first.x + 12, first.cy());
    EXPECT_EQ(rest_and_read_tooltips(), none) << "over the first entry";
    EXPECT_EQ(page_tip(), "\"\"");
    ASSERT_TRUE(close_menu());
    // A slow one: the button's tooltip shows first, then the click takes it away for good.
    pointer_to(view_, b.cx() + 3, b.cy());
    ASSERT_TRUE(pump_until([&] { return page_tip() != "\"\""; }, std::chrono::seconds(5))) << "no tooltip over the closed button";
    snapshot(p_.main, "board-input-tooltip-" + menu);
    button(1);
    EXPECT_EQ(rest_and_read_tooltips(), none) << "after a slow click, the pointer on the button";
    EXPECT_EQ(page_tip(), "\"\"");
    ASSERT_TRUE(close_menu());
  }
}

// The record manager's file and folder context menus and its colour panel: no tooltip over
// them, and the panel closes on a click elsewhere.
TEST_F(BoardInputGui, NoTooltipCoversTheManagersMenusAndItsPanelCloses) {
  const Rect tab = rect(".modern-tab:nth-child(2)");
  click_at(view_, tab.cx(), tab.cy());
  const auto page_tip = [&] { return script("const t = document.querySelector('.zt-tip'); return t && t.style.display === 'block' ? t.textContent : '';"); };
  const std::vector<std::string> none;
  for (const std::string name : {"散局.pgn", "甲组"}) {
    SCOPED_TRACE(name);
    const auto row = settled_rect(view_, ".fm-row .fm-name[data-tip=\"" + name + "\"]");
    ASSERT_TRUE(row.has_value()) << "no row " << name;
    // The name's tooltip shows when the pointer rests on it...
    pointer_to(view_, row->x + 8, row->cy());
    ASSERT_TRUE(pump_until([&] { return page_tip() == nlohmann::json(name).dump(); }, std::chrono::seconds(5)));
    // ...and not over the menu a right click there opens.
    button(3);
    const Rect first = rect(".fm-menu > .fm-menu-item");
    ASSERT_GT(first.w, 0);
    EXPECT_EQ(rest_and_read_tooltips(), none);
    EXPECT_EQ(page_tip(), "\"\"");
    snapshot(p_.main, "board-input-manager-menu-" + std::string(name == "甲组" ? "folder" : "file"));
    pointer_to(view_, first.x + 10, first.cy());
    EXPECT_EQ(rest_and_read_tooltips(), none);
    EXPECT_EQ(page_tip(), "\"\"");
    type_key(XK_Escape);
    ASSERT_TRUE(pump_until([&] { return script("return !document.querySelector('.fm-menu');") == "true"; }));
  }
  const Rect theme = rect("[data-guide=\"manager-theme\"]");
  click_at(view_, theme.cx(), theme.cy());
  ASSERT_GT(rect(".fm-theme-panel").w, 0);
  EXPECT_EQ(rest_and_read_tooltips(), none);
  EXPECT_EQ(page_tip(), "\"\"");
  snapshot(p_.main, "board-input-manager-theme");
  // A click on the list's empty part.
  const Rect list = rect(".fm-content");
  click_at(view_, list.x + list.w - 20, list.y + list.h - 20);
  EXPECT_TRUE(pump_until([&] { return script("return !document.querySelector('.fm-theme-panel');") == "true"; }))
      << "the colour panel stayed open through a click elsewhere";
}

// An untitled game's name field is empty with "默认名称" as its grey placeholder: clicks at
// its end and typing give just what was typed.
TEST_F(BoardInputGui, TheSaveDialogsNameIsAPlaceholder) {
  const Rect save = rect("[data-guide=\"tool-save\"]");
  click_at(view_, save.cx(), save.cy());
  const auto settled = settled_rect(view_, "input[data-testid=\"save-name\"]");
  ASSERT_TRUE(settled.has_value());
  const Rect field = *settled;
  EXPECT_EQ(script("return [document.querySelector('input[data-testid=\"save-name\"]').value, document.querySelector('input[data-testid=\"save-name\"]').placeholder];"),
            R"(["","默认名称"])");
  // Twice (apart, not a double click), as a player does who wants the caret after the text.
  click_at(view_, field.x + field.w - 6, field.cy());
  pump_for(std::chrono::milliseconds(800));
  click_at(view_, field.x + field.w - 6, field.cy());
  type_text("abc");
  ASSERT_TRUE(pump_until([&] { return script("return document.querySelector('input[data-testid=\"save-name\"]').value.endsWith('c');") == "true"; },
                         std::chrono::seconds(5)));
  EXPECT_EQ(script("return document.querySelector('input[data-testid=\"save-name\"]').value;"), "\"abc\"");
  snapshot(p_.main, "board-input-save-name");
}

// Buttons, fields, links, menu rows and Element Plus's parts draw with the page's font: a probe
// text inside each takes the same room as in the page itself, so no control falls back to
// another of the installed CJK fonts.
TEST_F(BoardInputGui, EveryControlDrawsWithThePagesFont) {
  const Rect tool = rect("[data-guide=\"tool-tool\"]");
  click_at(view_, tool.cx(), tool.cy());
  ASSERT_GT(rect(".tb-dropdown .tb-item").w, 0);
  const auto got = script(R"JS(
    // One probe per kind of control; the page's own text is the reference.
    const fields = document.createElement('div');
    fields.innerHTML = '<input id="probe-input" value="x"><textarea id="probe-area"></textarea><a id="probe-link" href="#">x</a><select id="probe-select"><option>x</option></select>';
    document.body.appendChild(fields);
    const places = {
      'toolbar button': document.querySelector('.tb-btn'),
      'menu row': document.querySelector('.tb-dropdown .tb-item'),
      'board select': document.querySelector('#app select'),
      input: document.getElementById('probe-input'),
      textarea: document.getElementById('probe-area'),
      link: document.getElementById('probe-link'),
      select: document.getElementById('probe-select'),
    };
    const probe = (host, asWrapper) => {
      const s = document.createElement('span');
      s.textContent = '棋谱转换插件管理Ag';
      s.style.cssText = 'display:inline-block;line-height:normal;font-size:20px;white-space:nowrap;position:absolute;left:0;top:0';
      if (asWrapper) {
        // Fields hold no children: the probe takes their computed font.
        s.style.fontFamily = getComputedStyle(host).fontFamily;
        document.body.appendChild(s);
      } else host.appendChild(s);
      const r = s.getBoundingClientRect();
      s.remove();
      return [Math.round(r.width), Math.round(r.height)];
    };
    const ref = probe(document.body, false);
    const out = {};
    for (const [name, el] of Object.entries(places)) {
      if (!el) { out[name] = 'missing'; continue; }
      const fam = getComputedStyle(el).fontFamily;
      const size = probe(el, ['INPUT', 'TEXTAREA', 'SELECT'].includes(el.tagName));
      if (fam !== getComputedStyle(document.body).fontFamily || size[0] !== ref[0] || size[1] !== ref[1])
        out[name] = fam + ' ' + size.join('×') + ' (page ' + ref.join('×') + ')';
    }
    fields.remove();
    return out;
  )JS");
  EXPECT_EQ(got, "{}");
  snapshot(p_.main, "board-input-fonts");
}

}  // namespace
