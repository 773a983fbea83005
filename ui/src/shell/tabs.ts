// Tab records of the main window and the rules of their titles.

export interface TabRecord {
  title: string
  name: string
  icon: string
  boardId?: string
  isAddButton?: boolean
  practiceManager?: boolean
}

export const DIRTY_MARK = '✏️'
export const NEW_GAME_PREFIX = '新象棋'

export function initialTabs(): TabRecord[] {
  return [
    { title: '打谱', name: 'dp', icon: 'Document', boardId: 'chess_0' },
    { title: '棋谱管理', name: 'chessManual', icon: 'Tickets', boardId: 'chessManual' },
    { title: ' ', name: 'tab-add', icon: 'CirclePlus', isAddButton: true },
  ]
}

export const tabName = (id: string) => `tab-${id}`
export const withMark = (t: string) => (t.startsWith(DIRTY_MARK) ? t : DIRTY_MARK + t)
export const withoutMark = (t: string) => (t.startsWith(DIRTY_MARK) ? t.slice(DIRTY_MARK.length) : t)

// Title of the next new game: one more than the largest number of the "新象棋N" tabs.
export function nextNewGameTitle(tabs: TabRecord[]): string {
  const nums = tabs
    .filter((t) => t.title.startsWith(NEW_GAME_PREFIX))
    .map((t) => {
      const rest = t.title.slice(NEW_GAME_PREFIX.length)
      const n = Number(rest)
      return rest.trim() !== '' && Number.isFinite(n) ? n : 0
    })
  return NEW_GAME_PREFIX + (nums.length === 0 ? 1 : Math.max(...nums) + 1)
}

// Names of unsaved games in a question: up to three joined by "、", else the first three and a count.
export function joinDirtyNames(names: string[]): string {
  if (names.length <= 3) return names.join('、')
  return `${names.slice(0, 3).join('、')} 等 ${names.length} 个`
}

// Route of a tab when it becomes active (null for the add button).
export function tabRoute(tab: TabRecord | undefined): string | null {
  if (!tab || tab.isAddButton) return null
  if (tab.practiceManager) return '/manager-practice'
  if (tab.name === 'chessManual') return '/manualList'
  return '/chess/' + (tab.boardId ?? 'chess_0').replace(/^chess_/, '')
}

export const isFixedTab = (t: TabRecord | undefined) => !t || t.isAddButton || t.name === 'dp' || t.name === 'chessManual'
