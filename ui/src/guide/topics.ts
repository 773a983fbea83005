// The manual's topics, compiled in: 35 topics in 7 sections, in reading order.

export type DemoKind = 'map' | 'branch' | 'transfer' | 'calibration'

export interface GuideSection { id: string; title: string }
export interface GuideStep { title: string; text: string }
export interface GuideTopic {
  id: string
  group: string
  title: string
  time: string
  keywords?: string[]
  summary: string
  location?: string[]
  demo?: DemoKind
  warnings?: string[]
  table?: { headers: string[]; rows: string[][] }
  steps?: GuideStep[]
  tips?: string[]
  result?: string
  related?: string[]
}

export const SECTIONS: GuideSection[] = [
  { id: 'start', title: '从这里开始' },
  { id: 'record', title: '打谱与变招' },
  { id: 'analysis', title: '分析与推演' },
  { id: 'library', title: '整理和查找棋谱' },
  { id: 'appearance', title: '让界面更顺手' },
  { id: 'tools', title: '导入、分享与转换' },
  { id: 'reference', title: '速查与常见问题' },
]

const s = (title: string, text: string): GuideStep => ({ title, text })

export const TOPICS: GuideTopic[] = [
  {
    id: 'welcome', group: 'start', title: '第一次用Zentho，从哪里开始？', time: '1 分钟', demo: 'map',
    summary: 'Zentho 有两块工作区：上方的棋盘标签用来打谱和分析，「棋谱管理」标签用来整理文件夹和棋库。',
    location: ['窗口顶部的标签栏：「打谱」「棋谱管理」和每盘打开的棋', '标签栏最右的「＋」：新建一盘空白棋'],
    steps: [
      s('先分清浏览和修改', '翻看着法、切换变着只是浏览，不会改动棋谱；在棋盘上走子、写注释才是修改，标签上会出现 ✏️。'),
      s('一盘棋一个标签', '从管理区或「打开」读入的每盘棋都有自己的标签，互不影响。'),
      s('需要时新建标签', '点标签栏的「＋」得到一盘空白棋，录完再保存。'),
    ],
    tips: ['不确定时先只浏览，标签上没有 ✏️ 就说明什么都没改。'],
    result: '你知道棋盘标签和棋谱管理各管什么，也知道怎样开一个新标签。',
    related: ['first-game', 'library'],
  },
  {
    id: 'first-game', group: 'start', title: '五分钟：录入并保存第一盘棋', time: '5 分钟',
    summary: '新建一个标签，在棋盘上走几步，核对着法，填上棋局信息，再保存到棋谱文件夹或棋库。',
    location: ['标签栏「＋」', '棋盘右侧的着法列表', '顶部工具栏「编辑」「保存」'],
    steps: [
      s('新建标签', '点标签栏的「＋」，得到「新象棋N」。'),
      s('走子', '点一下棋子再点目标点，或直接拖动；不合规则的走法不会被接受。'),
      s('核对着法', '右侧着法列表逐步显示中文记谱，点其中一步可以跳回去看。'),
      s('填写棋局信息', '工具栏「编辑」里填写红方、黑方、赛事和结果。'),
      s('第一次保存', '点「保存」，在对话框里选文件夹或棋库，输入名称后确认。'),
    ],
    result: '棋谱出现在你选的文件夹或棋库里，标签上的 ✏️ 消失。',
    related: ['open-save', 'browse'],
  },
  {
    id: 'open-save', group: 'record', title: '打开、保存、另存为，怎么选？', time: '3 分钟',
    summary: '打开只读入棋谱；保存写回原处；另存为换一个位置或格式保存，原文件保持不变。',
    location: ['顶部工具栏「打开」「保存」「另存为」', '关闭标签或退出程序时的询问'],
    warnings: ['有些格式不能保存变着：存成这些格式时只保留主线。需要变着请存为 zt 或放进 ZTL 棋库。'],
    table: {
      headers: ['操作', '写到哪里', '原文件'],
      rows: [
        ['打开', '不写入', '不变'],
        ['保存', '原文件或原棋库条目', '被更新'],
        ['另存为', '你新选的位置', '不变'],
      ],
    },
    steps: [
      s('打开', '工具栏「打开」选择文件，或把文件拖到窗口上。'),
      s('保存', '已有位置的棋谱直接写回；新棋谱会弹出保存对话框。'),
      s('另存为', '想保留原件时用它，换文件夹、棋库或格式。'),
      s('关闭时的询问', '有未保存的修改时，关闭标签或退出程序会先问你要不要保存。'),
    ],
    result: '你能根据要不要保留原件，在保存和另存为之间选对。',
    related: ['formats', 'readonly'],
  },
  {
    id: 'browse', group: 'record', title: '快速翻看棋谱与自动播放', time: '2 分钟',
    summary: '用导航按钮或方向键逐步翻看，点着法列表直接跳转，在分岔处选择要走的变着，还可以自动播放。',
    location: ['棋盘下方的导航栏：开局、上一步、下一步、终局、变着', '着法列表与变着列表'],
    steps: [
      s('跳到某一步', '在着法列表里点那一步，棋盘立即显示该局面。'),
      s('在分岔处选线', '出现变着时，变着列表列出各条线，点一条就沿它继续。'),
      s('自动播放', '打开自动播放后棋谱按设定的速度一步步前进，可随时停下。'),
      s('上一局与上一步', '「上一步」在本局内后退一着；「上一局」「下一局」换到同一文件夹或棋库里的相邻棋谱。'),
    ],
    tips: ['← → 键翻步，Home / End 到开局和本线终局。'],
    related: ['variations', 'shortcuts'],
  },
  {
    id: 'variations', group: 'record', title: '走错了？保留原走法，再加一种变化', time: '3 分钟', demo: 'branch',
    keywords: ['变招', '变着', '分支', '分岔', '另一种走法'],
    summary: '回到分岔的那一步，直接走另一着，原来的着法不会被覆盖，而是多出一条变着。',
    location: ['棋盘下方「变着」按钮', '着法区下方的变着列表'],
    steps: [
      s('回到分岔', '点着法列表中分岔前的那一步，或用「变着」按钮跳回上一个分岔。'),
      s('走另一着', '在棋盘上直接走出新的着法，它成为新的一条变着。'),
      s('切换线路', '在变着列表里点另一条，棋盘沿那条线显示。'),
      s('调整顺序', '变着列表里可以把一条变着上移或下移，第一条就是主线。'),
      s('保存', '变着只有存为 zt 或放进 ZTL 棋库才能完整保留。'),
    ],
    result: '原走法还在，旁边多了一条你的变化。',
    related: ['delete-moves', 'browse'],
  },
  {
    id: 'delete-moves', group: 'record', title: '删除着法前，先弄清会删掉什么', time: '2 分钟',
    summary: '删除某一步会同时删掉它后面的所有着法和挂在后面的变着。',
    location: ['棋盘右侧「变着」区的「删除此步及后续」', '「本步」变着后的 ×：只删这一条变着'],
    warnings: ['删除一步 = 删掉这一步以及之后的整段，包括其中的变着。'],
    steps: [
      s('先定位', '在着法列表里点中要删除的那一步，确认后面的着法都不再需要。'),
      s('再删除', '点「变着」区的「删除此步及后续」，在提示里点「删除」；不满意可以不保存直接关闭标签。'),
    ],
    related: ['variations'],
  },
  {
    id: 'notes', group: 'record', title: '给某一步写注释和插入链接', time: '2 分钟',
    summary: '每一步都可以有自己的注释，开局局面也可以写一段总评，注释里还能放链接。',
    location: ['棋盘右侧的「注释」区和它的「编辑」'],
    steps: [
      s('选中一步', '在着法列表里点那一步，注释区显示这一步的注释。'),
      s('写注释', '点「注释」旁的「编辑」，输入后点「保存」（「取消」放弃这次修改），内容属于当前这一步。'),
      s('开局注释', '回到开局局面再写，就是整盘棋的总评。'),
      s('插入链接', '注释里可以放网址链接，点击时在浏览器中打开。'),
    ],
    related: ['first-game'],
  },
  {
    id: 'edit-position', group: 'record', title: '从残局开始：编辑起始局面和轮走方', time: '3 分钟',
    summary: '在编辑窗口里摆出任意起始局面，并指定由哪一方先走。',
    location: ['顶部工具栏「编辑」'],
    steps: [
      s('打开编辑', '工具栏「编辑」打开编辑窗口。'),
      s('摆子', '从棋子栏拖子到棋盘，拖出棋盘即移除。'),
      s('选轮走方', '选红先或黑先，确认后回到棋盘。'),
    ],
    warnings: ['改起始局面会清掉原来的着法。'],
    related: ['fen'],
  },
  {
    id: 'move-tree', group: 'record', title: '文字棋步和节点树，哪种更适合我？', time: '2 分钟',
    summary: '文字列表适合顺着读主线；节点树把所有变着画成分支，适合看复杂的变化。',
    location: ['着法区的列表 / 树切换'],
    steps: [
      s('列表', '一行一回合，变着在分岔处另列。'),
      s('节点树', '每个着法是一个节点，Ctrl+滚轮缩放。'),
    ],
    related: ['variations'],
  },
  {
    id: 'engine-setup', group: 'analysis', title: '用自带引擎分析，或换上自己的引擎', time: '3 分钟',
    summary: 'Zentho 自带引擎，装好就能分析；想用别的引擎，在设置的「引擎设置」里添加。云库查的是网上的着法库，不需要本地引擎。',
    location: ['「设置」窗口 → 引擎设置'],
    steps: [
      s('直接分析', '没有添加引擎时用自带的引擎，引擎设置的列表里显示为「默认引擎」。'),
      s('换用自己的引擎', '在引擎设置里点「添加」，选择引擎程序，设好思考方式后「保存」；关闭设置窗口后生效。'),
      s('引擎与云库', '引擎在你电脑上计算；云库查询联网的着法数据库。'),
    ],
    related: ['analysis'],
  },
  {
    id: 'analysis', group: 'analysis', title: '看推荐，还是让引擎替我走？', time: '3 分钟',
    summary: '分析只给出推荐，不改棋谱；让引擎执红或执黑、采用推荐着法、使用云库着法会把着法加进棋谱。',
    location: ['顶部工具栏右侧的分析按钮（提示「分析棋局」）', '「引擎分析」区的开始、引擎持红 / 引擎持黑'],
    table: {
      headers: ['操作', '会不会加着法'],
      rows: [
        ['开始分析', '不会，只显示推荐'],
        ['引擎持红 / 持黑', '会，引擎替那一方走'],
        ['立即出招', '会'],
        ['云库着法', '点选后会'],
      ],
    },
    steps: [
      s('开始分析', '点工具栏的分析按钮或「引擎分析」区的「开始」，分析区出现引擎输出。'),
      s('停止分析', '再点一次分析按钮（提示变为「停止」）即停止。'),
    ],
    related: ['engine-setup', 'arrows', 'sandbox'],
  },
  {
    id: 'arrows', group: 'analysis', title: '棋盘上的箭头分别表示什么？', time: '2 分钟',
    summary: '棋盘上有三种箭头：变着箭头、引擎推荐箭头和你手画的箭头，各有开关。',
    location: ['棋盘', '设置里的箭头开关'],
    table: {
      headers: ['箭头', '含义', '开关'],
      rows: [
        ['变着箭头', '当前局面之后的各条变着', '设置中可关'],
        ['引擎箭头', '分析时引擎推荐的着法', '设置中可关'],
        ['手画箭头', 'Shift+左键拖动画出', 'Esc 清除'],
      ],
    },
    related: ['analysis'],
  },
  {
    id: 'sandbox', group: 'analysis', title: '只想试走，不想改动原谱', time: '2 分钟',
    summary: '沙盘推演从当前局面打开一块独立棋盘，怎么走都不会改动原来的棋谱。',
    location: ['顶部工具栏右侧的沙盘推演按钮（提示「沙盘推演」）'],
    steps: [
      s('打开沙盘', '点「沙盘推演」，弹出一块从当前局面开始的棋盘。'),
      s('随意试走', '双方都可以走，可以悔棋、重置和翻转。'),
      s('复制局面', '需要时复制 FEN，关闭后原谱毫无变化。'),
    ],
    result: '原棋谱的着法和 ✏️ 标记都没有变化。',
    related: ['analysis', 'fen'],
  },
  {
    id: 'library', group: 'library', title: '文件夹、ZTL、CBL 到底有什么区别？', time: '3 分钟',
    summary: '文件夹装单个棋谱文件；ZTL 棋库是一个文件里装多盘棋；CBL 是只读的外来棋库。三种视图和左树帮你浏览它们。',
    location: ['「棋谱管理」标签', '右上角的图标 / 列表 / 目录视图按钮'],
    table: {
      headers: ['容器', '装什么', '能否保存进去'],
      rows: [
        ['文件夹', '单个棋谱文件和棋库', '能'],
        ['ZTL 棋库', '多盘 zt 棋谱', '能'],
        ['CBL 棋库', '外来的多盘棋谱', '不能，只读'],
      ],
    },
    steps: [
      s('切换视图', '图标、列表、目录三种视图只改变显示方式。'),
      s('左树导航', '目录视图左侧是文件夹树，可以筛选。'),
      s('管理配色', '不同容器用不同颜色区分，配色可在主题里换。'),
    ],
    related: ['selection', 'readonly'],
  },
  {
    id: 'selection', group: 'library', title: '多选、拖动和删除：先选对再操作', time: '3 分钟',
    summary: 'Ctrl+点击多选、框选、Ctrl+A 全选；拖动到文件夹即移动；删除前会确认。',
    location: ['棋谱管理的文件区'],
    steps: [
      s('选中与当前目录', '选中的是要操作的项目，当前目录是你所在的位置，两者不同。'),
      s('多选', 'Ctrl+点击逐个加减，空白处拖出方框框选。'),
      s('混合选择', '同时选了文件和棋库时，菜单只列出对所有项目都适用的操作。'),
      s('拖动', '拖到文件夹上就是移动。'),
      s('删除', 'Delete 键先询问，确认后才删除。'),
    ],
    warnings: ['删除前看清选中了几项。'],
    related: ['transfer'],
  },
  {
    id: 'import', group: 'library', title: '把已有棋谱整理进Zentho', time: '3 分钟',
    summary: '把电脑里已有的棋谱文件导入到文件夹或棋库中。',
    location: ['棋谱管理右键菜单「导入」'],
    steps: [
      s('选目标', '先进入要放的文件夹或棋库。'),
      s('导入', '右键「导入」选择文件，导入后可以建立索引以便搜索。'),
    ],
    related: ['index'],
  },
  {
    id: 'transfer', group: 'library', title: '添加、移动、复制，选哪个不会丢原件？', time: '3 分钟', demo: 'transfer',
    summary: '添加和复制都保留原件；移动会把原件从原来的位置拿走。',
    location: ['棋谱管理右键菜单「添加到棋库」「移动到棋库」「复制」「剪切」'],
    steps: [
      s('添加', '把棋谱复制一份加入目标棋库，原处仍在。'),
      s('移动', '加入目标后从原处删除。'),
      s('复制 / 剪切再粘贴', '在文件夹之间使用，剪切等于移动。'),
    ],
    related: ['selection'],
  },
  {
    id: 'properties', group: 'library', title: '改标题、改文件名和批量修补资料', time: '4 分钟',
    summary: '标题是棋谱里记的名字，文件名是磁盘上的名字；属性窗口改资料，批量属性可用模板一次改多盘。',
    location: ['右键菜单「属性」「批量属性」'],
    steps: [
      s('标题和文件名', '棋库里的棋谱以标题命名；单个文件改名只改文件名。'),
      s('属性', '右键「属性」查看和修改红方、黑方、赛事等。'),
      s('批量修补', '选中多盘棋后用模板一次填写，例如 {red_player}-{date}。'),
    ],
    related: ['search'],
  },
  {
    id: 'search', group: 'library', title: '找棋手、比赛或某一个局面', time: '3 分钟',
    summary: '管理区可以按文件名搜索，也可以按红方、黑方、赛事等条件筛选；高级搜索窗口能搜遍整个索引。',
    location: ['棋谱管理上方的搜索栏', '高级搜索窗口'],
    steps: [
      s('文件名搜索', '在搜索框输入文字。'),
      s('条件筛选', '填写红方、黑方、赛事或结果。'),
      s('范围', '「范围」限定在某几个文件夹内搜索。'),
      s('放宽条件', '找不到时先清掉一两个条件再试。'),
      s('索引', '条件搜索依赖索引，新放进的棋谱要先同步。'),
    ],
    related: ['position-search', 'index'],
  },
  {
    id: 'position-search', group: 'library', title: '这盘棋的局面，别的棋谱里出现过吗？', time: '2 分钟',
    summary: '在棋盘上按 Ctrl+S，用当前局面去搜索所有棋谱。',
    location: ['棋盘右键菜单「按当前局面搜索」', '快捷键 Ctrl+S'],
    related: ['search', 'fen'],
  },
  {
    id: 'fen', group: 'library', title: '不会写 FEN，也能摆局面来搜索', time: '3 分钟',
    summary: 'FEN 是用一行文字记下一个局面的方法；FEN 生成器让你摆子得到它。',
    location: ['FEN 生成器窗口'],
    steps: [
      s('什么是 FEN', '一行文字记录每个棋子的位置和轮走方。'),
      s('用生成器', '在生成器里摆子，得到的 FEN 可直接用于搜索。'),
    ],
    related: ['position-search'],
  },
  {
    id: 'index', group: 'library', title: '什么时候用增量同步，什么时候全量重建？', time: '2 分钟',
    summary: '平时用增量同步，只处理改动过的文件；索引出错或升级后用全量重建。',
    location: ['棋谱管理的同步按钮'],
    related: ['search'],
  },
  {
    id: 'readonly', group: 'library', title: '为什么 CBL／CBR 看得见，却不能保存回去？', time: '2 分钟',
    summary: 'CBL 和 CBR 是外来的只读格式，可以打开查看，但修改后要另存为 zt 或 ZTL。',
    location: ['右键菜单的转换项'],
    steps: [s('转换', '用右键菜单把它们转换为 zt 或 ZTL 后再整理。')],
    related: ['formats', 'open-save'],
  },
  {
    id: 'appearance', group: 'appearance', title: '字太小、棋子太大、颜色不舒服怎么办？', time: '2 分钟',
    summary: '在设置里调整棋子大小和动画、背景、字体，在管理区调整列表的列。',
    location: ['「设置」窗口', '棋谱管理列表的列头'],
    related: ['skins', 'layout'],
  },
  {
    id: 'calibration', group: 'appearance', title: '让棋子对准棋盘：只调两个交点', time: '3 分钟', demo: 'calibration',
    keywords: ['校准', '对齐', '不对齐', '棋子不对齐', '偏移'],
    summary: '棋子和棋盘线对不齐时，只要把左上和右下两个基准点对准交点，其余的会均匀排好。',
    location: ['皮肤设置 → 校准'],
    steps: [
      s('对准左上', '把左上基准拖到左上角交点。'),
      s('对准右下', '把右下基准拖到右下角交点。'),
      s('微调', '方向键移 1 像素，Shift+方向键移 5 像素。'),
    ],
    related: ['skins'],
  },
  {
    id: 'skins', group: 'appearance', title: '下载皮肤后，为什么没有马上换上？', time: '2 分钟',
    summary: '下载只是安装皮肤，还要在皮肤列表里选中它才会换上；皮肤目录有缓存。',
    location: ['设置 → 皮肤'],
    related: ['calibration'],
  },
  {
    id: 'layout', group: 'appearance', title: '调整分栏，让棋盘和注释都有空间', time: '2 分钟',
    summary: '标准视图和沉浸视图可切换，分隔条可拖动，布局会被记住。',
    location: ['工具栏「视图」', '面板之间的分隔条'],
    related: ['appearance'],
  },
  {
    id: 'clipboard', group: 'tools', title: '从网页、文字或棋图快速装载一盘棋', time: '3 分钟',
    summary: 'Ctrl+V 把剪贴板里的棋图、FEN、UBB 或文字棋谱装到棋盘上。',
    location: ['棋盘上按 Ctrl+V', '棋盘右键菜单「粘贴棋谱/棋图」'],
    steps: [
      s('复制', '在网页或文档里复制一盘棋的文字、FEN 或 UBB，或复制一张棋图。'),
      s('粘贴', '回到棋盘按 Ctrl+V，或在棋盘上点右键选「粘贴棋谱/棋图」。'),
      s('核对', '认出的棋谱在棋盘上打开，先核对着法再保存。'),
    ],
    related: ['export'],
  },
  {
    id: 'export', group: 'tools', title: '把棋谱、棋图或 GIF 分享出去', time: '3 分钟',
    summary: '可以复制局面、导出整盘棋谱，或者生成 GIF 动图分享。',
    location: ['棋盘右键菜单：复制 FEN、复制 UBB（DhtmlXQ）、复制棋盘图片、制作gif', '顶部工具栏「另存为」'],
    steps: [
      s('复制局面', '棋盘上点右键选「复制 FEN」（或按 Alt+C），也可以「复制棋盘图片」。'),
      s('复制整盘棋', '右键选「复制 UBB（DhtmlXQ）」，贴到支持 UBB 的网页或论坛。'),
      s('导出文件', '工具栏「另存为」，选好文件夹和文件类型（zt、xqf、pgn、dxq）后保存。'),
      s('生成 GIF', '右键选「制作gif」，设好选项后开始，得到走子动图。'),
    ],
    related: ['clipboard', 'downloads'],
  },
  {
    id: 'conversion', group: 'tools', title: '格式转换、注释清洗和 GIF 识别', time: '4 分钟',
    summary: '转换窗口把棋谱批量转成别的格式、清洗注释，也能识别 GIF 棋谱。',
    location: ['顶部工具栏「工具」→「棋谱转换」'],
    steps: [
      s('格式转换', '在「格式转换」页添加文件或文件夹，选输出格式，点「开始转换」。'),
      s('注释清洗', '在「注释清洗」页选择注释文件，点「执行清洗转换」。'),
      s('GIF 识别', '在「GIF 识别」页选择 GIF 图片和输出格式，点「开始转换」；识别不了时窗口里会留下原因和出错的文件。'),
    ],
    related: ['formats'],
  },
  {
    id: 'downloads', group: 'tools', title: '下载更多棋谱、检查软件更新', time: '2 分钟',
    summary: '棋谱下载正在改进中；检查更新前会提醒保存；秀棋谱打开外部分享页面；设置文件不要手动乱改。',
    location: ['顶部工具栏「工具」→「检查更新」「秀棋谱」「查看配置」', '棋谱管理的「更多棋谱下载」'],
    steps: [
      s('下载棋谱', '「棋谱管理」里的「更多棋谱下载」还在改进中，暂时只会提示。'),
      s('检查更新', '「工具」→「检查更新」；更新前会提醒保存未保存的棋谱。'),
      s('秀棋谱', '「工具」→「秀棋谱」打开外部的分享页面；这个版本没有设置分享页面时会直接说明。'),
      s('查看配置', '「工具」→「查看配置」可以查看设置，不熟悉时不要修改。'),
    ],
    warnings: ['更新前先保存所有棋谱。', '不熟悉时不要直接编辑设置文件。'],
    related: ['export'],
  },
  {
    id: 'formats', group: 'reference', title: '格式速查：用什么保存最省心？', time: '2 分钟',
    summary: '想保留变着和注释，用 zt 或 ZTL 棋库。',
    table: {
      headers: ['格式', '变着', '能否保存'],
      rows: [
        ['zt', '保留', '能'],
        ['ZTL 棋库', '保留', '能'],
        ['XQF', '保留', '能'],
        ['PGN', '只保留主线', '能'],
        ['CBL / CBR', '—', '只读'],
      ],
    },
    related: ['open-save', 'readonly'],
  },
  {
    id: 'shortcuts', group: 'reference', title: '常用快捷键，按工作区查', time: '1 分钟',
    summary: '按工作区列出常用快捷键。',
    table: {
      headers: ['位置', '按键', '作用'],
      rows: [
        ['打谱浏览', '←／↑', '上一步'],
        ['打谱浏览', '→／↓', '下一步'],
        ['打谱浏览', 'Home／End', '回到开局 / 到本线终局'],
        ['打谱视图', 'F11／Esc', 'F11 切换沉浸全屏，Esc 退出'],
        ['打谱棋盘', 'Alt+C', '复制当前 FEN'],
        ['打谱棋盘', 'Ctrl+S', '按当前局面搜索'],
        ['打谱棋盘', 'Ctrl+V', '从剪贴板装载棋谱或棋图'],
        ['打谱棋盘', 'Shift+左键拖动', '画手绘箭头'],
        ['打谱棋盘', 'Esc', '清除手绘箭头'],
        ['管理列表', 'Ctrl+点击', '加入或移出多选'],
        ['管理列表', 'Ctrl+A', '全选当前列表'],
        ['管理列表', 'Delete', '询问后删除所选'],
        ['ZTL 内条目', 'Alt+↑／Alt+↓', '上移 / 下移棋库条目'],
        ['节点树', 'Ctrl+滚轮', '缩放节点树'],
        ['校准基准棋子', '方向键／Shift+方向键', '移动 1 或 5 像素'],
        ['本帮助窗口', 'Ctrl+K', '聚焦说明书搜索'],
      ],
    },
    related: ['browse'],
  },
  {
    id: 'troubleshooting', group: 'reference', title: '遇到问题，先按这个顺序排查', time: '3 分钟',
    summary: '常见现象和最先该检查的地方。',
    table: {
      headers: ['现象', '先检查'],
      rows: [
        ['分析没有反应', '引擎设置里添加的引擎路径是否有效（没有添加时用自带引擎）'],
        ['搜索不到棋谱', '索引是否已同步'],
        ['棋子对不齐', '皮肤校准'],
        ['保存不了', '是否是只读格式（CBL / CBR）'],
      ],
    },
    related: ['engine-setup', 'index', 'calibration', 'readonly'],
  },
  {
    id: 'limitations', group: 'reference', title: '边界与安全提醒：别把入口当承诺', time: '2 分钟',
    summary: '有些入口尚未完成（如题库页面）；重要棋谱请自己备份；云库、更新和下载需要网络。',
    warnings: ['题库等页面还在完善，看到入口不代表功能已完成。', '定期备份棋谱文件夹。'],
    related: ['troubleshooting'],
  },
]

export const TOPIC_IDS = new Set(TOPICS.map((t) => t.id))
export const topicById = (id: string) => TOPICS.find((t) => t.id === id)

// Topics that lead to a practice lesson.
export const TOPIC_LESSON: Record<string, string> = {
  welcome: 'overview', 'first-game': 'record', browse: 'navigate', variations: 'variations', notes: 'notes',
  'open-save': 'save', analysis: 'analysis', 'engine-setup': 'analysis', library: 'manager-views',
  selection: 'manager-select', transfer: 'manager-ztl', properties: 'manager-properties', search: 'manager-search',
  appearance: 'manager-layout',
}

// Everything a search looks in, lower-cased.
function searchText(t: GuideTopic): string {
  return [
    t.title, t.summary, ...(t.keywords ?? []), ...(t.location ?? []),
    ...(t.steps ?? []).flatMap((x) => [x.title, x.text]),
    ...(t.table ? t.table.rows.flat() : []),
    ...(t.tips ?? []), ...(t.warnings ?? []), t.result ?? '',
  ].join(' ').toLowerCase()
}

// Topics containing every term, those with more terms in their title first.
export function searchTopics(text: string): GuideTopic[] {
  const terms = text.trim().toLowerCase().split(/\s+/).filter(Boolean)
  if (terms.length === 0) return TOPICS
  return TOPICS.map((t, i) => ({ t, i, hay: searchText(t), title: t.title.toLowerCase() }))
    .filter((x) => terms.every((w) => x.hay.includes(w)))
    .map((x) => ({ ...x, score: terms.filter((w) => x.title.includes(w)).length }))
    .sort((a, b) => b.score - a.score || a.i - b.i)
    .map((x) => x.t)
}

export const PROGRESS_KEY = 'zentho.guide.v1'
export interface GuideProgress { current: string; completed: string[] }

export function readProgress(storage: Pick<Storage, 'getItem'> | null | undefined): GuideProgress {
  let raw: unknown = null
  try {
    raw = JSON.parse(storage?.getItem(PROGRESS_KEY) ?? 'null')
  } catch {
    raw = null
  }
  const o = raw && typeof raw === 'object' && !Array.isArray(raw) ? (raw as Record<string, unknown>) : {}
  const current = typeof o.current === 'string' && TOPIC_IDS.has(o.current) ? o.current : 'welcome'
  const completed: string[] = []
  if (Array.isArray(o.completed))
    for (const id of o.completed) if (typeof id === 'string' && TOPIC_IDS.has(id) && !completed.includes(id)) completed.push(id)
  return { current, completed }
}

export function saveProgress(storage: Pick<Storage, 'setItem'> | null | undefined, p: GuideProgress): void {
  try {
    storage?.setItem(PROGRESS_KEY, JSON.stringify({ current: p.current, completed: p.completed }))
  } catch {
    // a full or missing storage only loses the reading marks
  }
}
