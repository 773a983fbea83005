// The edit window ("编辑棋局信息") in the program's own web view at the sizes it gets on small
// screens, with a CJK default font: every field and both buttons can be reached, nothing is
// cut at the right. Screenshots
// go to build/artifacts/ui/.

#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <nlohmann/json.hpp>

#include "gui_program.h"
#include "platform/gui_harness.h"

using namespace zentho;
using namespace zentho::platform::testing;

namespace {

// Every field and both buttons inside the viewport once scrolled to, and no page wider than
// the window; answers the ones that are not.
constexpr const char* kCut = R"JS(
  await wait(() => $('[data-testid="editor-board"]'));
  // As on a desktop whose default font is a CJK one (wide average characters make wide inputs).
  if (!$('#cjk-default')) {
    const s = document.createElement('style');
    s.id = 'cjk-default';
    s.textContent = 'html, input, select, button { font-family: "Noto Sans Mono CJK SC", "Noto Serif CJK SC", sans-serif !important; }';
    document.head.append(s);
    await sleep(100);
  }
  const cut = [];
  if (document.documentElement.scrollWidth > innerWidth) cut.push('page ' + (document.documentElement.scrollWidth - innerWidth) + ' px wide');
  const reach = (el, name) => {
    el.scrollIntoView({ block: 'nearest', inline: 'nearest' });
    const r = el.getBoundingClientRect();
    const hit = document.elementFromPoint(Math.min(r.right - 2, innerWidth - 1), r.top + r.height / 2);
    if (r.right > innerWidth || r.bottom > innerHeight || r.width <= 0 || !(hit === el || el.contains(hit)))
      cut.push(name + ' ' + [r.left, r.top, r.right, r.bottom].map(Math.round).join(',') + ' ' + (hit ? hit.tagName + '.' + hit.className : 'none'));
  };
  for (const f of document.querySelectorAll('[data-field]')) reach(f, f.dataset.field);
  reach($('[data-testid="edit-confirm"]'), '确定');
  reach([...document.querySelectorAll('button')].find((b) => b.textContent.trim() === '取消'), '取消');
  return cut;
)JS";

}  // namespace

TEST(ToolWindowsGui, TheEditWindowCutsNothingAtTheSizesOfSmallScreens) {
  ASSERT_TRUE(platform::init_gtk()) << "no display (run under xvfb-run -a)";
  const auto dir = fresh_dir("tool-windows");
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  MainProgram p;
  ASSERT_EQ(start_main(p, {"zentho"}, dir.string()), "");
  auto asked = call_script(p.main->web_view(), page_script("", R"JS(
    const b = await wait(() => [...document.querySelectorAll('[data-testid="toolbar"] button')].find((b) => b.textContent === '编辑'));
    b.click();
    return true;
  )JS"));
  ASSERT_TRUE(asked.has_value());
  platform::Window* edit = nullptr;
  ASSERT_TRUE(pump_until([&] { return (edit = p.app.platform->find_window("editPage")) != nullptr; }, std::chrono::seconds(10)));
  ASSERT_TRUE(pump_until([&] { return page_loaded(edit->web_view()); }));
  GtkWindow* window = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(edit->web_view())));
  // As asked for; within a 1366 × 768 screen's work area; within a 1200 × 700 one.
  for (auto [w, h] : {std::pair{960, 744}, std::pair{960, 702}, std::pair{960, 640}}) {
    gtk_window_resize(window, w, h);
    ASSERT_TRUE(pump_until(
        [&] {
          auto size = call_script(edit->web_view(), "return innerWidth + 'x' + innerHeight;");
          return size && *size == "\"" + std::to_string(w) + "x" + std::to_string(h) + "\"";
        },
        std::chrono::seconds(10)))
        << w << " x " << h;
    auto cut = call_script(edit->web_view(), page_script("", kCut), std::chrono::seconds(20));
    ASSERT_TRUE(cut.has_value());
    EXPECT_EQ(nlohmann::json::parse(*cut), nlohmann::json::array()) << w << " x " << h << ": " << *cut;
    snapshot(edit, "edit-window-" + std::to_string(w) + "x" + std::to_string(h));
  }
}
