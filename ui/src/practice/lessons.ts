// The lessons of the guided practice: their steps, where each step points and the check that
// looks at the real state to see whether the step was done.
import { INIT_FEN, applyMove, generateFen, parseFen, pieceCode, type Side } from '@/chess/fen'
import { ROOT, children, type MoveMap, type MoveNode } from '@/chess/moveTree'
import { generateNotation } from '@/chess/notation'
import { PRACTICE_ROOT } from './session'

export interface Lesson { id: string; title: string; time: string; summary: string; article: string; area?: 'manager'; start?: string }

export interface BoardView { moves: MoveMap; current: string; analysing: boolean }
export type Report = Record<string, any>
export interface CheckState { board: BoardView | null; report: Report }

export interface Step {
  id: string
  target: string
  second?: string
  title: string
  text: string
  // Absent for a reading step, which always counts as done.
  check?: (s: CheckState) => boolean
}

const M = '2–4 分钟'
export const LESSONS: Lesson[] = [
  { id: 'overview', title: '认识真实工作区', time: '2 分钟', article: 'welcome', start: ROOT, summary: '棋盘、棋步、注释和导航栏各在哪里。' },
  { id: 'record', title: '亲手录入两着棋', time: '3 分钟', article: 'first-game', start: ROOT, summary: '在空白练习谱上走红黑各一着，再前后翻看。' },
  { id: 'navigate', title: '顺着棋谱前进与回看', time: '2 分钟', article: 'browse', start: '4.guide-main', summary: '用导航按钮跳到开局、终局和分岔。' },
  { id: 'variations', title: '保留原线，另走一个变招', time: '3 分钟', article: 'variations', start: '4.guide-main', summary: '回到分岔另走一着，原着法仍在。' },
  { id: 'notes', title: '给这一着写一句注释', time: '2 分钟', article: 'notes', start: '1.guide-main', summary: '为一步棋写注释，再回来确认它还在。' },
  { id: 'save', title: '练习选择保存位置', time: '2 分钟', article: 'open-save', start: '1.guide-main', summary: '打开保存对话框，搜索并选择目标，不会真正写入。' },
  { id: 'analysis', title: '亲自开始并停止分析', time: '3 分钟', article: 'analysis', start: '1.guide-main', summary: '开始分析、看引擎输出，再停止。' },
  { id: 'manager-views', title: '三种视图与左树导航', time: M, article: 'library', area: 'manager', summary: '切换列表、目录视图，用左树进出文件夹。' },
  { id: 'manager-select', title: '多选、框选和全选', time: M, article: 'selection', area: 'manager', summary: 'Ctrl+点击、框选和 Ctrl+A。' },
  { id: 'manager-drag', title: '拖到文件夹就能移动', time: M, article: 'transfer', area: 'manager', summary: '把棋谱拖进文件夹，单个和多个都试一次。' },
  { id: 'manager-tree-drag', title: '拖到左树里的另一目录', time: M, article: 'library', area: 'manager', summary: '把棋谱拖到左侧目录树的文件夹上。' },
  { id: 'manager-crumb-drag', title: '拖到面包屑，移回上级', time: M, article: 'transfer', area: 'manager', summary: '把子文件夹里的棋谱拖回上级。' },
  { id: 'manager-clipboard', title: '复制、剪切与空白处粘贴', time: M, article: 'transfer', area: 'manager', summary: '复制粘贴一份，再剪切粘贴到别处。' },
  { id: 'manager-create', title: '右键新建、改名和建库', time: M, article: 'library', area: 'manager', summary: '新建文件夹、改名，再新建一个棋库。' },
  { id: 'manager-ztl', title: '添加与跨棋库移动', time: M, article: 'transfer', area: 'manager', summary: '把棋谱添加进棋库，再在棋库之间移动。' },
  { id: 'manager-order', title: '棋库排序与棋谱改名', time: M, article: 'properties', area: 'manager', summary: '在棋库里上移、下移和改名。' },
  { id: 'manager-search', title: '文件名搜索与条件筛选', time: M, article: 'search', area: 'manager', summary: '按文件名、红方和范围搜索，再重置。' },
  { id: 'manager-properties', title: '查看、编辑棋谱属性', time: M, article: 'properties', area: 'manager', summary: '打开属性，改赛事后保存。' },
  { id: 'manager-bulk', title: '批量属性与模板', time: M, article: 'properties', area: 'manager', summary: '选两盘棋，用模板一次改好赛事。' },
  { id: 'manager-layout', title: '列宽、分栏和管理配色', time: M, article: 'appearance', area: 'manager', summary: '拖列宽、拖分栏、换配色。' },
  { id: 'manager-library-move', title: '移动整个棋库到文件夹', time: M, article: 'transfer', area: 'manager', summary: '把一个棋库整个移进文件夹。' },
  { id: 'manager-delete', title: '安全体验 Delete 与确认', time: M, article: 'selection', area: 'manager', summary: '删除一盘练习棋，看看确认框。' },
]
export const lessonById = (id: string) => LESSONS.find((l) => l.id === id)

// ---- the practice game ----
const PRACTICE_LINE: [string, string, string][] = [
  ['1.guide-main', '7,7', '4,7'], ['2.guide-main', '7,0', '6,2'], ['3.guide-main', '7,9', '6,7'], ['4.guide-main', '8,0', '7,0'],
]

function nodeAfter(parent: MoveNode, id: string, from: string, to: string): MoveNode {
  const pos = parseFen(parent.fen)!
  const moving = pos.chessList.find((p) => p.coordinate === from)!
  const code = pieceCode(moving)
  const side: Side = pos.currentMoveSide === 'w' ? 'b' : 'w'
  return { id, from, to, piece: code, notation: generateNotation(from, to, code, pos.chessList), note: '', fen: generateFen(applyMove(pos.chessList, from, to), side), next: null }
}

// The prepared game of a board lesson; record starts from the root alone.
export function practiceGame(lessonId: string): MoveMap {
  const root: MoveNode = { id: ROOT, from: '', to: '', piece: '', notation: '', note: '', fen: INIT_FEN, next: null }
  const moves: MoveMap = { [ROOT]: root }
  if (lessonId === 'record') return moves
  let parent = root
  for (const [id, from, to] of PRACTICE_LINE) {
    const n = nodeAfter(parent, id, from, to)
    moves[id] = n
    parent.next = id
    parent = n
  }
  if (lessonId === 'navigate') {
    moves['2.guide-alt'] = nodeAfter(moves['1.guide-main'], '2.guide-alt', '1,0', '2,2')
    moves['1.guide-main'].next = ['2.guide-main', '2.guide-alt']
  }
  return moves
}

// ---- board checks ----
const cur = (b: BoardView | null) => (b ? b.moves[b.current] : undefined)
const movesBetween = (n: MoveNode | undefined, from: string, to: string) => Boolean(n && n.from === from && n.to === to)
function firstMove(b: BoardView): MoveNode | undefined {
  return b.moves['1.guide-main'] ?? children(b.moves[ROOT]).map((id) => b.moves[id]).find((n) => movesBetween(n, '7,7', '4,7'))
}
function blackReply(b: BoardView): MoveNode | undefined {
  const f = firstMove(b)
  return f ? children(f).map((id) => b.moves[id]).find((n) => movesBetween(n, '7,0', '6,2')) : undefined
}
const isFirst = (b: BoardView | null) => Boolean(b && firstMove(b) && b.current === firstMove(b)!.id)
const at = (id: string) => ({ board }: CheckState) => board?.current === id
const forked = (b: BoardView | null) => Boolean(b && firstMove(b) && children(firstMove(b)).length > 1)
// A note's text without markup, non-breaking spaces as blanks.
export const plainNote = (html: string | undefined) =>
  (html ?? '').replace(/<[^>]*>/g, '').replace(/&nbsp;|\u00a0/g, ' ').replace(/&[a-z]+;/g, ' ').trim()

const op = (n: number, title: string, text: string, check: Step['check'], id: string): Step => ({ id, target: `op-${n}`, title, text, check })

export const BOARD_STEPS: Record<string, Step[]> = {
  overview: [
    { id: 'board', target: 'board', title: '这是棋盘：点击或拖动走子', text: '练习谱里随便走，不会影响你的棋谱。' },
    { id: 'moves', target: 'moves', title: '这是棋步：每一着的中文记谱', text: '点其中一步就跳到那个局面。' },
    { id: 'note', target: 'note', title: '这是注释：当前这一步的说明', text: '选中哪一步，就显示哪一步的注释。' },
    { id: 'navigation', target: 'navigation', title: '这是导航栏：开局、上一步、下一步、终局', text: '浏览棋谱不会改动它。' },
  ],
  record: [
    { id: 'red-move', target: 'cell:7,7', second: 'cell:4,7', title: '把红炮从 ① 走到 ②（炮二平五）', text: '可以点两下，也可以直接拖动。',
      check: ({ board, report }) => report.manualMove === '7,7>4,7' && movesBetween(cur(board), '7,7', '4,7') },
    { id: 'black-move', target: 'cell:7,0', second: 'cell:6,2', title: '替黑方把马从 ① 跳到 ②（马8进7）', text: '双方轮流走，棋步区会多出一行。',
      check: ({ board, report }) => report.manualMove === '7,0>6,2' && movesBetween(cur(board), '7,0', '6,2') },
    op(2, '点「上一步」回到红方那一着', '后退只是浏览，黑方的着法还在。', ({ board }) => Boolean(board && isFirst(board) && blackReply(board)), 'back-one'),
    op(3, '点「下一步」回到黑方应着', '前进沿着刚才录入的线走。', ({ board }) => Boolean(board && blackReply(board) && board.current === blackReply(board)!.id), 'forward-two'),
  ],
  navigate: [
    op(2, '点「上一步」退到第三着', '每点一次后退一着。', at('3.guide-main'), 'third'),
    op(1, '点「开局」回到初始局面', '一步跳回开局。', at(ROOT), 'root'),
    op(4, '点「终局」跳到本线最后', '沿当前选中的线走到底。', at('4.guide-main'), 'last'),
    op(5, '点「变着」跳到上一个分岔', '第一着之后有两种应着。', ({ board }) => isFirst(board), 'fork'),
    op(3, '点「下一步」沿主线前进', '默认走第一条变着。', at('2.guide-main'), 'main-line'),
    { id: 'alternate', target: 'variations', title: '在变着列表里点另一条应着', text: '棋盘改沿另一条线显示。', check: at('2.guide-alt') },
  ],
  variations: [
    op(1, '点「开局」回到初始局面', '先从头看。', at(ROOT), 'root'),
    op(3, '点「下一步」到红方第一着', '分岔就在这一着之后。', ({ board }) => isFirst(board), 'first'),
    { id: 'new-branch', target: 'cell:1,0', second: 'cell:2,2', title: '走一个新应着：黑马从 ① 到 ②（马2进3）', text: '原来的马8进7不会被覆盖。',
      check: ({ board, report }) => report.manualMove === '1,0>2,2' && forked(board) && movesBetween(cur(board), '1,0', '2,2') },
    op(5, '点「变着」回到分岔', '现在这里有两条线。', ({ board }) => isFirst(board), 'fork'),
    op(3, '点「下一步」', '前进走的是你刚选的新线。', ({ board }) => movesBetween(cur(board), '1,0', '2,2'), 'new-line'),
    { id: 'original', target: 'variations', title: '在变着列表里选回原来的着法', text: '两条线都保留着。', check: ({ board }) => board?.current === '2.guide-main' && forked(board) },
  ],
  notes: [
    { id: 'write-note', target: 'note', title: '在注释区给这一着写一句话', text: '例如「中炮开局」。', check: ({ board }) => plainNote(cur(board)?.note) !== '' },
    op(1, '点「开局」离开这一着', '注释跟着那一着保存。', at(ROOT), 'root'),
    op(3, '点「下一步」回来看看注释', '刚写的注释还在。', ({ board }) => Boolean(board && isFirst(board) && plainNote(firstMove(board)!.note) !== ''), 'note-return'),
  ],
  save: [
    { id: 'save-open', target: 'tool-save', title: '点工具栏「保存」打开保存对话框', text: '练习谱只体验选择位置，不会写入。', check: ({ report }) => report.dialogOpen === true },
    { id: 'save-search', target: 'save-search', title: '在搜索框里输入几个字', text: '目录树只留下匹配的文件夹和棋库。', check: ({ report }) => report.dialogOpen === true && String(report.search ?? '').trim() !== '' },
    { id: 'save-select', target: 'save-tree', title: '在目录树里点选一个目标', text: '选中的就是保存位置。', check: ({ report }) => report.dialogOpen === true && Boolean(report.selected) },
    { id: 'save-clear', target: 'save-clear', title: '点「清空」清掉搜索和选择', text: '重新选之前先清空。', check: ({ report }) => report.dialogOpen === true && !String(report.search ?? '').trim() && !report.selected },
    { id: 'save-close', target: 'save-cancel', title: '点「取消」关闭对话框', text: '什么都没有保存。', check: ({ report }) => report.dialogOpen === false },
  ],
  analysis: [
    { id: 'engine-output', target: 'tool-analysis', title: '点工具栏「分析」开始分析', text: '分析区会出现引擎的输出。', check: ({ board, report }) => Boolean(board?.analysing) && Number(report.engineOutput) > 0 },
    { id: 'read', target: 'engine-panel', title: '看看引擎给出的推荐', text: '分析只显示推荐，不会往棋谱里加着法。' },
    { id: 'engine-stop', target: 'tool-analysis', title: '再点一次「分析」停止', text: '停止后引擎不再占用电脑。', check: ({ board, report }) => report.analysisStopped === true && !board?.analysing },
  ],
}

// ---- library checks ----
const P = (name: string) => `${PRACTICE_ROOT}/${name}`
const slash = (p: unknown) => String(p ?? '').replace(/\\/g, '/')
const has = (list: unknown, name: string) => Array.isArray(list) && list.some((x) => slash(x) === P(name))
const m = (r: Report) => (r.manager ?? {}) as Record<string, any>
const selected = (r: Report) => (Array.isArray(m(r).selected) ? m(r).selected.map(slash) : []) as string[]
const action = (r: Report, command: string) => (r.action?.command === command ? (r.action as { args: Record<string, any>; result: unknown }) : null)
const drag = (r: Report, kind: string, target: string) => r.drag?.kind === kind && slash(r.drag.target) === target ? r.drag : null
const inPath = (name: string) => (r: Report) => slash(m(r).path) === P(name)
const home = (r: Report) => !m(r).path || slash(m(r).path) === PRACTICE_ROOT
const clip = (r: Report, text: string) => Array.isArray(m(r).clipboard) && m(r).clipboard.some((c: unknown) => slash(c) === text)
const order = (dir: string) => (r: Report) => {
  const a = action(r, 'move_ztl_entry')
  return Boolean(a && a.result === true && a.args.action === dir && slash(a.args.virtualPath).endsWith('/第二局.zt'))
}

type Lib = [string, string, string | undefined, (r: Report) => boolean, string, string]
const L = (id: string, target: string, title: string, check: (r: Report) => boolean, text = '', second?: string): Lib => [id, target, second, check, title, text]
const CHECKS = {
  'm-list': L('m-list', 'manager-list', '点「列表」视图', (r) => m(r).view === 'list', '一行一项，能看到更多资料。'),
  'm-tree': L('m-tree', 'manager-tree-mode', '点「目录」视图', (r) => m(r).view === 'tree', '左边是目录树，右边是内容。'),
  'm-tree-search': L('m-tree-search', 'manager-tree-search', '在左树上方输入「待整理」', (r) => String(m(r).treeKeyword ?? '').includes('待整理'), '树只留下匹配的目录。'),
  'm-enter-pending': L('m-enter-pending', 'tree:待整理', '进入「待整理」', inPath('待整理'), '当前目录变成待整理。'),
  'm-enter-done': L('m-enter-done', 'tree:已整理', '进入「已整理」', inPath('已整理'), '看看刚放进来的项目。'),
  'm-content-icon': L('m-content-icon', 'manager-right-icon', '右侧内容改用图标显示', (r) => m(r).view === 'tree' && m(r).contentMode === 'icon', '目录视图的右侧也能用图标。'),
  'm-home': L('m-home', 'tree:棋谱', '回到练习根目录', home, '面包屑或左树的根都可以回去。'),
  'm-one': L('m-one', 'item:练习甲.zt', '单击选中「练习甲」', (r) => selected(r).length === 1 && selected(r)[0] === P('练习甲.zt'), '单击只选一项。'),
  'm-two': L('m-two', 'item:练习乙.zt', '按住 Ctrl 再点「练习乙」', (r) => selected(r).includes(P('练习甲.zt')) && selected(r).includes(P('练习乙.zt')), 'Ctrl+点击把它加进选择。'),
  'm-remove-one': L('m-remove-one', 'item:练习乙.zt', '再按 Ctrl 点一次「练习乙」取消它', (r) => selected(r).length === 1 && selected(r)[0] === P('练习甲.zt'), 'Ctrl+点击已选的项会把它移出。'),
  'm-marquee': L('m-marquee', 'manager-files', '从空白处拖出方框框选几项', (r) => Array.isArray(r.marqueeSelected) && r.marqueeSelected.length >= 2, '方框碰到的都会选中。'),
  'm-all': L('m-all', 'manager-files', '按 Ctrl+A 全选', (r) => r.selectAll === true && Array.isArray(m(r).files) && m(r).files.length > 1 && m(r).files.every((f: unknown) => selected(r).includes(slash(f))), '全选当前列表里的所有项。'),
  'm-none': L('m-none', 'manager-files', '点空白处取消选择', (r) => selected(r).length === 0, '什么都不选时，操作对象是当前目录。'),
  'm-drag-folder': L('m-drag-folder', 'item:练习甲.zt', '把「练习甲」拖到「待整理」上', (r) => Boolean(drag(r, 'folder', P('待整理'))?.sources?.some((s: unknown) => slash(s) === P('练习甲.zt'))), '松开就是移动。', 'item:待整理'),
  'm-check-drag': L('m-check-drag', 'item:待整理', '打开「待整理」确认它在里面', (r) => inPath('待整理')(r) && has(m(r).files, '待整理/练习甲.zt'), '移动后原处就没有了。'),
  'm-drag-select-group': L('m-drag-select-group', 'item:练习乙.zt', '选中「练习乙」和「练习丙」', (r) => selected(r).includes(P('练习乙.zt')) && selected(r).includes(P('练习丙.zt')), 'Ctrl+点击选两项。'),
  'm-drag-group': L('m-drag-group', 'item:练习乙.zt', '把选中的两项一起拖到「待整理」', (r) => {
    const d = drag(r, 'folder', P('待整理'))
    return Boolean(d && has(d.sources, '练习乙.zt') && has(d.sources, '练习丙.zt'))
  }, '拖其中一项，选中的都会跟着走。', 'item:待整理'),
  'm-drag-tree': L('m-drag-tree', 'item:练习甲.zt', '把「练习甲」拖到左树的「已整理」', (r) => Boolean(drag(r, 'tree', P('已整理')) && has(r.drag.sources, '练习甲.zt')), '左树的文件夹也能接住拖来的项目。', 'tree:已整理'),
  'm-drag-crumb': L('m-drag-crumb', 'item:回看练习.zt', '把「回看练习」拖到面包屑的根目录', (r) => Boolean(drag(r, 'breadcrumb', PRACTICE_ROOT) && has(r.drag.sources, '待整理/回看练习.zt')), '面包屑上的每一级都能接住拖来的项目。', 'manager-crumbs'),
  'm-copy': L('m-copy', 'item:练习甲.zt', '右键「练习甲」选「复制」', (r) => clip(r, 'copy:' + P('练习甲.zt')), '复制只记下来，粘贴时才生效。'),
  'm-paste-copy': L('m-paste-copy', 'manager-files', '在空白处右键「粘贴」', (r) => Boolean(action(r, 'deal_file')?.args.model === 'copyPaste' && slash(action(r, 'deal_file')!.args.path) === P('待整理')), '复制出的一份出现在这里，原件还在。'),
  'm-cut': L('m-cut', 'item:练习甲.zt', '右键这里的「练习甲」选「剪切」', (r) => clip(r, 'cut:' + P('待整理/练习甲.zt')), '剪切后粘贴就是移动。'),
  'm-paste-cut': L('m-paste-cut', 'manager-files', '在空白处右键「粘贴」', (r) => Boolean(action(r, 'deal_file')?.args.model === 'cutPaste' && slash(action(r, 'deal_file')!.args.path) === P('已整理')), '原处的那份被移走了。'),
  'm-create-folder': L('m-create-folder', 'manager-files', '空白处右键「新建文件夹」，名字填「我的分类」', (r) => action(r, 'create_folder')?.args.name === '我的分类', '新文件夹出现在当前目录。'),
  'm-rename-folder': L('m-rename-folder', 'item:我的分类', '右键「我的分类」改名为「开局分类」', (r) => Boolean(action(r, 'deal_file')?.args.model === 'rename' && action(r, 'deal_file')!.args.newName === '开局分类'), '改名不改里面的内容。'),
  'm-create-ztl': L('m-create-ztl', 'manager-files', '空白处右键「新建棋库」，名字填「我的棋库」', (r) => action(r, 'create_ztl')?.args.ztlInfo?.name === '我的棋库', '一个棋库文件里能装很多盘棋。'),
  'm-add-open': L('m-add-open', 'item:练习甲.zt', '右键「练习甲」选「添加到棋库」', (r) => m(r).dialogOpen === true, '弹出选择目标棋库的对话框。'),
  'm-target-search': L('m-target-search', 'manager-target-search', '在对话框里搜索「目标」', (r) => String(m(r).search ?? '').includes('目标'), '只留下名字里有「目标」的棋库。'),
  'm-added': L('m-added', 'manager-target-tree', '选「目标棋库」并确认', (r) => {
    const a = action(r, 'add_in_ztl_batch')
    return Boolean(a && slash(a.args.ztlPath) === P('目标棋库.ztl') && has(a.args.filePaths, '练习甲.zt'))
  }, '添加是复制一份进去，原件保留。'),
  'm-open-library': L('m-open-library', 'item:练习棋库.ztl', '双击打开「练习棋库」', inPath('练习棋库.ztl'), '棋库里的每盘棋像文件一样列出。'),
  'm-moved-library': L('m-moved-library', 'item:第二局', '把「第二局」移动到「目标棋库」', (r) => {
    const a = action(r, 'move_in_ztl_batch')
    return Boolean(a && slash(a.args.targetZtlPath) === P('目标棋库.ztl') && Array.isArray(a.args.sources) && a.args.sources.some((s: any) => s?.expectedTitle === '第二局'))
  }, '移动后原棋库里就没有它了。'),
  'm-order-up': L('m-order-up', 'item:第二局', '选中「第二局」按 Alt+↑ 上移', order('up'), '棋库内的顺序就是阅读顺序。'),
  'm-order-down': L('m-order-down', 'manager-files', '再按 Alt+↓ 把它移回去', order('down'), '上移、下移都只交换相邻两盘。'),
  'm-rename-game': L('m-rename-game', 'item:第二局', '右键「第二局」改名为「复盘重点」', (r) => Boolean(action(r, 'organize_ztl')?.args.action === 'rename' && action(r, 'organize_ztl')!.args.newTitle === '复盘重点'), '棋库里的棋谱以标题命名。'),
  'm-search-simple': L('m-search-simple', 'manager-search', '在搜索框输入「练习甲」并搜索', (r) => r.searchResult?.query === '练习甲' && !r.searchResult?.redPlayer, '按文件名和标题查找。'),
  'm-search-advanced': L('m-search-advanced', 'manager-red', '红方填「练习红方」再搜索', (r) => r.searchResult?.redPlayer === '练习红方', '条件越多，结果越少。'),
  'm-search-scoped': L('m-search-scoped', 'manager-scope', '清空文字和红方，范围只选「待整理」再搜索', (r) => {
    const s = r.searchResult
    return Boolean(s && Array.isArray(s.scopes) && s.scopes.length === 1 && slash(s.scopes[0]) === P('待整理') && !s.query && !s.redPlayer)
  }, '范围把搜索限定在选中的目录里。'),
  'm-search-reset': L('m-search-reset', 'manager-reset', '点「重置」回到全部棋谱', (r) => !m(r).path && !r.searchResult && Array.isArray(m(r).files) && m(r).files.length > 1, '清掉所有条件，回到根目录。'),
  'm-properties-open': L('m-properties-open', 'item:练习甲.zt', '右键「练习甲」选「属性」', (r) => r.propertiesOpen === true, '属性窗口列出棋局资料。'),
  'm-properties-save': L('m-properties-save', 'manager-properties', '把赛事改成「复盘练习」并保存', (r) => action(r, 'update_chess_properties')?.args.info?.event === '复盘练习', '只改这一盘的资料。'),
  'm-bulk-select': L('m-bulk-select', 'item:练习甲.zt', '选中「练习甲」和「练习乙」', (r) => selected(r).includes(P('练习甲.zt')) && selected(r).includes(P('练习乙.zt')), '批量属性作用于所有选中的棋谱。'),
  'm-bulk-save': L('m-bulk-save', 'manager-files', '右键「批量属性」，取消「智能修补」，赛事填「批量复盘」后开始', (r) => action(r, 'repair_chess_properties')?.args.edit?.templates?.event === '批量复盘', '模板一次填好所有选中棋谱。'),
  'm-column-resize': L('m-column-resize', 'manager-files', '拖动列头的分隔线改变列宽', (r) => r.columnResized === true, '列宽只在练习里改变。'),
  'm-column-reset': L('m-column-reset', 'manager-files', '双击列头的分隔线恢复列宽', (r) => r.columnReset === true, '双击恢复默认宽度。'),
  'm-pane-resize': L('m-pane-resize', 'manager-tree', '拖动左树右边的分隔条', (r) => r.paneResized === true, '给目录树或内容更多空间。'),
  'm-theme': L('m-theme', 'manager-theme', '点「配色主题」换一种配色', (r) => Boolean(r.theme), '退出练习后恢复原来的配色。'),
  'm-library-move': L('m-library-move', 'item:练习棋库.ztl', '把「练习棋库」移动到「已整理」', (r) => {
    const a = action(r, 'deal_file')
    return Boolean(a && a.args.model === 'cutPaste' && has(a.args.dealPaths, '练习棋库.ztl') && slash(a.args.path) === P('已整理'))
  }, '拖动或剪切粘贴都可以。'),
  'm-delete': L('m-delete', 'item:练习丙.zt', '选中「练习丙」按 Delete 并确认', (r) => {
    const d = action(r, 'deal_file')
    const b = action(r, 'batch_delete')
    return Boolean((d && d.args.model === 'del' && slash(d.args.path) === P('练习丙.zt')) || (b && has(b.args.filePaths, '练习丙.zt')))
  }, '删除前一定会先问你。'),
} satisfies Record<string, Lib>
type CheckId = keyof typeof CHECKS

// A library step with another target or second place than its check's default.
const step = (id: CheckId, target?: string, second?: string): Step => {
  const [, t, s, check, title, text] = CHECKS[id]
  return { id, target: target ?? t, second: second ?? s, title, text, check: ({ report }) => check(report) }
}

export const LIBRARY_STEPS: Record<string, Step[]> = {
  'manager-views': [step('m-list'), step('m-tree'), step('m-tree-search'), step('m-enter-pending'), step('m-content-icon'), step('m-home')],
  'manager-select': [step('m-one'), step('m-two'), step('m-remove-one'), step('m-marquee'), step('m-all'), step('m-none')],
  'manager-drag': [step('m-drag-folder'), step('m-check-drag'), step('m-home', 'manager-crumbs'), step('m-drag-select-group'), step('m-drag-group')],
  'manager-tree-drag': [step('m-tree'), step('m-drag-tree'), step('m-enter-done')],
  'manager-crumb-drag': [step('m-enter-pending', 'item:待整理'), step('m-drag-crumb'), step('m-home', 'manager-crumbs')],
  'manager-clipboard': [step('m-copy'), step('m-enter-pending', 'item:待整理'), step('m-paste-copy'), step('m-cut'), step('m-home', 'manager-crumbs'), step('m-enter-done', 'item:已整理'), step('m-paste-cut')],
  'manager-create': [step('m-create-folder'), step('m-rename-folder'), step('m-create-ztl')],
  'manager-ztl': [step('m-add-open'), step('m-target-search'), step('m-added'), step('m-open-library'), step('m-moved-library')],
  'manager-order': [step('m-open-library'), step('m-order-up'), step('m-order-down'), step('m-rename-game')],
  'manager-search': [step('m-search-simple'), step('m-search-advanced'), step('m-search-scoped'), step('m-search-reset')],
  'manager-properties': [step('m-properties-open'), step('m-properties-save')],
  'manager-bulk': [step('m-bulk-select'), step('m-bulk-save')],
  'manager-layout': [step('m-list'), step('m-column-resize'), step('m-column-reset'), step('m-tree'), step('m-pane-resize'), step('m-theme')],
  'manager-library-move': [step('m-library-move'), step('m-enter-done', 'item:已整理')],
  'manager-delete': [step('m-delete')],
}

export const stepsOf = (lessonId: string): Step[] => BOARD_STEPS[lessonId] ?? LIBRARY_STEPS[lessonId] ?? []
export const stepPasses = (s: Step, state: CheckState) => !s.check || s.check(state)
