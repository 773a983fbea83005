// The page shown until the front end's compiled-in asset table is linked in: it asks for
// the files of the command line and shows those that arrive later.
#include "app/program/app_setup.h"

namespace zentho::app {

std::shared_ptr<const platform::AssetSource> stand_in_assets() {
  auto assets = std::make_shared<platform::MapAssetSource>();
  assets->add("/index.html", R"HTML(<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>Zentho</title>
<style>
  * { margin: 0; padding: 0; box-sizing: border-box; }
  html, body { height: 100%; background: #f3ead8; color: #4a2f1b; font-family: "Noto Sans CJK SC", sans-serif; }
  main { height: 100%; display: flex; flex-direction: column; align-items: center; justify-content: center; gap: 16px; }
  h1 { font-size: 56px; letter-spacing: 4px; }
  ul { list-style: none; font-size: 16px; text-align: center; }
</style></head>
<body><main><h1>Zentho 象棋</h1><ul id="files"></ul></main>
<script>
  const Z = window.__ZENTHO__;
  function show(list) {
    const ul = document.getElementById('files');
    for (const p of list || []) { const li = document.createElement('li'); li.textContent = p; ul.appendChild(li); }
  }
  Z.invoke('get_pending_files', {}).then(show).catch(() => {});
  Z.listen('open-file', (e) => show(e.payload));
</script></body></html>)HTML");
  return assets;
}

}  // namespace zentho::app
